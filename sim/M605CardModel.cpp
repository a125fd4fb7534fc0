/*
 * Plays a card behind a reader driver: Run connects over TCP to the loopback port, and Serve
 * exchanges frames that each start with a two-byte big-endian length. A single-byte payload is a
 * power or reset control, or the ATR request. Every other payload is logged in commands_ and
 * passed to Answer, a small state machine for the serial number, date and time commands, which
 * keeps one M605Record per data frame. Faults, commands and records are shared under mu_. Start
 * and Stop run the worker thread, and Stop wakes it through the eventfd.
 */
#include "sim/M605CardModel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ol::sim {

namespace {

constexpr size_t kMaxPayload = 0xFFFF;

std::vector<uint8_t> Bytes(const char* text) {
  return std::vector<uint8_t>(text, text + std::strlen(text));
}

bool Equals(const std::vector<uint8_t>& a, const char* text) { return a == Bytes(text); }

uint8_t XorOf(const uint8_t* p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}

}  // namespace

M605CardModel::M605CardModel(uint16_t vpcdPort) : port_(vpcdPort) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

M605CardModel::~M605CardModel() {
  Stop();
  if (wakeFd_ >= 0) close(wakeFd_);
}

const std::vector<uint8_t>& M605CardModel::Atr() {
  // T=1 offered: the connection reports T=1 and T=1 transmissions pass unchanged.
  static const std::vector<uint8_t> atr = {0x3B, 0x80, 0x80, 0x01, 0x01};
  return atr;
}

void M605CardModel::Start() {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

// The eventfd write wakes every poll in Run and ReadAll at once. After the join, reading it clears
// the counter, so a later Start is not woken at once.
void M605CardModel::Stop() {
  stop_ = true;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) {
    uint64_t v;
    (void)!read(wakeFd_, &v, sizeof v);
  }
}

// Polls the flag every 10 ms rather than waiting on a condition, so it may return up to about 10
// ms after the connection is made.
bool M605CardModel::WaitConnected(int timeoutMs) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!connected_.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<M605Record> M605CardModel::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

bool M605CardModel::WaitForRecords(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return records_.size() >= n; });
}

std::vector<std::vector<uint8_t>> M605CardModel::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

void M605CardModel::SetFault(const std::string& name, long value) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[name] = value;
}

long M605CardModel::Fault(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = faults_.find(name);
  return it == faults_.end() ? 0 : it->second;
}

void M605CardModel::Keep(M605Record record) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(std::move(record));
  changed_.notify_all();
}

void M605CardModel::Run() {
  while (!stop_.load()) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      state_ = State::kIdle;
      connected_ = true;
      Serve(fd);
      connected_ = false;
    }
    close(fd);
    // The reader driver is not there (yet): try again shortly.
    pollfd p{wakeFd_, POLLIN, 0};
    poll(&p, 1, 100);
  }
}

// Reads exactly n bytes, waking on stop. False on stop, close or error.
static bool ReadAll(int fd, int wakeFd, const std::atomic<bool>& stop, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (stop.load()) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // A 500 ms timeout just loops back to check stop. A hang-up or error is passed on to read,
    // which then returns 0 or -1 and ends the frame.
    if (poll(p, 2, 500) < 0 && errno != EINTR) return false;
    if (p[1].revents & POLLIN) return false;
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

static bool WriteAll(int fd, const std::vector<uint8_t>& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error here instead of raising SIGPIPE in the
    // process.
    const ssize_t r = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool M605CardModel::Serve(int fd) {
  std::vector<uint8_t> payload;
  while (!stop_.load()) {
    uint8_t head[2];
    if (!ReadAll(fd, wakeFd_, stop_, head, 2)) return false;
    // For example, header bytes 0x00 0x25 announce a payload of 37 bytes, the size of a serial
    // frame.
    const size_t len = (static_cast<size_t>(head[0]) << 8) | head[1];
    payload.assign(len, 0);
    if (len > 0 && !ReadAll(fd, wakeFd_, stop_, payload.data(), len)) return false;
    std::vector<uint8_t> reply;
    if (len == 1 && (payload[0] == 0x00 || payload[0] == 0x01 || payload[0] == 0x02)) {
      state_ = State::kIdle;  // power off, power on, reset: nothing is answered
      continue;
    }
    if (len == 1 && payload[0] == 0x04) {
      reply = Atr();
    } else {
      {
        std::lock_guard<std::mutex> lock(mu_);
        commands_.push_back(payload);
      }
      reply = Answer(payload);
    }
    // The reply carries the same length prefix as requests. An empty reply is sent as 0x00 0x00.
    std::vector<uint8_t> out = {static_cast<uint8_t>(reply.size() >> 8), static_cast<uint8_t>(reply.size())};
    out.insert(out.end(), reply.begin(), reply.end());
    if (!WriteAll(fd, out)) return false;
  }
  return true;
}

std::vector<uint8_t> M605CardModel::Answer(const std::vector<uint8_t>& c) {
  const std::vector<uint8_t> refused = {0x6F, 0x00};
  auto echo = [&](const char* word) {
    std::vector<uint8_t> r = Bytes(word);
    if (Fault(kFaultEchoExtra) != 0) r.push_back(0x00);
    return r;
  };
  auto end = [&] {
    std::vector<uint8_t> r = Bytes("END");
    if (Fault(kFaultEndExtra) != 0) r.push_back(0x00);
    return r;
  };
  if (Equals(c, "@SetSerial")) {
    state_ = State::kSerialHandshake;
    // Each new @SetSerial restarts the attempt count that the "answer_on" fault is compared
    // against.
    attempts_ = 0;
    return echo("@SetSerial");
  }
  if (Equals(c, "@SetManuDate")) {
    state_ = State::kDate;
    return echo("@SetManuDate");
  }
  if (Equals(c, "@SetTime")) {
    state_ = State::kTime;
    return Fault(kFaultEchoExtra) != 0 ? echo("@SetTimeOK") : Bytes("@SetTimeOK");
  }
  switch (state_) {
    case State::kSerialHandshake:
    case State::kSerialFrame:
      if (c.size() == 1 && c[0] == 'S') {
        ++attempts_;
        long answerOn = Fault(kFaultAnswerOn);
        // answer_on 0 means the first 'S' is answered 'S'. For example, with answer_on 3 the first
        // two get 'N' and the third gets 'S'; a negative value never gets past 'N'.
        if (answerOn == 0) answerOn = 1;
        if (answerOn < 0 || attempts_ < answerOn) return {'N'};
        state_ = State::kSerialFrame;
        return {'S'};
      }
      if (state_ == State::kSerialFrame && c.size() == 37) {
        M605Record rec;
        rec.kind = M605Record::kSerial;
        rec.text.assign(c.begin() + 3, c.begin() + 35);
        // Frame layout: three fixed head bytes, 32 text bytes, then their XOR, then 0x03. The
        // record keeps the text even when a check fails.
        rec.ok = c[0] == 0x02 && c[1] == 0x00 && c[2] == 0x22 && c[35] == XorOf(c.data() + 3, 32) && c[36] == 0x03;
        Keep(rec);
        state_ = State::kIdle;
        if (!rec.ok) return refused;
        const long ack = Fault(kFaultAck);
        // With no "ack" fault the reply is 0x05; otherwise the fault value's low 8 bits are sent.
        return {ack == 0 ? uint8_t{0x05} : static_cast<uint8_t>(ack)};
      }
      break;
    case State::kDate:
      if (c.size() == 5) {
        M605Record rec;
        rec.kind = M605Record::kDate;
        rec.text.assign(c.begin(), c.begin() + 4);
        rec.ok = c[4] == XorOf(c.data(), 4);
        Keep(rec);
        state_ = State::kIdle;
        return rec.ok ? end() : refused;
      }
      break;
    case State::kTime:
      if (c.size() == 15) {
        M605Record rec;
        rec.kind = M605Record::kTime;
        rec.text.assign(c.begin(), c.begin() + 14);
        rec.ok = c[14] == XorOf(c.data(), 14);
        Keep(rec);
        state_ = State::kIdle;
        return rec.ok ? end() : refused;
      }
      break;
    case State::kIdle:
      break;
  }
  // Any command the current state does not expect drops back to idle and gets 0x6F 0x00, so the
  // next exchange must start over.
  state_ = State::kIdle;
  return refused;
}

}  // namespace ol::sim

namespace ol::sim {

int RunM605Main(const std::vector<std::string>& args) {
  uint16_t port = kVpcdFirstPort;
  std::vector<std::pair<std::string, long>> faults;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Each option takes a value, so an option given last without its value falls through to the
    // unknown-option error.
    if ((a == "--reader" || a == "--fault") && i + 1 < args.size()) {
      const std::string v = args[++i];
      if (a == "--reader") {
        if (v != "0" && v != "1") {
          std::fprintf(stderr, "orchardline-sim: --reader is 0 or 1\n");
          return 2;
        }
        port = static_cast<uint16_t>(kVpcdFirstPort + (v == "1" ? 1 : 0));
      } else {
        const size_t eq = v.find('=');
        char* end = nullptr;
        // strtol with base 0 also accepts 0x-prefixed hex values, and any text left after the
        // number is rejected.
        const long n = eq == std::string::npos ? 0 : std::strtol(v.c_str() + eq + 1, &end, 0);
        if (eq == std::string::npos || end == nullptr || *end != '\0') {
          std::fprintf(stderr, "orchardline-sim: --fault needs NAME=VALUE\n");
          return 2;
        }
        faults.emplace_back(v.substr(0, eq), n);
      }
    } else {
      std::fprintf(stderr, "orchardline-sim: unknown option %s for m605\n", a.c_str());
      return 2;
    }
  }
  // Block the stop signals before the card's thread starts, then wait for them here.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // The card's thread inherits this mask, so SIGINT and SIGTERM stay pending for sigtimedwait here
  // instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  M605CardModel card(port);
  for (auto& [name, value] : faults) card.SetFault(name, value);
  card.Start();
  std::printf("virtual card on 127.0.0.1:%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  size_t reported = 0;
  for (;;) {
    timespec slice{0, 200 * 1000 * 1000};
    // Waking every 200 ms lets new records be printed while waiting for a stop signal. Reported
    // counts records already printed, so each one is printed once.
    if (sigtimedwait(&stopSignals, nullptr, &slice) >= 0) break;
    const auto records = card.Records();
    for (; reported < records.size(); ++reported) {
      const M605Record& r = records[reported];
      const char* kind = r.kind == M605Record::kSerial ? "serial" : r.kind == M605Record::kDate ? "date" : "time";
      std::printf("%s %s%s\n", kind, r.text.c_str(), r.ok ? "" : " (check byte wrong)");
      std::fflush(stdout);
    }
  }
  card.Stop();
  return 0;
}

}  // namespace ol::sim
