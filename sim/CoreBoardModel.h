// A core board running its own self-test over its serial console.
//
// At power-on the board sends its start-up report (a framed type-2 message: serial and
// start-up time), then "@START@" and waits for "@START@" back, then plays its script:
// raw text in bursts, and type-1 event reports (02 len payload xor 03, payload = type 1,
// step S, 8 unused bytes, text). Each report waits for the 9-byte acknowledgement
// 02 04 00 00 00 00 00 00 03 and then a short gap. A serial request (S = 1, text = the
// board's current 32-byte serial) is followed by the serial exchange: a CR keeps the
// serial; "S" is answered with "S" and then 02 00 20, 32 bytes, their XOR and 03 are
// expected and answered with 0x05. The test ends with S = -1.
//
// The board powers on when PowerOn() is called (the tool has its port open by then), or by
// itself autoPowerOnMs after the model starts; with boards > 1 the next board powers on
// that long after the previous one ended.
//
// Faults: "ignore-handshake" N: the first N "S" bytes of a serial exchange get no answer;
// "answer" B: answer byte B instead of 0x05 to a good serial frame; "no-start" 1: never
// send "@START@".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimPort.h"

namespace ol::sim {

struct CoreBoardStep {
  enum Kind { Raw, Event, SerialRequest } kind = Event;
  int32_t step = 0;  // Event
  std::string text;  // GBK bytes: raw text, or the event's text
};

struct CoreBoardOptions {
  std::string serial;            // GBK, padded with blanks to 32 bytes when sent
  uint32_t startupMs = 1005;
  std::vector<CoreBoardStep> script;
  uint32_t gapMs = 30;           // after each acknowledgement, before the next report
  // After raw text, before the next step. The tool reads text as one burst until the line
  // is quiet, so a report that follows while it has not yet started reading joins the text
  // and goes unanswered; a board that waits longer than the tool's reaction time is safe.
  uint32_t textGapMs = 30;
  uint32_t ackTimeoutMs = 2000;  // a missing acknowledgement is noted and the script goes on
  uint32_t serialWaitMs = 30000; // how long a serial request waits for the operator
  uint32_t autoPowerOnMs = 0;    // 0: only PowerOn() starts a board
  int boards = 1;
};

// What one board run saw of the tool.
struct CoreBoardRun {
  size_t reports = 0;                // framed reports sent
  size_t acks = 0;                   // correct acknowledgements received
  size_t missingAcks = 0;
  bool startAnswered = false;        // "@START@" came back
  bool crReceived = false;           // a serial request answered with CR
  std::vector<std::string> serials;  // serials received in good frames (32 bytes, GBK)
  std::vector<std::string> errors;   // faults in the tool's bytes
  bool finished = false;             // S = -1 sent
};

// Payloads of the board's framed reports (type 1: event with step and text; type 2:
// start-up report with the serial padded to 32 bytes and the start-up time).
std::vector<uint8_t> CoreBoardEventPayload(int32_t step, const std::string& text);
std::vector<uint8_t> CoreBoardStartupPayload(const std::string& serial, uint32_t ms);

// The demonstration script: raw text, a serial request, step results (Chinese texts among
// them), 25, 26, 28..34 and the end.
CoreBoardOptions DefaultCoreBoardOptions();

class CoreBoardModel : public SimModel {
 public:
  static constexpr const char* kFaultIgnoreHandshake = "ignore-handshake";
  static constexpr const char* kFaultAnswer = "answer";
  static constexpr const char* kFaultNoStart = "no-start";

  CoreBoardModel(SimPortOptions port, CoreBoardOptions options);
  ~CoreBoardModel() override;

  void PowerOn();
  std::vector<CoreBoardRun> Runs() const;
  // Waits until n runs have finished (or ended early).
  bool WaitForRuns(size_t n, int timeoutMs) const;
  // Waits until the board asks for its serial (the ack of S = 1 arrived).
  bool WaitSerialRequested(int timeoutMs) const;

 protected:
  void Run(const std::atomic<bool>& stop) override;

 private:
  bool RunBoard(CoreBoardRun& run);
  bool SendReport(const std::vector<uint8_t>& payload, CoreBoardRun& run);
  bool SerialExchange(CoreBoardRun& run, std::string& serial);

  CoreBoardOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool powerOn_ = false;
  bool serialRequested_ = false;
  std::vector<CoreBoardRun> runs_;
};

}  // namespace ol::sim
