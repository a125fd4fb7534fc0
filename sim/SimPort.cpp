#include "sim/SimPort.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/SimPaths.h"

namespace ol::sim {

namespace {

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

void MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

timespec ToTimespec(SimPort::Clock::duration d) {
  if (d < SimPort::Clock::duration::zero()) d = SimPort::Clock::duration::zero();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

SimPort::Clock::time_point DeadlineAfter(int timeoutMs) {
  if (timeoutMs < 0) return SimPort::Clock::time_point::max();
  return SimPort::Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Points linkPath at target, replacing an older symbolic link atomically.
bool PointLink(const std::string& linkPath, const std::string& target, std::string* error) {
  struct stat st {};
  if (lstat(linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    SetError(error, linkPath + " exists and is not a symbolic link");
    return false;
  }
  std::string tmp = linkPath + ".tmp" + std::to_string(getpid());
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0) {
    SetError(error, ErrnoText("symlink " + tmp));
    return false;
  }
  if (rename(tmp.c_str(), linkPath.c_str()) != 0) {
    SetError(error, ErrnoText("rename " + tmp));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

SimPort::~SimPort() {
  Close();
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool SimPort::Open(const SimPortOptions& options, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (master_ >= 0) {
    SetError(error, "already open");
    return false;
  }
  if (wakeFd_ < 0) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
      SetError(error, ErrnoText("eventfd"));
      return false;
    }
  }
  paceBaud_ = options.paceBaud;
  bitsPerByte_ = options.bitsPerByte ? options.bitsPerByte : 10;
  if (!OpenPty(error)) return false;
  linkPath_.clear();
  if (options.com > 0) {
    std::string dir = options.portsDir;
    if (dir.empty()) dir = DefaultPortsFolder();
    if (dir.empty()) {
      SetError(error, "no ports folder known; give one explicitly");
      ClosePtyLocked();
      return false;
    }
    if (!MakeFolders(dir)) {
      SetError(error, ErrnoText("cannot create " + dir));
      ClosePtyLocked();
      return false;
    }
    if (dir.back() != '/') dir += '/';
    std::string link = dir + "COM" + std::to_string(options.com);
    if (!PointLink(link, slavePath_, error)) {
      ClosePtyLocked();
      return false;
    }
    linkPath_ = link;
  }
  unplugged_ = false;
  return true;
}

bool SimPort::OpenPty(std::string* error) {
  int m = -1, s = -1;
  char name[256] = {0};
  if (openpty(&m, &s, name, nullptr, nullptr) != 0) {
    SetError(error, ErrnoText("openpty"));
    return false;
  }
  fcntl(m, F_SETFD, FD_CLOEXEC);
  fcntl(s, F_SETFD, FD_CLOEXEC);
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  MakeRaw(m);
  MakeRaw(s);  // no echo or line editing before the tool sets its own mode
  master_ = m;
  heldSlave_ = s;
  slavePath_ = name;
  return true;
}

void SimPort::ClosePtyLocked() {
  if (master_ >= 0) close(master_);
  if (heldSlave_ >= 0) close(heldSlave_);
  master_ = -1;
  heldSlave_ = -1;
}

void SimPort::RemoveLink() {
  if (linkPath_.empty()) return;
  char buf[512];
  ssize_t n = readlink(linkPath_.c_str(), buf, sizeof(buf) - 1);
  if (n >= 0) {
    buf[n] = 0;
    if (slavePath_ == buf) unlink(linkPath_.c_str());  // never remove another simulator's link
  }
  linkPath_.clear();
}

void SimPort::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ClosePtyLocked();
    RemoveLink();
    slavePath_.clear();  // a later SimModel::Start opens a fresh pty
    unplugged_ = true;
  }
  plugCv_.notify_all();
  Wake();
}

std::string SimPort::SlavePath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slavePath_;
}

std::string SimPort::LinkPath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return linkPath_;
}

void SimPort::SetPacing(uint32_t baud, uint32_t bitsPerByte) {
  paceBaud_ = baud;
  bitsPerByte_ = bitsPerByte ? bitsPerByte : 10;
}

SimPort::Clock::duration SimPort::ByteTime() const {
  uint32_t baud = paceBaud_.load();
  if (baud == 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(uint64_t{bitsPerByte_.load()} * 1000000000ull / baud));
}

void SimPort::Wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  ssize_t r = write(wakeFd_, &one, sizeof(one));
  (void)r;
}

void SimPort::DrainWake() {
  if (wakeFd_ < 0) return;
  uint64_t v;
  ssize_t r = read(wakeFd_, &v, sizeof(v));
  (void)r;
}

long SimPort::Interrupted() const {
  if (stop_.load()) return kStopped;
  return kGone;
}

bool SimPort::Unplugged() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unplugged_;
}

bool SimPort::Drain() {
  uint8_t buf[4096];
  for (;;) {
    ssize_t n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (unplugged_ || master_ < 0) return false;
      n = read(master_, buf, sizeof(buf));
    }
    if (n <= 0) return true;  // EAGAIN, or EIO while no one has the slave open
    auto now = Clock::now();
    NoteTimeline(false, static_cast<size_t>(n), now);
    auto byteTime = ByteTime();
    for (ssize_t i = 0; i < n; ++i) {
      Clock::time_point at = now;
      if (byteTime != Clock::duration::zero()) {
        at = std::max(now, rxWireEnd_) + byteTime;
        rxWireEnd_ = at;
      }
      rx_.push_back({buf[i], at});
    }
    if (static_cast<size_t>(n) < sizeof(buf)) return true;
  }
}

bool SimPort::WaitInput(Clock::time_point deadline, bool withMaster) {
  for (;;) {
    if (stop_.load()) return false;
    pollfd fds[2];
    int nfds = 0;
    fds[nfds++] = {wakeFd_, POLLIN, 0};
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (unplugged_) return false;
      if (withMaster && master_ >= 0) fds[nfds++] = {master_, POLLIN, 0};
    }
    auto now = Clock::now();
    if (now >= deadline) return true;
    // Slices of at most 200 ms: a stop always arrives through the wake descriptor,
    // the slice only bounds the damage of a lost wake-up.
    auto left = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(200));
    timespec ts = ToTimespec(left);
    int r = ppoll(fds, nfds, &ts, nullptr);
    if (r < 0 && errno != EINTR) return !stop_.load();
    if (r <= 0) {
      if (Clock::now() >= deadline) return true;
      continue;
    }
    if (fds[0].revents & POLLIN) {
      if (stop_.load() || Unplugged()) return false;
      DrainWake();  // a stale wake-up (for example after a replug)
      continue;
    }
    if (nfds > 1) {
      if (fds[1].revents & POLLIN) return true;
      if (fds[1].revents & (POLLHUP | POLLERR)) {
        // Nobody has the slave open (only when our own descriptor was lost): no input
        // can come, so wait a little instead of spinning on the hang-up.
        timespec pause = ToTimespec(std::min<Clock::duration>(deadline - Clock::now(),
                                                               std::chrono::milliseconds(10)));
        pollfd wake{wakeFd_, POLLIN, 0};
        ppoll(&wake, 1, &pause, nullptr);
        if (Clock::now() >= deadline) return true;
      }
    }
  }
}

long SimPort::ReadSome(uint8_t* buf, size_t max, int timeoutMs) {
  if (max == 0) return kTimeout;
  auto deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    if (stop_.load()) return kStopped;
    if (!Drain()) return Interrupted();
    auto now = Clock::now();
    if (!rx_.empty() && rx_.front().at <= now) {
      size_t n = 0;
      while (n < max && !rx_.empty() && rx_.front().at <= now) {
        buf[n++] = rx_.front().b;
        rx_.pop_front();
      }
      std::lock_guard<std::mutex> lock(recMu_);
      received_.insert(received_.end(), buf, buf + n);
      return static_cast<long>(n);
    }
    if (now >= deadline) return kTimeout;
    auto wakeAt = deadline;
    if (!rx_.empty()) wakeAt = std::min(deadline, rx_.front().at);
    if (!WaitInput(wakeAt, true)) return Interrupted();
  }
}

long SimPort::ReadExact(uint8_t* buf, size_t n, int timeoutMs) {
  auto deadline = DeadlineAfter(timeoutMs);
  size_t got = 0;
  while (got < n) {
    // On a paced line, sleep until the last wanted byte that has already arrived is
    // visible instead of waking for every byte on the way: the call cannot return
    // before then anyway, and a model woken once per byte time loses its place to
    // other work on a busy machine exactly when its answer is due.
    if (!Drain()) return Interrupted();
    if (!rx_.empty()) {
      const auto visible = std::min(deadline, rx_[std::min(n - got, rx_.size()) - 1].at);
      while (Clock::now() < visible) {
        if (!WaitInput(visible, true)) return Interrupted();
        if (!Drain()) return Interrupted();
      }
    }
    int left = -1;
    if (deadline != Clock::time_point::max()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      left = static_cast<int>(std::max<int64_t>(0, ms));
    }
    long r = ReadSome(buf + got, n - got, left);
    if (r < 0) return r;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long>(got);
}

void SimPort::DiscardInput() {
  Drain();
  rx_.clear();
}

bool SimPort::Sleep(int ms) {
  auto deadline = DeadlineAfter(ms);
  while (Clock::now() < deadline) {
    if (!WaitInput(deadline, false)) return false;
  }
  return !stop_.load();
}

namespace {

// Descriptors of every process that refer to the character device `device`.
int OpenCount(dev_t device) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* p = readdir(proc)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;  // gone, or not ours to look at
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      if (stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) ++count;
    }
    closedir(fds);
  }
  closedir(proc);
  return count;
}

}  // namespace

bool SimPort::WaitForTool(int stableMs, int timeoutMs) {
  struct stat slave {};
  if (stat(SlavePath().c_str(), &slave) != 0) return false;
  const auto deadline = DeadlineAfter(timeoutMs);
  auto openSince = Clock::time_point::max();
  while (Clock::now() < deadline) {
    if (stop_.load()) return false;
    const auto now = Clock::now();
    if (OpenCount(slave.st_rdev) >= 2) {  // ours and the tool's
      if (openSince == Clock::time_point::max()) openSince = now;
      if (now - openSince >= std::chrono::milliseconds(stableMs)) return true;
    } else {
      openSince = Clock::time_point::max();
    }
    if (!Sleep(50)) return false;  // each look walks every process's descriptors
  }
  return false;
}

bool SimPort::Write(const uint8_t* data, size_t n, int timeoutMs) {
  auto deadline = DeadlineAfter(timeoutMs);
  auto byteTime = ByteTime();
  size_t chunk = n;
  auto start = Clock::now();
  if (byteTime != Clock::duration::zero()) {
    // Hand the bytes over in pieces of about a millisecond of line time, each once
    // its last byte would have left a real transmitter; the line stays busy across
    // consecutive writes like a UART's FIFO.
    start = std::max(start, txWireEnd_);
    chunk = std::max<size_t>(1, std::chrono::milliseconds(1) / byteTime);
  }
  size_t done = 0;
  while (done < n) {
    size_t piece = std::min(chunk, n - done);
    if (byteTime != Clock::duration::zero()) {
      auto due = start + byteTime * static_cast<int64_t>(done + piece);
      while (Clock::now() < due) {
        if (!WaitInput(due, true)) return false;
        if (!Drain()) return false;  // keep arrival times of the tool's bytes honest
      }
    }
    size_t sent = 0;
    while (sent < piece) {
      if (stop_.load()) return false;
      ssize_t w;
      int fd;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (unplugged_ || master_ < 0) return false;
        fd = master_;
        w = write(fd, data + done + sent, piece - sent);
      }
      if (w > 0) {
        NoteTimeline(true, static_cast<size_t>(w), Clock::now());
        sent += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
      // The pty buffer is full: wait for room (the tool reads) or give up at the deadline.
      if (Clock::now() >= deadline) return false;
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, POLLOUT, 0}};
      timespec ts = ToTimespec(std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(50)));
      ppoll(fds, 2, &ts, nullptr);
      if (stop_.load() || Unplugged()) return false;
      if (fds[0].revents & POLLIN) DrainWake();
    }
    done += piece;
  }
  if (byteTime != Clock::duration::zero()) txWireEnd_ = start + byteTime * static_cast<int64_t>(n);
  return true;
}

bool SimPort::WaitDrained(int timeoutMs) {
  auto deadline = DeadlineAfter(timeoutMs);
  // Bytes written to the master reach the slave's queue a moment later (the kernel
  // pushes them from a work queue), so an empty queue only counts when it is seen
  // empty twice, a few milliseconds apart.
  int emptySeen = 0;
  for (;;) {
    if (!WaitInput(std::min(deadline, Clock::now() + std::chrono::milliseconds(3)), false)) return false;
    int queued = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (unplugged_ || heldSlave_ < 0) return false;
      // The slave's input queue is shared by every descriptor of the slave.
      if (ioctl(heldSlave_, FIONREAD, &queued) != 0) return false;
    }
    emptySeen = queued == 0 ? emptySeen + 1 : 0;
    if (emptySeen >= 2) return true;
    if (Clock::now() >= deadline) return false;
  }
}

void SimPort::Unplug() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!unplugged_) {
      ClosePtyLocked();
      unplugged_ = true;
    }
  }
  Wake();
}

bool SimPort::Replug(std::string* error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!unplugged_ && master_ >= 0) return true;
    if (!OpenPty(error)) return false;
    if (!linkPath_.empty() && !PointLink(linkPath_, slavePath_, error)) {
      ClosePtyLocked();
      return false;
    }
    unplugged_ = false;
  }
  plugCv_.notify_all();
  return true;
}

bool SimPort::WaitPlugged(int timeoutMs) {
  auto deadline = DeadlineAfter(timeoutMs);
  std::unique_lock<std::mutex> lock(mu_);
  while (unplugged_ || master_ < 0) {
    if (stop_.load()) return false;
    if (Clock::now() >= deadline) return false;
    auto slice = std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(200));
    plugCv_.wait_for(lock, slice);
  }
  lock.unlock();
  // Whatever the old pty held belongs to the unplugged device.
  rx_.clear();
  rxWireEnd_ = txWireEnd_ = Clock::time_point{};
  DrainWake();
  return !stop_.load();
}

void SimPort::RequestStop() {
  stop_ = true;
  Wake();
  { std::lock_guard<std::mutex> lock(mu_); }
  plugCv_.notify_all();
}

void SimPort::ClearStop() {
  stop_ = false;
  DrainWake();
}

std::vector<uint8_t> SimPort::Received() const {
  std::lock_guard<std::mutex> lock(recMu_);
  return received_;
}

size_t SimPort::ReceivedCount() const {
  std::lock_guard<std::mutex> lock(recMu_);
  return received_.size();
}

void SimPort::ClearReceived() {
  std::lock_guard<std::mutex> lock(recMu_);
  received_.clear();
}

void SimPort::RecordTimeline(bool on) {
  std::lock_guard<std::mutex> lock(recMu_);
  if (on) {
    timeline_.clear();
    timelineIn_ = timelineOut_ = 0;
  }
  timelineOn_ = on;
}

std::vector<SimPort::TimelineEntry> SimPort::Timeline() const {
  std::lock_guard<std::mutex> lock(recMu_);
  return timeline_;
}

void SimPort::NoteTimeline(bool fromDevice, size_t count, Clock::time_point at) {
  if (!timelineOn_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(recMu_);
  uint64_t& offset = fromDevice ? timelineOut_ : timelineIn_;
  timeline_.push_back({at, fromDevice, static_cast<uint32_t>(count), offset});
  offset += count;
}

// ---------------------------------------------------------------------------

SimModel::SimModel(SimPortOptions options) : options_(std::move(options)) {}

SimModel::~SimModel() {
  // Derived destructors stop the thread first; this is the last safety net.
  Stop();
  if (thread_.joinable()) thread_.join();
}

bool SimModel::Start(std::string* error) {
  if (running_.load()) return true;
  if (thread_.joinable()) thread_.join();  // a thread that ended on its own
  if (port_.SlavePath().empty() && !port_.Open(options_, error)) return false;
  port_.ClearStop();
  stop_ = false;
  {
    std::lock_guard<std::mutex> lock(doneMu_);
    done_ = false;
  }
  running_ = true;
  thread_ = std::thread([this] {
    // Signals go to the program's main thread, never to a model.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Pacing sleeps to byte times (87 us at 115200 baud): without this the kernel may
    // let each of them run 50 us long, which adds up at every turn of the line.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    Run(stop_);
    running_ = false;
    std::lock_guard<std::mutex> lock(doneMu_);
    done_ = true;
    doneCv_.notify_all();
  });
  return true;
}

bool SimModel::Stop(uint32_t timeoutMs) {
  stop_ = true;
  port_.RequestStop();
  std::unique_lock<std::mutex> lock(doneMu_);
  bool ended = doneCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; });
  lock.unlock();
  if (ended && thread_.joinable()) thread_.join();
  return ended;
}

void SimModel::SetFault(const std::string& name, long value) {
  std::lock_guard<std::mutex> lock(faultMu_);
  if (value == 0)
    faults_.erase(name);
  else
    faults_[name] = value;
}

void SimModel::ClearFaults() {
  std::lock_guard<std::mutex> lock(faultMu_);
  faults_.clear();
}

long SimModel::Fault(const std::string& name) const {
  std::lock_guard<std::mutex> lock(faultMu_);
  auto it = faults_.find(name);
  return it == faults_.end() ? 0 : it->second;
}

}  // namespace ol::sim
