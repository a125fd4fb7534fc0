// A scripted PC side for the terminal model tests: raw bytes on the slave, written
// from the line format alone (frames 02 01 00 type seq len data check 03).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tests/sim/SlaveEnd.h"

namespace ol::sim::test {

struct LinkFrame {
  uint8_t type = 0;
  uint16_t seq = 0;
  std::vector<uint8_t> data;
  bool checkOk = false;
  std::vector<uint8_t> raw;
};

inline std::vector<uint8_t> Frame(uint8_t type, uint16_t seq, const std::vector<uint8_t>& data, bool goodCheck = true) {
  std::vector<uint8_t> f = {0x02, 0x01, 0x00, type, static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
  uint8_t c = 0x10;
  for (uint8_t b : data) c ^= b;
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(goodCheck ? c : static_cast<uint8_t>(c ^ 0xFF));
  f.push_back(0x03);
  return f;
}

class PcScript {
 public:
  explicit PcScript(SlaveEnd& line) : line_(line) {}

  // 0xAD answered, then 0x02 answered; then 'P' answered 'Q' and 'Q' sent back.
  bool WakeAndHandshake() {
    bool woke = false;
    for (int i = 0; i < 50 && !woke; ++i) {
      line_.WriteByte(0xAD);
      auto a = line_.Read(1, 20);
      woke = a.size() == 1 && (a[0] == 0xAD || a[0] == 0x02);
    }
    if (!woke) return false;
    line_.WriteByte(0x02);
    // On a loaded machine answers to earlier probes may still be on their way (each probe
    // waits only 20 ms): skip late 0xAD echoes until the confirmation arrives.
    for (;;) {
      auto c = line_.Read(1, 500);
      if (c.empty()) return false;
      if (c[0] == 0x02) break;
      if (c[0] != 0xAD) return false;
    }
    line_.WriteByte('P');
    if (line_.Read(1, 500) != std::vector<uint8_t>{'Q'}) return false;
    return line_.WriteByte('Q');
  }

  // Reads one frame (skipping bytes before 0x02); nullopt on time-out.
  std::optional<LinkFrame> ReadFrame(int timeoutMs = 2000) {
    LinkFrame f;
    for (;;) {
      auto b = line_.Read(1, timeoutMs);
      if (b.empty()) return std::nullopt;
      if (b[0] == 0x02) break;
    }
    auto h = line_.Read(7, timeoutMs);
    if (h.size() != 7) return std::nullopt;
    f.type = h[2];
    f.seq = static_cast<uint16_t>(h[3] | (h[4] << 8));
    uint16_t n = static_cast<uint16_t>(h[5] | (h[6] << 8));
    f.data = line_.Read(n, timeoutMs);
    auto t = line_.Read(2, timeoutMs);
    if (f.data.size() != n || t.size() != 2) return std::nullopt;
    uint8_t c = 0x10;
    for (uint8_t d : f.data) c ^= d;
    f.checkOk = c == t[0] && t[1] == 0x03;
    f.raw = {0x02};
    f.raw.insert(f.raw.end(), h.begin(), h.end());
    f.raw.insert(f.raw.end(), f.data.begin(), f.data.end());
    f.raw.insert(f.raw.end(), t.begin(), t.end());
    return f;
  }

  // Receives a message: acknowledges each 'Q' frame with 'S' until the 'E' frame.
  std::optional<std::vector<uint8_t>> RecvMsg(int timeoutMs = 2000) {
    std::vector<uint8_t> msg;
    uint16_t expected = 1;
    for (;;) {
      auto f = ReadFrame(timeoutMs);
      if (!f) return std::nullopt;
      if (f->type == 'E') return msg;
      if (f->type != 'Q') return std::nullopt;
      if (!f->checkOk) {
        line_.Write(Frame('A', expected, {'F'}));
        continue;
      }
      line_.Write(Frame('A', f->seq, {'S'}));
      if (f->seq == expected) {
        msg.insert(msg.end(), f->data.begin(), f->data.end());
        ++expected;
      }
    }
  }

  // Sends a message in frames of frameSize; true when every frame got 'S'.
  bool SendMsg(const std::vector<uint8_t>& msg, size_t frameSize, int timeoutMs = 1000) {
    uint16_t seq = 1;
    for (size_t at = 0; at < msg.size(); at += frameSize, ++seq) {
      std::vector<uint8_t> chunk(msg.begin() + at, msg.begin() + std::min(msg.size(), at + frameSize));
      line_.Write(Frame('Q', seq, chunk));
      auto a = ReadFrame(timeoutMs);
      if (!a || a->type != 'A' || a->seq != seq || a->data != std::vector<uint8_t>{'S'}) return false;
    }
    return line_.Write(Frame('E', 0, {}));
  }

 private:
  SlaveEnd& line_;
};

}  // namespace ol::sim::test
