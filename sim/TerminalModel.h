// The terminal's download firmware, played over a simulated serial port.
//
// One download as the terminal sees it:
//   wake-up   (the PC at 57600 baud) 0xAD probes answered 0xAD (or 0x02), then 0x02
//             answered 0x02;
//   handshake (115200 baud) 'P' answered 'Q', then the PC's 'Q' read back;
//   the terminal sends its TerminalInfo (frame size 128) and its PackageInfo (frame
//   size L), then answers every message of the PC with an 8-byte reply: the module
//   list (reply names the start frame), each data frame message and each delete
//   marker. An abort message ends the session without a reply.
// Messages travel as link frames 02 01 00 type seq(2) len(2) data check 03, every 'Q'
// frame acknowledged with an 'A' frame ('S' accepted, 'F' check byte wrong) and the
// message closed by an 'E' frame.
//
// The model reassembles each module's image from the data frames (frame numbers run
// across the modules of the list, from the start frame on), checks its CRC-16 against
// the module list, and keeps a record of every session. After a session it waits for
// the next wake-up, so a tool's "next terminal" loop finds a new terminal.
//
// A session that ended part-way through the data frames (the tool stopped, or the
// device was unplugged) is remembered: when the next module list is the same, the
// reply names the frame after the last one received, and the images continue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/SimPort.h"

namespace ol::sim {

// One installed program module as the terminal reports it (a 104-byte ModuleEntry).
struct InstalledModule {
  std::string tag;        // "NOVA-VEX32-APP", "NOVA-VEX32-DRV", "NOVA-VEX32-RAM" ...
  std::string name;
  std::string type;
  std::string version;    // "01-06-03"
  std::string cls;        // "System", "Supervisor"
  uint32_t size = 0;
  uint16_t crc = 0;
  uint32_t attribute = 0;
  uint32_t importantSize = 0;
  uint8_t byte100 = 0;    // the terminal's own byte at offset 100
  uint8_t operation = 0;
  uint8_t status = 0;     // 0 normal, 1 does not count as installed
};

// An installed module from the fields a test or a demonstration usually sets.
inline InstalledModule Installed(const std::string& tag, const std::string& name, const std::string& type,
                                 const std::string& version, const std::string& cls, uint32_t size,
                                 uint8_t status = 0) {
  InstalledModule m;
  m.tag = tag;
  m.name = name;
  m.type = type;
  m.version = version;
  m.cls = cls;
  m.size = size;
  m.status = status;
  return m;
}

// One installed parameter module (an 80-byte ParamEntry).
struct InstalledParam {
  std::string name;
  std::string type;
  uint8_t operation = 0;
  uint8_t status = 0;
};

struct InstalledDriver {
  std::string name;
  std::string type;
};

// What the terminal holds and what it accepts: the content of its PackageInfo.
struct PackageDescription {
  std::string osName = "OSDOWNLOAD";
  std::string osVersion = "01-06-03";
  std::vector<InstalledModule> modules;
  std::vector<InstalledParam> params;
  std::vector<InstalledDriver> drivers;
  uint16_t maxProgramsPerDownload = 78;   // offset 38
  uint16_t maxParamsPerDownload = 32;     // offset 40
  uint16_t maxPrograms = 128;             // offset 42
  uint16_t maxParams = 32;                // offset 44
  uint16_t maxFrames = 0xFFFF;            // offset 46
  int32_t freeSystemSpace = 16 * 1024 * 1024;  // offset 48
  int32_t freeImportantSpace = 1024 * 1024;    // offset 56
};

// The PackageInfo message for a description (the bytes the terminal sends).
std::vector<uint8_t> BuildPackageInfo(const PackageDescription& package);
// The 104-byte ModuleEntry of an installed module.
std::vector<uint8_t> BuildModuleEntry(const InstalledModule& module);
// The TerminalInfo message: version text at 0, frame size at 18.
std::vector<uint8_t> BuildTerminalInfo(const std::string& version, uint16_t frameSize);
// A link frame: 02 01 00 type seq len data check 03 (check = 0x10 XOR data).
std::vector<uint8_t> BuildLinkFrame(uint8_t type, uint16_t sequence, const std::vector<uint8_t>& data);

struct TerminalOptions {
  PackageDescription package;
  std::string version = "VER4.0";  // TerminalInfo bytes 0-5 (another text: a too-old terminal)
  uint16_t frameSize = 128;        // TerminalInfo offset 18 (L); values outside 128..1280 are sent as they are
  int startFrame = -1;             // >= 0: named in every module list reply; -1: 0, or the resume point
  bool resume = true;              // continue an interrupted download with the same module list
  bool applyDownloads = false;     // after a completed download the terminal reports what it received
  uint32_t ackTimeoutMs = 500;     // the terminal's wait for the PC's acknowledgement of its frames
  uint32_t frameTimeoutMs = 2000;  // the terminal's wait for the rest of a message from the PC
};

// A module list entry as the terminal parsed it.
struct ModuleListEntry {
  std::vector<uint8_t> raw;  // the 104 bytes
  uint32_t size = 0;
  uint16_t crc = 0;
  uint32_t attribute = 0;
  uint32_t importantSize = 0;
  std::string tag, name, type, version, cls;
  uint8_t byte100 = 0, operation = 0, status = 0;
  uint32_t firstFrame = 0;  // frame number of its first frame in this download
  uint32_t frameCount = 0;  // 1 for a delete entry
};

struct ReceivedModule {
  ModuleListEntry entry;
  std::vector<uint8_t> image;  // entry.size bytes; frames not received are zero
  uint32_t framesReceived = 0; // over this and earlier (resumed) sessions
  bool complete = false;       // every frame of the module arrived
  bool crcOk = false;          // complete and the CRC-16 matches the list entry
};

struct TerminalSession {
  bool terminalInfoSent = false;
  bool packageInfoSent = false;
  bool moduleListReceived = false;
  std::vector<ModuleListEntry> moduleList;   // program entries, in list order
  uint16_t paramCount = 0;
  uint16_t startFrame = 0;
  uint32_t totalFrames = 0;
  bool resumed = false;                      // continued an interrupted download
  std::vector<ReceivedModule> modules;       // the download entries (operation 2), in list order
  std::vector<std::string> deletes;          // module names whose delete marker arrived
  std::vector<uint16_t> frameNumbers;        // every data frame / delete marker, in arrival order
  int abortCode = -1;                        // code of an abort message, -1 when none came
  bool completed = false;                    // every frame from the start frame on arrived
  bool unplugged = false;
  std::vector<std::string> errors;           // protocol faults the terminal noticed in the PC's bytes
};

class TerminalModel : public SimModel {
 public:
  // Fault switches (SimModel::SetFault). Frame targets: a data frame number, or -1
  // for the module list message.
  static constexpr const char* kFaultSilent = "silent";                  // 1: never answer the wake-up
  static constexpr const char* kFaultWakeAnswer02 = "wake-answer-02";    // 1: answer 0xAD probes with 0x02
  static constexpr const char* kFaultAck = "ack-fault";                  // 1: 'F' N times, then 'S'; 2: no ack; 3: late ack
  static constexpr const char* kFaultAckFrame = "ack-fault-frame";       // target message (first link frame)
  static constexpr const char* kFaultAckCount = "ack-fault-count";       // N for 'F' (default 1)
  static constexpr const char* kFaultAckDelayMs = "ack-fault-delay-ms";  // delay for 3
  static constexpr const char* kFaultReply = "reply-fault";              // 1: refused (byte 3 'N'); 2: no reply
  static constexpr const char* kFaultReplyFrame = "reply-fault-frame";   // target message
  static constexpr const char* kFaultUnplugAfter = "unplug-after-frames";  // unplug after N data frames / delete markers
  static constexpr const char* kFaultBadCheck = "bad-check-frame";       // K: the K-th frame the terminal sends goes out once with a wrong check byte
  static constexpr const char* kFaultGarbage = "garbage";                // N bytes of noise before the TerminalInfo

  TerminalModel(SimPortOptions port, TerminalOptions options);
  ~TerminalModel() override;

  // Changes what the terminal reports from its next session on.
  void SetPackage(const PackageDescription& package);
  PackageDescription Package() const;
  void SetStartFrame(int startFrame);
  // Forgets an interrupted download (the next module list starts at frame 0).
  void ForgetResume();

  // Results, thread-safe copies. A session's `modules` are filled when it ends.
  std::vector<TerminalSession> Sessions() const;   // ended sessions, then the running one
  size_t EndedSessions() const;
  size_t CompletedDownloads() const;
  // Waits until at least n sessions ended (or n downloads completed). False on time-out.
  bool WaitForEndedSessions(size_t n, int timeoutMs) const;
  bool WaitForCompletedDownloads(size_t n, int timeoutMs) const;
  // The last complete image received per module name.
  std::map<std::string, std::vector<uint8_t>> Images() const;
  std::vector<int> AbortCodes() const;
  size_t WakeUps() const;  // handshakes completed

 protected:
  void Run(const std::atomic<bool>& stop) override;

 private:
  enum class Rx { Ok, Timeout, BadCheck, WakeProbe, Gone, Stopped };
  struct Frame {
    uint8_t type = 0;
    uint16_t seq = 0;
    std::vector<uint8_t> data;
  };
  struct Pending;  // an interrupted download kept for resumption

  bool WaitWakeUp();
  int Handshake();  // 1 done, 0 back to wake-up, -1 stopped or gone
  void RunSession();
  Rx RecvFrame(Frame& f, int timeoutMs, size_t maxData);
  bool SendFrame(uint8_t type, uint16_t seq, const std::vector<uint8_t>& data);
  bool SendMsg(const std::vector<uint8_t>& msg, uint16_t frameSize);
  Rx RecvMsg(std::vector<uint8_t>& msg, uint16_t frameSize);
  void Acknowledge(uint16_t seq, const std::vector<uint8_t>& firstFrameData, bool firstFrame);
  bool Reply(uint8_t code, uint16_t frame, bool accepted, int target);
  void HandleModuleList(const std::vector<uint8_t>& msg);
  bool HandleDataFrame(const std::vector<uint8_t>& msg);  // false ends the session
  void FinishSession();
  void Note(const std::string& error);
  void Pace(uint32_t baud);

  TerminalOptions options_;
  mutable std::mutex mu_;  // guards options_, sessions_, current_, counters
  mutable std::condition_variable changed_;
  std::vector<TerminalSession> sessions_;
  std::optional<TerminalSession> current_;
  size_t wakeUps_ = 0;
  std::atomic<bool> forgetResume_{false};

  // Model thread only.
  const std::atomic<bool>* stop_ = nullptr;
  int pendingByte_ = -1;   // a byte seen in one state and handled by the next
  uint16_t frameSize_ = 128;
  uint32_t framesSent_ = 0;        // link frames sent in this session (bad-check fault)
  uint32_t dataMessages_ = 0;      // data frames / delete markers in this session
  uint32_t nextFrame_ = 0;
  bool ackFaultUsed_ = false;
  std::vector<ReceivedModule> work_;        // module images being assembled
  std::vector<std::vector<uint8_t>> gotFrames_;  // per module: which frames arrived
  std::vector<uint8_t> listBytes_;          // the module list's entries, for resumption
  std::unique_ptr<Pending> pending_;
};

}  // namespace ol::sim
