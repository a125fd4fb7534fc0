// The M605 terminal's side of its USB smart-card-reader interface, as a virtual card of
// the vpcd reader driver (vsmartcard): the card connects to pcscd's virtual reader on
// 127.0.0.1:<port> (35963 is "Virtual PCD 00 00", 35964 "Virtual PCD 00 01").
//
// vpcd messages are a 2-byte big-endian length and a payload, both ways. The 1-byte
// payloads 00, 01, 02 and 04 are the driver's power off, power on, reset and ATR request;
// every other payload is a transmission, answered with one payload. (A 1-byte command
// 00, 01, 02 or 04 would be taken for a control message; the only 1-byte command of these
// exchanges is 'S'.)
//
// What the terminal answers:
//   "@SetSerial"    echoed; then 'S' is answered 'S' (on the "answer-on"-th attempt) and
//                   the 37-byte frame 02 00 22 <32> xor 03 is kept and answered 0x05
//   "@SetManuDate"  echoed; then the 4 date characters and their XOR are kept and
//                   answered "END"
//   "@SetTime"      answered "@SetTimeOK"; then 14 digits and their XOR answered "END"
// Anything else, or a step out of order, is answered 6F 00.
//
// Fault switches:
//   "answer-on" N     answer the N-th 'S' of an exchange; -1: never ('N' instead)
//   "echo-extra" 1    echo the command words with one 0x00 more
//   "ack"             a byte to answer the serial frame instead of 0x05
//   "end-extra" 1     answer the date (and time) with "END" and one 0x00 more
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ol::sim {

inline constexpr uint16_t kVpcdFirstPort = 35963;

struct M605Record {
  enum Kind { kSerial, kDate, kTime };
  Kind kind = kSerial;
  std::string text;  // the 32 serial characters, the 4 date characters or the 14 digits
  bool ok = false;   // the check byte (and the frame's header and end) were right
};

class M605CardModel {
 public:
  static constexpr const char* kFaultAnswerOn = "answer-on";
  static constexpr const char* kFaultEchoExtra = "echo-extra";
  static constexpr const char* kFaultAck = "ack";
  static constexpr const char* kFaultEndExtra = "end-extra";

  explicit M605CardModel(uint16_t vpcdPort = kVpcdFirstPort);
  ~M605CardModel();
  M605CardModel(const M605CardModel&) = delete;
  M605CardModel& operator=(const M605CardModel&) = delete;

  // Starts the card's thread; it connects (and reconnects) to the reader until Stop.
  void Start();
  void Stop();
  // The card is connected to the reader driver (pcscd sees it a little later).
  bool Connected() const { return connected_.load(); }
  bool WaitConnected(int timeoutMs) const;

  std::vector<M605Record> Records() const;
  bool WaitForRecords(size_t n, int timeoutMs) const;
  // Every transmission the card received (control messages excluded), in order.
  std::vector<std::vector<uint8_t>> Commands() const;

  void SetFault(const std::string& name, long value);
  long Fault(const std::string& name) const;

  static const std::vector<uint8_t>& Atr();

 private:
  void Run();
  bool Serve(int fd);
  std::vector<uint8_t> Answer(const std::vector<uint8_t>& command);
  void Keep(M605Record record);

  uint16_t port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  int wakeFd_ = -1;

  enum class State { kIdle, kSerialHandshake, kSerialFrame, kDate, kTime };
  State state_ = State::kIdle;  // card thread only
  int attempts_ = 0;            // card thread only

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<M605Record> records_;
  std::vector<std::vector<uint8_t>> commands_;
  std::map<std::string, long> faults_;
};

}  // namespace ol::sim

namespace ol::sim {
// orchardline-sim m605 [--reader 0|1] [--fault NAME=VALUE]...: runs the card until SIGINT
// or SIGTERM (blocked by the caller), printing one line per kept record. argv holds the
// options after the model name.
int RunM605Main(const std::vector<std::string>& args);
}  // namespace ol::sim
