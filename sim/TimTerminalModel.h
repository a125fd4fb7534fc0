// The terminal's side of the TIM card transfer.
//
// Receiver (the PC sends): answers each "P" with "Q", takes the frame "TimCard:01" and
// answers 06 01, stores every file frame (FID, length low byte first, bytes) and echoes
// its 2 FID bytes, answers "TimCardSendOK" with 06 06. Serves one session after another.
// Sender (the PC gets): writes "P" every 300 ms until it reads "Q", sends "TimCard:01",
// waits for 06 01, sends each file and waits for its FID echo, sends "TimCardSendOK" and
// waits for 06 06. Replies of 05 05 end the session. One session per Start.
//
// Frames: 02, length (2 bytes, low byte first), payload, XOR of the payload, 03.
//
// Fault switches:
//   "no-q"          (receiver) never answers "P"
//   "wrong-fid"     (receiver) echoes the FID with its second byte inverted
//   "refuse-opener" (receiver) answers the opener with 05 05
//   "short-file"    (sender) the first file's length field claims 100 bytes more than sent
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimPort.h"

namespace ol::sim {

struct TimFile {
  uint16_t fid = 0;
  std::vector<uint8_t> data;
};

struct TimSession {
  bool openerOk = false;   // receiver: took the opener; sender: heard 06 01
  bool completed = false;  // receiver: took "TimCardSendOK"; sender: heard 06 06
  bool refused = false;    // the PC answered 05 05
  std::vector<TimFile> files;                  // receiver: files as they arrived
  std::vector<std::vector<uint8_t>> replies;   // sender: every reply payload from the PC
};

class TimTerminalModel : public SimModel {
 public:
  enum class Role { Receiver, Sender };

  TimTerminalModel(SimPortOptions options, Role role, std::vector<TimFile> toSend = {})
      : SimModel(std::move(options)), role_(role), toSend_(std::move(toSend)) {}
  ~TimTerminalModel() override { Stop(); }

  // Sessions so far (the one in progress included).
  std::vector<TimSession> Sessions() const;
  size_t EndedSessions() const;
  // Waits until `count` sessions have ended (bounded).
  bool WaitSessions(size_t count, int timeoutMs) const;

  static std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload);

 protected:
  void Run(const std::atomic<bool>& stop) override;

 private:
  // Reads one frame; skips bytes before 02. False on time-out, a broken frame, stop or
  // unplug.
  bool ReadFrame(std::vector<uint8_t>& payload, int timeoutMs);
  void Send(const std::vector<uint8_t>& payload) { Port().Write(Frame(payload)); }
  void RunReceiver(const std::atomic<bool>& stop);
  void RunSender(const std::atomic<bool>& stop);
  void Update(const TimSession& s, bool ended);

  Role role_;
  std::vector<TimFile> toSend_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<TimSession> sessions_;
  size_t ended_ = 0;
};

}  // namespace ol::sim
