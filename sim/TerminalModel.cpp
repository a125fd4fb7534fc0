/*
 * Plays the terminal side of the download protocol on a simulated port: Run cycles through
 * wake-up, handshake and session, and a session sends TerminalInfo and PackageInfo, then reads the
 * PC's messages and hands module lists and data frames to their handlers until the download
 * completes, an abort or wake probe arrives, or the line goes. SendMsg and RecvMsg split and join
 * messages as link frames with per-frame 'A' acknowledgements, on top of SendFrame and RecvFrame.
 * Results sit in current_ and sessions_ under mu_; work_, gotFrames_, nextFrame_ and pending_
 * belong to the model thread. FinishSession files the images, applies a completed download to the
 * package when asked, or keeps a partial one in pending_ for an identical next module list.
 */
#include "sim/TerminalModel.h"

#include <algorithm>
#include <cstdio>

#include "sim/SimBytes.h"

namespace ol::sim {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kProbe = 0xAD;
constexpr uint8_t kTypeData = 'Q';
constexpr uint8_t kTypeAck = 'A';
constexpr uint8_t kTypeEnd = 'E';
constexpr uint8_t kAccepted = 'S';
constexpr uint8_t kCheckWrong = 'F';
constexpr uint8_t kReplyOk = 'P';
constexpr uint8_t kReplyRefused = 'N';
constexpr size_t kEntrySize = 104;
constexpr size_t kParamSize = 80;
constexpr uint32_t kFrameBytes = 1024;
constexpr uint16_t kInfoFrameSize = 128;
constexpr uint16_t kMaxFrameSize = 1280;
// The largest message the terminal takes from the PC: a module list is at most 8192
// bytes and a data frame message 1032; anything longer is noise.
constexpr size_t kMaxMessage = 16384;
constexpr uint32_t kWakeBaud = 57600;
constexpr uint32_t kLinkBaud = 115200;
constexpr int kHandshakeWaitMs = 3000;

// Rounds up to whole 1024-byte frames: 2500 bytes gives 2 + 1 = 3 frames, 1024 gives 1, and 0
// gives 0.
uint32_t FrameCount(uint32_t size) { return size / kFrameBytes + (size % kFrameBytes ? 1 : 0); }

// Rounds up to a multiple of 512, the space a module is charged against freeSystemSpace: 1 gives
// 512, 512 stays 512, 513 gives 1024.
uint32_t Round512(uint32_t size) { return (size + 511u) & ~511u; }

// Every format passes its numbers as %ld, so callers cast to long; text beyond 159 characters is
// cut by snprintf.
std::string Format(const char* fmt, long a, long b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof(buf), fmt, a, b);
  return buf;
}

// Reads the same fixed offsets BuildModuleEntry writes; bytes 6-11 and 103 are kept only in raw.
// The span must hold at least 103 bytes, and callers pass kEntrySize-byte subspans.
ModuleListEntry ParseEntry(std::span<const uint8_t> e) {
  ModuleListEntry m;
  m.raw.assign(e.begin(), e.end());
  m.size = Le32(e, 0);
  m.crc = Le16(e, 4);
  m.attribute = Le32(e, 12);
  m.importantSize = Le32(e, 16);
  m.tag = Text(e, 20, 16);
  m.name = Text(e, 36, 16);
  m.type = Text(e, 52, 16);
  m.version = Text(e, 68, 16);
  m.cls = Text(e, 84, 16);
  m.byte100 = e[100];
  m.operation = e[101];
  m.status = e[102];
  return m;
}

// Name, type and class make a module's identity; tag and version are ignored, so a download of
// another version replaces the installed one.
bool SameIdentity(const std::string& n1, const std::string& t1, const std::string& c1, const InstalledModule& m) {
  return n1 == m.name && t1 == m.type && c1 == m.cls;
}

}  // namespace

// ---------------------------------------------------------------------------
// Message builders

std::vector<uint8_t> BuildLinkFrame(uint8_t type, uint16_t sequence, const std::vector<uint8_t>& data) {
  // The sequence and data length go little-endian, and the length keeps only its low 16 bits.
  std::vector<uint8_t> f = {kStx, 0x01, 0x00, type};
  f.push_back(static_cast<uint8_t>(sequence));
  f.push_back(static_cast<uint8_t>(sequence >> 8));
  f.push_back(static_cast<uint8_t>(data.size()));
  f.push_back(static_cast<uint8_t>(data.size() >> 8));
  // The check is 0x10 XOR every data byte, so an 'E' frame with no data carries 0x10.
  uint8_t check = 0x10;
  for (uint8_t b : data) check ^= b;
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(check);
  f.push_back(kEtx);
  return f;
}

// 32 bytes: the version in a 6-byte text field at 0, the frame size at 18, all else zero.
std::vector<uint8_t> BuildTerminalInfo(const std::string& version, uint16_t frameSize) {
  std::vector<uint8_t> m(32, 0);
  SetText(m, 0, 6, version);
  SetLe16(m, 18, frameSize);
  return m;
}

std::vector<uint8_t> BuildModuleEntry(const InstalledModule& mod) {
  std::vector<uint8_t> e(kEntrySize, 0);
  SetLe32(e, 0, mod.size);
  SetLe16(e, 4, mod.crc);
  SetLe32(e, 12, mod.attribute);
  SetLe32(e, 16, mod.importantSize);
  SetText(e, 20, 16, mod.tag);
  SetText(e, 36, 16, mod.name);
  SetText(e, 52, 16, mod.type);
  SetText(e, 68, 16, mod.version);
  SetText(e, 84, 16, mod.cls);
  e[100] = mod.byte100;
  e[101] = mod.operation;
  e[102] = mod.status;
  return e;
}

// A 60-byte header of names, counts, limits and free space (the other bytes zero), then a 104-byte
// entry per module and an 80-byte entry per parameter, 16 zero bytes, and the driver count
// followed by a 16-byte name and 16-byte type per driver, each written at the message's end at
// that moment. Counts are cut to 16 bits.
std::vector<uint8_t> BuildPackageInfo(const PackageDescription& p) {
  std::vector<uint8_t> m(60, 0);
  SetText(m, 2, 16, p.osName);
  SetText(m, 18, 16, p.osVersion);
  SetLe16(m, 34, static_cast<uint16_t>(p.modules.size()));
  SetLe16(m, 36, static_cast<uint16_t>(p.params.size()));
  SetLe16(m, 38, p.maxProgramsPerDownload);
  SetLe16(m, 40, p.maxParamsPerDownload);
  SetLe16(m, 42, p.maxPrograms);
  SetLe16(m, 44, p.maxParams);
  SetLe16(m, 46, p.maxFrames);
  SetLe32(m, 48, static_cast<uint32_t>(p.freeSystemSpace));
  SetLe32(m, 56, static_cast<uint32_t>(p.freeImportantSpace));
  for (const auto& mod : p.modules) {
    auto e = BuildModuleEntry(mod);
    m.insert(m.end(), e.begin(), e.end());
  }
  for (const auto& par : p.params) {
    std::vector<uint8_t> e(kParamSize, 0);
    SetText(e, 12, 16, par.name);
    SetText(e, 28, 16, par.type);
    e[76] = par.operation;
    e[77] = par.status;
    m.insert(m.end(), e.begin(), e.end());
  }
  m.resize(m.size() + 16, 0);
  size_t at = m.size();
  SetLe32(m, at, static_cast<uint32_t>(p.drivers.size()));
  for (const auto& d : p.drivers) {
    at = m.size();
    SetText(m, at, 16, d.name);
    SetText(m, at + 16, 16, d.type);
  }
  return m;
}

// ---------------------------------------------------------------------------

struct TerminalModel::Pending {
  // The module list's count and entry bytes, compared byte for byte with the next list to decide
  // on resumption.
  std::vector<uint8_t> listBytes;
  // The frame number the resumed download starts at.
  uint32_t nextFrame = 0;
  std::vector<ReceivedModule> work;
  std::vector<std::vector<uint8_t>> got;
};

TerminalModel::TerminalModel(SimPortOptions port, TerminalOptions options)
    : SimModel(std::move(port)), options_(std::move(options)) {}

TerminalModel::~TerminalModel() { Stop(); }

// RunSession copies options_ once at its start, so the change applies from the next session; it
// also replaces what applyDownloads has changed so far.
void TerminalModel::SetPackage(const PackageDescription& package) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.package = package;
}

PackageDescription TerminalModel::Package() const {
  std::lock_guard<std::mutex> lock(mu_);
  return options_.package;
}

// HandleModuleList reads this at the next module list; -1 brings back the default of 0 or the
// resume point.
void TerminalModel::SetStartFrame(int startFrame) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.startFrame = startFrame;
}

// An atomic flag, so callers need not take mu_; RunSession clears it with exchange, so a call
// during a session affects only the next one.
void TerminalModel::ForgetResume() {
  forgetResume_ = true;  // the model thread drops its kept state when the next session starts
}

// The running session is appended last, and its modules stay empty until FinishSession copies
// work_ into it.
std::vector<TerminalSession> TerminalModel::Sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  auto all = sessions_;
  if (current_) all.push_back(*current_);
  return all;
}

size_t TerminalModel::EndedSessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

size_t TerminalModel::CompletedDownloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s.completed; }));
}

// changed_ is notified by FinishSession after it appends a session; the predicate is checked
// first, so an already reached count returns true at once.
bool TerminalModel::WaitForEndedSessions(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return sessions_.size() >= n; });
}

bool TerminalModel::WaitForCompletedDownloads(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s.completed; })) >= n;
  });
}

// Later sessions overwrite earlier ones with the same name; images that are complete but whose CRC
// differs are included too.
std::map<std::string, std::vector<uint8_t>> TerminalModel::Images() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& s : sessions_)
    for (const auto& m : s.modules)
      if (m.complete) out[m.entry.name] = m.image;
  return out;
}

std::vector<int> TerminalModel::AbortCodes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int> out;
  for (const auto& s : sessions_)
    if (s.abortCode >= 0) out.push_back(s.abortCode);
  return out;
}

size_t TerminalModel::WakeUps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wakeUps_;
}

// Outside a session (current_ empty, as during wake-up and handshake) the text is dropped.
void TerminalModel::Note(const std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (current_) current_->errors.push_back(error);
}

// The paceBaud option only switches pacing on; the rate used is the one passed in.
void TerminalModel::Pace(uint32_t baud) {
  // With pacing asked for, the line runs at the rates the protocol switches between.
  if (Options().paceBaud != 0) Port().SetPacing(baud, Options().bitsPerByte);
}

// ---------------------------------------------------------------------------
// Main loop: wake-up, handshake, session, and again.

void TerminalModel::Run(const std::atomic<bool>& stop) {
  stop_ = &stop;
  while (!stop.load()) {
    // A byte kept from the last state belongs to the old connection, so it is dropped before
    // waiting without limit for the port to return.
    if (Port().Unplugged()) {
      pendingByte_ = -1;
      Port().WaitPlugged(-1);
      continue;
    }
    // Any stage that fails goes back to the loop top, so stop and unplug are checked again before
    // the next wake-up.
    if (!WaitWakeUp()) continue;
    int h = Handshake();
    if (h <= 0) continue;
    RunSession();
  }
}

// Reads in 500 ms slices so a stop or a gone port (negative result) ends the wait; a byte handed
// over by another state is taken first. Probes are answered and the wait goes on, 0x02 is echoed
// and ends it, any other byte is ignored; under the silent switch every byte, the handed-over one
// included, is consumed unanswered.
bool TerminalModel::WaitWakeUp() {
  Pace(kWakeBaud);
  for (;;) {
    uint8_t b;
    if (pendingByte_ >= 0) {
      b = static_cast<uint8_t>(pendingByte_);
      pendingByte_ = -1;
    } else {
      long r = Port().ReadByte(b, 500);
      if (r < 0) return false;
      if (r == 0) continue;
    }
    if (Fault(kFaultSilent)) continue;
    if (b == kProbe) {
      Port().WriteByte(Fault(kFaultWakeAnswer02) ? kStx : kProbe);
    } else if (b == kStx) {
      return Port().WriteByte(kStx);
    }
  }
}

// The 3 s deadline restarts after each 'P' answered; the PC's 'Q' counts only after such an
// answer, and other bytes are ignored without extending the deadline. Silence returns 0, so the PC
// has to start again from the wake-up.
int TerminalModel::Handshake() {
  Pace(kLinkBaud);
  bool answered = false;
  auto deadline = SimPort::Clock::now() + std::chrono::milliseconds(kHandshakeWaitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SimPort::Clock::now()).count();
    if (left <= 0) return 0;
    uint8_t b;
    long r = Port().ReadByte(b, static_cast<int>(left));
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (b == 'P') {
      if (!Port().WriteByte('Q')) return -1;
      answered = true;
      deadline = SimPort::Clock::now() + std::chrono::milliseconds(kHandshakeWaitMs);
    } else if (b == 'Q' && answered) {
      std::lock_guard<std::mutex> lock(mu_);
      ++wakeUps_;
      return 1;
    } else if (b == kProbe || b == kStx) {
      pendingByte_ = b;  // the PC went back to the wake-up exchange
      return 0;
    }
  }
}

// Options are copied once here so that setters called during the session cannot change it
// half-way.
void TerminalModel::RunSession() {
  TerminalOptions opt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    opt = options_;
    current_ = TerminalSession{};
  }
  // Per-session state of the model thread starts afresh; pending_ survives unless ForgetResume was
  // called or resume is off, which is what lets a download continue across sessions.
  frameSize_ = opt.frameSize;
  framesSent_ = 0;
  dataMessages_ = 0;
  nextFrame_ = 0;
  ackFaultUsed_ = false;
  work_.clear();
  gotFrames_.clear();
  listBytes_.clear();
  if (forgetResume_.exchange(false) || !opt.resume) pending_.reset();

  // Up to 4096 bytes, cycling through the table, reach the PC before the first link frame.
  if (long n = Fault(kFaultGarbage); n > 0) {
    static const uint8_t noise[] = {0x55, 0xAA, 0x00, 0xFF, 0x13, 0x51, 0x41, 0x03};
    std::vector<uint8_t> g;
    for (long i = 0; i < n && i < 4096; ++i) g.push_back(noise[i % sizeof(noise)]);
    Port().Write(g);
  }
  // TerminalInfo always travels in 128-byte frames, whatever frame size it announces; its 32 bytes
  // fit one frame.
  if (!SendMsg(BuildTerminalInfo(opt.version, opt.frameSize), kInfoFrameSize)) {
    Note("terminal information not acknowledged");
    FinishSession();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    current_->terminalInfoSent = true;
  }
  // A frame size the PC refuses still has to be used by the terminal for its side;
  // keep it within what a frame can carry.
  uint16_t linkSize = frameSize_ == 0 ? kInfoFrameSize : std::min<uint16_t>(frameSize_, kMaxFrameSize);
  // Reply sends through frameSize_, so replies use the same size. For example, an announced 0
  // gives 128, 2000 gives 1280, and 64 stays 64.
  frameSize_ = linkSize;
  // For example, 60 + 3 * 104 = 372 bytes at L = 128 go as frames of 128, 128 and 116 bytes.
  if (!SendMsg(BuildPackageInfo(opt.package), linkSize)) {
    Note("package information not acknowledged");
    FinishSession();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    current_->packageInfoSent = true;
  }
  for (;;) {
    std::vector<uint8_t> msg;
    Rx r = RecvMsg(msg, linkSize);
    if (r == Rx::Stopped || r == Rx::Gone) break;
    if (r == Rx::WakeProbe) {
      pendingByte_ = kProbe;  // the PC started over: answer it in the wake-up state
      break;
    }
    // A message that broke off is skipped and the loop waits for the next one.
    if (r != Rx::Ok) continue;
    // Abort: 4 bytes, its code first, then 00 50 10; the code is recorded, no reply is sent, and
    // the session ends.
    if (msg.size() == 4 && msg[1] == 0 && msg[2] == 0x50 && msg[3] == 0x10) {
      std::lock_guard<std::mutex> lock(mu_);
      current_->abortCode = msg[0];
      break;
    }
    // HandleModuleList marks the session completed when the start frame already reaches the total,
    // and nothing is then left to receive.
    if (msg.size() >= 8 && msg[0] == 3) {
      HandleModuleList(msg);
      std::lock_guard<std::mutex> lock(mu_);
      if (current_->completed) break;
      continue;
    }
    // HandleDataFrame returns false on completion, on the unplug switch and when its reply fails.
    if (msg.size() >= 8 && msg[0] == 5) {
      if (!HandleDataFrame(msg)) break;
      continue;
    }
    Note(Format("unknown message of %ld bytes, code %ld", static_cast<long>(msg.size()), msg.empty() ? -1 : msg[0]));
    // Target -2 matches neither the module list (-1) nor a frame number; a reply that fails ends
    // the session.
    if (!msg.empty() && !Reply(msg[0], 0, false, -2)) break;
  }
  FinishSession();
}

// Copies work_ into the record whatever the outcome. progress needs at least one frame accepted
// beyond the start frame: start 10 and nextFrame_ 13 qualify, nextFrame_ 10 does not, and since
// HandleModuleList has already reset pending_, such a session leaves nothing to resume.
void TerminalModel::FinishSession() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!current_) return;
  TerminalSession& s = *current_;
  s.modules = work_;
  bool progress = s.moduleListReceived && !s.completed && nextFrame_ > s.startFrame;
  // After a completed download the package is changed as the terminal would report it in its next
  // PackageInfo.
  if (s.completed) {
    pending_.reset();
    if (options_.applyDownloads) {
      auto& p = options_.package;
      // Removes every module with the same identity, giving back its rounded size (1000 bytes
      // return 1024) and its important size.
      auto removeMatching = [&](const ModuleListEntry& e) {
        for (auto it = p.modules.begin(); it != p.modules.end();) {
          if (SameIdentity(e.name, e.type, e.cls, *it)) {
            p.freeSystemSpace += static_cast<int32_t>(Round512(it->size));
            p.freeImportantSpace += static_cast<int32_t>(it->importantSize);
            it = p.modules.erase(it);
          } else {
            ++it;
          }
        }
      };
      for (const auto& e : s.moduleList) {
        if (e.operation == 1) {
          removeMatching(e);
        } else if (e.operation == 2) {
          // rfind at 0 is a prefix test: such entries only set osVersion and are not listed as
          // modules.
          if (e.tag.rfind("NOVA-VEX32-CTRL", 0) == 0) {
            p.osVersion = e.version;
            continue;
          }
          removeMatching(e);
          // The three zeros are byte100, operation and status, in member order.
          InstalledModule m{e.tag, e.name, e.type, e.version, e.cls, e.size, e.crc, e.attribute, e.importantSize, 0, 0, 0};
          // Free space may go negative; BuildPackageInfo sends it as an unsigned 32-bit value.
          p.freeSystemSpace -= static_cast<int32_t>(Round512(e.size));
          p.freeImportantSpace -= static_cast<int32_t>(e.importantSize);
          p.modules.push_back(m);
        }
      }
    }
  } else if (progress && options_.resume) {
    // Copies, not moves, since work_ has already been copied into the session record as well.
    pending_ = std::make_unique<Pending>(Pending{listBytes_, nextFrame_, work_, gotFrames_});
  }
  sessions_.push_back(std::move(s));
  current_.reset();
  changed_.notify_all();
}

// ---------------------------------------------------------------------------
// Application messages

bool TerminalModel::Reply(uint8_t code, uint16_t frame, bool accepted, int target) {
  std::vector<uint8_t> r(8, 0);
  r[0] = code;
  r[3] = accepted ? kReplyOk : kReplyRefused;
  SetLe16(r, 4, frame);
  if (long fault = Fault(kFaultReply); fault != 0 && Fault(kFaultReplyFrame) == target) {
    if (fault == 2) return true;  // the reply never comes
    r[3] = kReplyRefused;
  }
  return SendMsg(r, frameSize_);
}

// Layout: an 8-byte header, the program entry count at 8, the parameter count at 10, then the
// entries. With 2 programs and no parameters, need is 12 + 208 = 220. A wrong header is only
// noted; the list is still taken.
void TerminalModel::HandleModuleList(const std::vector<uint8_t>& msg) {
  const std::span<const uint8_t> m(msg);
  static const uint8_t header[8] = {3, 0, 0, 0x10, 0, 0, 0, 0};
  if (!std::equal(header, header + 8, msg.begin())) Note("module list header is not 03 00 00 10 00 00 00 00");
  const uint32_t p = Le16(m, 8);
  const uint32_t q = Le16(m, 10);
  const size_t need = 12 + kEntrySize * p + kParamSize * q;
  if (msg.size() < need) {
    Note(Format("module list of %ld bytes, %ld needed", static_cast<long>(msg.size()), static_cast<long>(need)));
    Reply(3, 0, false, -1);
    return;
  }
  if (msg.size() > need) Note("module list has bytes after its entries");
  if (q != 0) Note("module list carries parameter entries");

  // Frames are numbered across entries: A downloading 2500 bytes takes frames 0-2, B deleting
  // takes 3, C downloading 1024 bytes takes 4, so the total is 5. An unknown operation gets no
  // frames.
  std::vector<ModuleListEntry> list;
  uint32_t frame = 0;
  for (uint32_t i = 0; i < p; ++i) {
    ModuleListEntry e = ParseEntry(m.subspan(12 + kEntrySize * i, kEntrySize));
    e.firstFrame = frame;
    if (e.operation == 2) {
      e.frameCount = FrameCount(e.size);
    } else if (e.operation == 1) {
      e.frameCount = 1;
    } else {
      Note(Format("entry %ld has operation %ld", i, e.operation));
    }
    if (e.status != 0) Note(Format("entry %ld has status %ld (the PC sends 0)", i, e.status));
    frame += e.frameCount;
    list.push_back(std::move(e));
  }
  // The header is left out, and so are trailing bytes, so neither affects whether a later list
  // counts as the same.
  listBytes_.assign(msg.begin() + 8, msg.begin() + static_cast<long>(need));

  TerminalOptions opt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    opt = options_;
  }
  work_.clear();
  gotFrames_.clear();
  bool resumed = false;
  uint32_t start = 0;
  // A fixed start frame takes precedence over resumption, and pending_ is discarded either way.
  if (opt.startFrame >= 0) {
    start = static_cast<uint32_t>(opt.startFrame);
  } else if (opt.resume && pending_ && pending_->listBytes == listBytes_) {
    start = pending_->nextFrame;
    work_ = std::move(pending_->work);
    gotFrames_ = std::move(pending_->got);
    resumed = true;
  }
  pending_.reset();
  // One work item per download entry, with a zeroed image and per-frame flags; delete entries get
  // none, matching the workIndex count in HandleDataFrame. Frames before a fixed start frame are
  // never filled, so those modules stay incomplete.
  if (!resumed) {
    for (const auto& e : list) {
      if (e.operation != 2) continue;
      ReceivedModule r;
      r.entry = e;
      r.image.assign(e.size, 0);
      work_.push_back(std::move(r));
      gotFrames_.emplace_back(e.frameCount, 0);
    }
  }
  nextFrame_ = start;
  {
    std::lock_guard<std::mutex> lock(mu_);
    current_->moduleListReceived = true;
    current_->moduleList = list;
    current_->paramCount = static_cast<uint16_t>(q);
    current_->startFrame = static_cast<uint16_t>(start);
    current_->totalFrames = frame;
    current_->resumed = resumed;
  }
  // Read before replying: a module list refused by the reply switch is not marked complete even
  // when start >= total, as with a start frame of 5 on a 5-frame list.
  bool refused = Fault(kFaultReply) == 1 && Fault(kFaultReplyFrame) == -1;
  // Reply fails only when SendMsg fails, so the next RecvMsg ends the session or returns to the
  // wake-up.
  if (!Reply(3, static_cast<uint16_t>(start), true, -1)) {
    Note("reply to the module list not acknowledged");
    return;
  }
  if (!refused && start >= frame) {
    std::lock_guard<std::mutex> lock(mu_);
    current_->completed = true;  // nothing left to send
  }
}

// A data frame message: code 5, then 00 00 10, the frame number at 4-5, the last-frame flag at 6,
// 0 at 7, and the image bytes from 8 on. Every number is recorded in frameNumbers, refused ones
// too.
bool TerminalModel::HandleDataFrame(const std::vector<uint8_t>& msg) {
  const std::span<const uint8_t> m(msg);
  const uint16_t f = Le16(m, 4);
  const uint8_t last = msg[6];
  bool listed;
  uint32_t total;
  {
    std::lock_guard<std::mutex> lock(mu_);
    listed = current_->moduleListReceived;
    total = current_->totalFrames;
    current_->frameNumbers.push_back(f);
  }
  ++dataMessages_;
  bool accepted = true;
  // A refused frame still gets an 'N' reply naming it, and nextFrame_ stays put, so the PC has to
  // send the expected frame.
  if (msg[1] != 0 || msg[2] != 0 || msg[3] != 0x10 || msg[7] != 0) {
    Note(Format("frame %ld: header bytes 1-3, 7 are not 00 00 10 / 00", f));
    accepted = false;
  }
  if (!listed) {
    Note(Format("frame %ld before the module list", f));
    accepted = false;
  } else if (f != nextFrame_) {
    Note(Format("frame %ld arrived, %ld expected", f, nextFrame_));
    accepted = false;
  }
  const ModuleListEntry* entry = nullptr;
  size_t workIndex = 0;
  if (accepted) {
    std::lock_guard<std::mutex> lock(mu_);
    // workIndex counts the download entries before the match, which is the order of work_: in the
    // example above, frame 4 finds C with workIndex 1.
    for (const auto& e : current_->moduleList) {
      if (f >= e.firstFrame && f < e.firstFrame + e.frameCount) {
        entry = &e;
        break;
      }
      if (e.operation == 2) ++workIndex;
    }
  }
  std::string deleted;
  if (accepted && !entry) {
    Note(Format("frame %ld is outside the module list", f));
    accepted = false;
  } else if (accepted && entry->operation == 1) {
    // A delete marker is the bare 8-byte header with the last-frame flag set.
    if (msg.size() != 8 || last != 1) {
      Note(Format("frame %ld: a delete marker is 8 bytes with the last-frame flag", f));
      accepted = false;
    } else {
      deleted = entry->name;
    }
  } else if (accepted) {
    // For example, A of 2500 bytes at frame 2: chunk 2, offset 2048, want min(1024, 452) = 452
    // bytes, and the flag must be 1.
    const uint32_t chunk = f - entry->firstFrame;
    const uint32_t offset = chunk * kFrameBytes;
    const size_t want = std::min<uint32_t>(kFrameBytes, entry->size - offset);
    const uint8_t wantLast = chunk + 1 == entry->frameCount ? 1 : 0;
    if (msg.size() - 8 != want) {
      Note(Format("frame %ld carries %ld image bytes", f, static_cast<long>(msg.size() - 8)));
      accepted = false;
    } else if (last != wantLast) {
      Note(Format("frame %ld: last-frame flag %ld", f, last));
      accepted = false;
    } else {
      ReceivedModule& rm = work_[workIndex];
      std::copy(msg.begin() + 8, msg.end(), rm.image.begin() + offset);
      // The per-frame flag keeps a frame received again in a resumed session from counting twice;
      // its bytes are still written over.
      if (!gotFrames_[workIndex][chunk]) {
        gotFrames_[workIndex][chunk] = 1;
        ++rm.framesReceived;
      }
      rm.complete = rm.framesReceived == entry->frameCount;
      // The CRC is computed over the whole image each time the module is complete and compared
      // with the list entry.
      rm.crcOk = rm.complete && Crc16Ibm3740(rm.image) == rm.entry.crc;
      if (rm.complete && !rm.crcOk) Note("module " + rm.entry.name + ": CRC-16 differs from the module list");
    }
  }
  if (accepted) {
    nextFrame_ = f + 1u;
    if (!deleted.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      current_->deletes.push_back(deleted);
    }
  }
  if (!Reply(5, f, accepted, f)) {
    Note(Format("reply to frame %ld not acknowledged", f));
    return false;
  }
  // Counts refused messages as well. The session is marked unplugged and the reply gets up to 500
  // ms to drain; returning false ends the session, FinishSession may keep the progress, and Run
  // waits for a replug.
  if (long n = Fault(kFaultUnplugAfter); n > 0 && dataMessages_ >= static_cast<uint32_t>(n)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      current_->unplugged = true;
    }
    Port().WaitDrained(500);  // the reply reaches the PC before the line goes
    Port().Unplug();
    return false;
  }
  bool refused = Fault(kFaultReply) == 1 && Fault(kFaultReplyFrame) == f;
  // For example, with 5 frames in total, accepting frame 4 sets nextFrame_ to 5 and completes the
  // download.
  if (accepted && !refused && nextFrame_ >= total) {
    std::lock_guard<std::mutex> lock(mu_);
    current_->completed = true;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Link layer

TerminalModel::Rx TerminalModel::RecvFrame(Frame& f, int timeoutMs, size_t maxData) {
  // With a negative timeout the first byte is awaited without limit and the rest of the frame gets
  // frameTimeoutMs; otherwise timeoutMs bounds each read.
  const int inner = timeoutMs < 0 ? static_cast<int>(options_.frameTimeoutMs) : timeoutMs;
  auto readN = [&](uint8_t* buf, size_t n, int ms) -> long { return Port().ReadExact(buf, n, ms); };
  auto fail = [&](long r) { return r == SimPort::kStopped ? Rx::Stopped : r == SimPort::kGone ? Rx::Gone : Rx::Timeout; };
  for (;;) {
    uint8_t b;
    long r;
    // Waiting for a frame's first byte: without a limit, in slices so stop is seen.
    for (;;) {
      r = Port().ReadByte(b, timeoutMs < 0 ? 500 : timeoutMs);
      if (r == 0 && timeoutMs < 0) continue;
      break;
    }
    if (r <= 0) return fail(r);
    // A probe is only recognised where a frame would begin.
    if (b == kProbe) return Rx::WakeProbe;
    // Any mismatch below drops the bytes read so far and hunts for the next STX; those bytes are
    // not scanned again.
    if (b != kStx) continue;
    uint8_t h[7];
    if ((r = readN(h, 2, inner)) != 2) return fail(r);
    if (h[0] != 0x01 || h[1] != 0x00) continue;
    if ((r = readN(h + 2, 1, inner)) != 1) return fail(r);
    const uint8_t type = h[2];
    if (type != kTypeData && type != kTypeAck && type != kTypeEnd) continue;
    if ((r = readN(h + 3, 4, inner)) != 4) return fail(r);
    const uint16_t seq = static_cast<uint16_t>(h[3] | (h[4] << 8));
    const uint16_t len = static_cast<uint16_t>(h[5] | (h[6] << 8));
    // Only an 'E' frame has sequence 0.
    if ((type == kTypeEnd) != (seq == 0)) continue;
    if (type == kTypeData && (len < 1 || len > maxData)) continue;
    if (type == kTypeAck && len != 1) continue;
    if (type == kTypeEnd && len != 0) continue;
    std::vector<uint8_t> data(len);
    if (len && (r = readN(data.data(), len, inner)) != len) return fail(r);
    uint8_t tail[2];
    if ((r = readN(tail, 2, inner)) != 2) return fail(r);
    // A wrong ETX drops the frame unanswered, while a wrong check returns BadCheck with the frame
    // filled in so the caller can answer 'F'.
    if (tail[1] != kEtx) continue;
    uint8_t check = 0x10;
    for (uint8_t d : data) check ^= d;
    f.type = type;
    f.seq = seq;
    f.data = std::move(data);
    return check == tail[0] ? Rx::Ok : Rx::BadCheck;
  }
}

// Only 'Q' frames are counted, per session. The bad-check switch flips the check byte (just before
// ETX) of the K-th one; a resend is counted as a new frame, so it goes out intact.
bool TerminalModel::SendFrame(uint8_t type, uint16_t seq, const std::vector<uint8_t>& data) {
  auto frame = BuildLinkFrame(type, seq, data);
  if (type == kTypeData) {
    ++framesSent_;
    if (Fault(kFaultBadCheck) == static_cast<long>(framesSent_)) frame[frame.size() - 2] ^= 0x5A;
  }
  return Port().Write(frame);
}

// frameSize must be nonzero, which callers ensure. Each chunk gets up to 4 sends, each waiting
// ackTimeoutMs for its 'A'; failing all four returns false. An empty message sends only the 'E'
// frame.
bool TerminalModel::SendMsg(const std::vector<uint8_t>& msg, uint16_t frameSize) {
  uint16_t seq = 1;
  for (size_t at = 0; at < msg.size(); ++seq) {
    const size_t n = std::min<size_t>(frameSize, msg.size() - at);
    std::vector<uint8_t> chunk(msg.begin() + static_cast<long>(at), msg.begin() + static_cast<long>(at + n));
    bool acked = false;
    for (int attempt = 0; attempt < 4 && !acked; ++attempt) {
      if (!SendFrame(kTypeData, seq, chunk)) return false;
      for (;;) {
        Frame f;
        // A maxData of 1 lets only acknowledgements through; data frames from the PC are skipped
        // as malformed.
        Rx r = RecvFrame(f, static_cast<int>(options_.ackTimeoutMs), 1);
        if (r == Rx::Stopped || r == Rx::Gone) return false;
        if (r == Rx::WakeProbe) {
          pendingByte_ = kProbe;
          return false;
        }
        if (r == Rx::Ok && f.type == kTypeAck && f.seq == seq && f.data[0] == kAccepted) {
          acked = true;
          break;
        }
        if (r == Rx::Ok && f.type == kTypeAck && f.seq < seq) continue;  // a late answer to an earlier frame
        break;  // 'F', a time-out or a broken answer: send the frame again
      }
    }
    if (!acked) return false;
    at += n;
  }
  // The 'E' frame is not acknowledged, so only its write result counts.
  return SendFrame(kTypeEnd, 0, {});
}

// Ack switches touch only a message's first link frame, and once per session. The target is -1 for
// a module list, the frame number from bytes 4-5 for a data frame, otherwise -2. Switch 1 sends N
// 'F' then 'S', 2 sends nothing so the PC must resend, 3 delays the 'S'.
void TerminalModel::Acknowledge(uint16_t seq, const std::vector<uint8_t>& data, bool firstFrame) {
  long fault = Fault(kFaultAck);
  if (fault != 0 && firstFrame && !ackFaultUsed_) {
    int target = -2;
    if (data.size() >= 8 && data[0] == 3) target = -1;
    if (data.size() >= 8 && data[0] == 5) target = data[4] | (data[5] << 8);
    if (target == Fault(kFaultAckFrame)) {
      ackFaultUsed_ = true;
      if (fault == 1) {
        long n = std::max(1L, Fault(kFaultAckCount));
        for (long i = 0; i < n; ++i) SendFrame(kTypeAck, seq, {kCheckWrong});
      } else if (fault == 2) {
        return;
      } else if (fault == 3) {
        Port().Sleep(static_cast<int>(Fault(kFaultAckDelayMs)));
      }
    }
  }
  SendFrame(kTypeAck, seq, {kAccepted});
}

// Sequences run 1, 2, ...; the first frame is awaited without limit and later ones for
// frameTimeoutMs. Three time-outs over the whole message, not only in a row, end it.
TerminalModel::Rx TerminalModel::RecvMsg(std::vector<uint8_t>& msg, uint16_t frameSize) {
  msg.clear();
  uint16_t expected = 1;
  int timeouts = 0;
  for (;;) {
    Frame f;
    Rx r = RecvFrame(f, expected == 1 ? -1 : static_cast<int>(options_.frameTimeoutMs), frameSize);
    if (r == Rx::Stopped || r == Rx::Gone || r == Rx::WakeProbe) return r;
    if (r == Rx::Timeout) {
      if (++timeouts >= 3) {
        Note("message from the PC broke off");
        return Rx::Timeout;
      }
      continue;
    }
    if (r == Rx::BadCheck) {
      // 'F' names the expected sequence, not the damaged frame's own.
      SendFrame(kTypeAck, expected, {kCheckWrong});
      continue;
    }
    if (f.type == kTypeAck) {
      Note("acknowledgement where a message frame was expected");
      continue;
    }
    if (f.type == kTypeEnd) {
      // An 'E' closes the message only after at least one data frame.
      if (expected > 1) return Rx::Ok;
      Note("end frame before any data frame");
      continue;
    }
    if (f.seq == expected - 1 && expected > 1) {
      SendFrame(kTypeAck, f.seq, {kAccepted});  // our acknowledgement was lost: again, not appended
      continue;
    }
    // An unexpected sequence other than 1 is ignored; a 1 starts the message over.
    if (f.seq != expected) {
      if (f.seq != 1) {
        Note(Format("frame sequence %ld, %ld expected", f.seq, expected));
        continue;
      }
      Note("message started again before it ended");
      msg.clear();
      expected = 1;
    }
    // The collected bytes are discarded and this frame gets no acknowledgement.
    if (msg.size() + f.data.size() > kMaxMessage) {
      Note("message longer than any the terminal takes");
      msg.clear();
      expected = 1;
      continue;
    }
    // Acknowledged before appending; expected == 1 marks the frame that the ack switches may
    // target.
    Acknowledge(f.seq, f.data, expected == 1);
    msg.insert(msg.end(), f.data.begin(), f.data.end());
    ++expected;
  }
}

}  // namespace ol::sim
