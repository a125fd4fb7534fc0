// Device simulator framework: one pseudo-terminal pair per simulated device.
//
// The model (the device's side) owns the pty master; the tool opens, closes and
// reopens the slave like a real serial port. The slave is published as a symbolic
// link <ports folder>/COMn so that the port table lists it as port n.
//
// The simulator keeps one descriptor of the slave open itself, so that the tool
// closing its own descriptor does not hang up the pty between two opens; the master
// therefore keeps working across the tool's reopen. `Unplug()` closes both the
// master and that descriptor: the tool then sees a hang-up (POLLHUP, zero reads,
// EIO writes), like a pulled USB device. `Replug()` creates a fresh pty pair and
// points the link at the new slave.
//
// Pacing: with a baud rate set, bytes travel at the line rate in both directions
// (bitsPerByte per byte: 10 for 8N1, 11 for 8E1). Writes from the device are handed
// to the pty no earlier than their wire time; a byte written by the tool becomes
// visible to the model only once its own wire time has elapsed after it arrived.
//
// Timeline (off by default, for measurements): with RecordTimeline(true) the port
// notes when each piece of bytes reached the device's side of the pty from the tool
// (before any pacing delay) and when each piece the device wrote was handed to the
// pty, with the byte counts and their offsets in either stream.
//
// Threads: the model's thread does all reads and writes. Other threads may call
// Unplug, Replug, RequestStop, Received, ClearReceived and the fault switches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ol::sim {

struct SimPortOptions {
  int com = 0;                // publish the slave as <portsDir>/COM<com>; 0: no link
  std::string portsDir;       // empty: ol::PortsDirectory() (the data folder's ports/)
  uint32_t paceBaud = 0;      // 0: no pacing
  uint32_t bitsPerByte = 10;  // 10 for 8N1, 11 for 8E1
};

class SimPort {
 public:
  using Clock = std::chrono::steady_clock;

  // One piece of the timeline: `count` bytes starting at `offset` of their stream
  // (bytes from the tool, or bytes the device wrote).
  struct TimelineEntry {
    Clock::time_point at;
    bool fromDevice = false;
    uint32_t count = 0;
    uint64_t offset = 0;
  };

  // Results of the reads besides a byte count.
  static constexpr long kTimeout = 0;
  static constexpr long kGone = -1;     // unplugged (or the pty failed)
  static constexpr long kStopped = -2;  // RequestStop() was called

  SimPort() = default;
  ~SimPort();
  SimPort(const SimPort&) = delete;
  SimPort& operator=(const SimPort&) = delete;

  // Creates the pty pair and the link. False with a reason in *error when the pty
  // cannot be made, the ports folder cannot be created, or the link name is taken by
  // something that is not a symbolic link.
  bool Open(const SimPortOptions& options, std::string* error = nullptr);
  // Closes the pty and removes the link (only when it still points at our slave).
  void Close();

  std::string SlavePath() const;
  std::string LinkPath() const;  // "" without a link

  void SetPacing(uint32_t baud, uint32_t bitsPerByte = 10);
  uint32_t PaceBaud() const { return paceBaud_.load(); }

  // Reads what has arrived, up to max bytes, waiting at most timeoutMs (negative:
  // no limit) for the first byte. Returns the count, kTimeout, kGone or kStopped.
  long ReadSome(uint8_t* buf, size_t max, int timeoutMs);
  // Reads exactly n bytes unless timeoutMs (for the whole call) runs out first.
  // Returns the count read, or kGone / kStopped when that ended the call.
  long ReadExact(uint8_t* buf, size_t n, int timeoutMs);
  // One byte: 1, kTimeout, kGone or kStopped.
  long ReadByte(uint8_t& b, int timeoutMs) { return ReadSome(&b, 1, timeoutMs); }
  // Discards everything received so far (not yet read by the model).
  void DiscardInput();

  // Writes all bytes, paced when pacing is on. False when unplugged, stopped, or
  // the tool does not take the bytes within timeoutMs (a full pty buffer).
  bool Write(const uint8_t* data, size_t n, int timeoutMs = 5000);
  bool Write(const std::vector<uint8_t>& data, int timeoutMs = 5000) {
    return Write(data.data(), data.size(), timeoutMs);
  }
  bool WriteByte(uint8_t b, int timeoutMs = 5000) { return Write(&b, 1, timeoutMs); }

  // Sleeps, waking early on stop or unplug. False when woken that way.
  bool Sleep(int ms);
  // Waits until a tool has held the slave open (any process, this one included, besides
  // the simulator's own descriptor) for stableMs without a break: a tool that has just
  // opened and set up its port, so what the device writes from now on reaches it instead
  // of being dropped by the tool's set-up. False at the stop or after timeoutMs.
  bool WaitForTool(int stableMs, int timeoutMs);

  // Waits (up to timeoutMs, waking on stop) until the tool has read every byte the
  // device wrote. True when nothing is left unread.
  bool WaitDrained(int timeoutMs);
  // Pulls the device: closes master and the simulator's slave descriptor.
  void Unplug();
  bool Unplugged() const;
  // Plugs a new device in: a fresh pty pair, the link re-pointed. False on failure.
  bool Replug(std::string* error = nullptr);
  // Waits until the port is plugged in again (or stop, or timeoutMs; negative = no limit).
  bool WaitPlugged(int timeoutMs);

  void RequestStop();
  void ClearStop();
  bool StopRequested() const { return stop_.load(); }

  // Every byte the model has read from the tool, in order.
  std::vector<uint8_t> Received() const;
  size_t ReceivedCount() const;
  void ClearReceived();

  // Starts (clearing what was noted) or stops the timeline; off by default.
  void RecordTimeline(bool on);
  std::vector<TimelineEntry> Timeline() const;

 private:
  void NoteTimeline(bool fromDevice, size_t count, Clock::time_point at);

  struct RxByte {
    uint8_t b;
    Clock::time_point at;  // when the byte is visible to the model
  };
  bool OpenPty(std::string* error);
  bool MakeLink(std::string* error);
  void RemoveLink();
  void ClosePtyLocked();
  void Wake();
  void DrainWake();
  // Moves what the master holds into rx_. Returns false when the pty is gone.
  bool Drain();
  // Waits for master input or a wake-up until the deadline. Returns false on stop/unplug.
  bool WaitInput(Clock::time_point deadline, bool withMaster);
  long Interrupted() const;
  Clock::duration ByteTime() const;

  mutable std::mutex mu_;  // guards the descriptors, the paths and unplugged_
  int master_ = -1;
  int heldSlave_ = -1;
  int wakeFd_ = -1;
  std::string slavePath_;
  std::string linkPath_;
  bool unplugged_ = false;
  std::condition_variable plugCv_;

  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> paceBaud_{0};
  std::atomic<uint32_t> bitsPerByte_{10};

  // Model thread only.
  std::deque<RxByte> rx_;
  Clock::time_point rxWireEnd_{};
  Clock::time_point txWireEnd_{};

  mutable std::mutex recMu_;  // guards received_ and the timeline
  std::vector<uint8_t> received_;
  std::atomic<bool> timelineOn_{false};
  std::vector<TimelineEntry> timeline_;
  uint64_t timelineIn_ = 0;   // bytes from the tool noted so far
  uint64_t timelineOut_ = 0;  // bytes from the device noted so far
};

// Base of every device model: owns a SimPort and runs Run() on its own thread.
// Derived classes must call Stop() in their destructor (Run uses their members).
class SimModel {
 public:
  explicit SimModel(SimPortOptions options);
  virtual ~SimModel();
  SimModel(const SimModel&) = delete;
  SimModel& operator=(const SimModel&) = delete;

  // Opens the port (first call) and starts the model's thread.
  bool Start(std::string* error = nullptr);
  // Asks the model to stop and waits up to timeoutMs for its thread; joins it when it
  // ended. False when it did not end in time (the destructor then waits for it).
  bool Stop(uint32_t timeoutMs = 3000);
  bool Running() const { return running_.load(); }

  SimPort& Port() { return port_; }
  std::string SlavePath() const { return port_.SlavePath(); }
  std::string LinkPath() const { return port_.LinkPath(); }
  std::vector<uint8_t> Received() const { return port_.Received(); }
  void Unplug() { port_.Unplug(); }

  // Fault switches: named integers, 0 when unset. Each model documents its names.
  void SetFault(const std::string& name, long value);
  void ClearFaults();
  long Fault(const std::string& name) const;

 protected:
  virtual void Run(const std::atomic<bool>& stop) = 0;
  const SimPortOptions& Options() const { return options_; }

 private:
  SimPortOptions options_;
  SimPort port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = true;
  mutable std::mutex faultMu_;
  std::map<std::string, long> faults_;
};

}  // namespace ol::sim
