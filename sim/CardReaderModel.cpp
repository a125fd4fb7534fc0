/*
 * Run collects the bytes read from the port and matches them against the board test's fixed
 * command table. Each complete match goes to Answer, which records the command number and writes
 * that step's reply, shaped by the fault switches. Frame builds the reader's framed reply for
 * commands 1, 3 and 4. commands_ is appended by the model thread and copied by Commands(), both
 * under mu_.
 */
#include "sim/CardReaderModel.h"

#include <algorithm>
#include <cstring>

#include "console/BoardTest.h"

namespace ol::sim {

std::vector<int> CardReaderModel::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

// The layout is start byte, length high byte, length low byte, data, XOR of the data, end byte.
// For example, Frame(0x02, {0x00, 0x00}) with no fault gives 02 00 02 00 00 00 03.
std::vector<uint8_t> CardReaderModel::Frame(uint8_t start, const std::vector<uint8_t>& data) const {
  std::vector<uint8_t> f = {start, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  f.insert(f.end(), data.begin(), data.end());
  uint8_t x = 0;
  for (auto b : data) x ^= b;
  // frame_tail 1 flips the check byte with 0x5A, 2 ends with 00 instead of 03, and 3 does both.
  // Any other value gives the normal tail.
  switch (Fault(kFaultFrameTail)) {
    case 1: f.push_back(static_cast<uint8_t>(x ^ 0x5A)); f.push_back(0x03); break;
    case 2: f.push_back(x); f.push_back(0x00); break;
    case 3: f.push_back(static_cast<uint8_t>(x ^ 0x5A)); f.push_back(0x00); break;
    default: f.push_back(x); f.push_back(0x03); break;
  }
  return f;
}

void CardReaderModel::Answer(int command) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.push_back(command);
  }
  // The command is recorded before this check, so a silenced command still shows in Commands().
  // silentServed_ is never reset, so silent_times counts across the whole life of the model.
  if (command == Fault(kFaultSilentStep)) {
    long times = Fault(kFaultSilentTimes);
    if (times == 0 || silentServed_ < times) {
      ++silentServed_;
      return;
    }
  }
  SimPort& port = Port();
  switch (command) {
    case 1:
      port.Write(Frame(0xF6, {static_cast<uint8_t>(Fault(kFaultReaderModeByte)), 0x90}));
      break;
    // Unlike Frame, this length counts the zero and the check byte as well. The 12-character boot
    // version gives L = 14, sent as 0E 00.
    case 2: {
      // 4-byte header with L low byte first in bytes 2 and 3, then L bytes whose
      // exclusive-or is 0 (text, a zero, the check) and 03.
      std::vector<uint8_t> body(kBootVersion, kBootVersion + std::strlen(kBootVersion));
      body.push_back(0);
      uint8_t x = 0;
      for (auto b : body) x ^= b;
      body.push_back(x);
      std::vector<uint8_t> out = {0xF6, 0x00, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)};
      out.insert(out.end(), body.begin(), body.end());
      out.push_back(0x03);
      port.Write(out);
      break;
    }
    case 3: {
      // The first 18 bytes run from 0xA0 to 0xB1, and the rest are zero. The version text (21
      // bytes) goes at offset 18 only in the 60-byte form, so the 40-byte form carries no version.
      std::vector<uint8_t> data(Fault(kFaultShortFactory) ? 40 : 60, 0x00);
      for (size_t i = 0; i < 18 && i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
      if (data.size() >= 51) std::memcpy(data.data() + 18, kFactoryVersion, std::strlen(kFactoryVersion));
      port.Write(Frame(0x02, data));
      break;
    }
    case 4:
      // This raw frame has length 2, data 00 00, a check of 0x77 and end byte 00.
      if (Fault(kFaultDefaultZeros)) {
        port.Write(std::vector<uint8_t>{0x02, 0x00, 0x02, 0x00, 0x00, 0x77, 0x00});
      } else {
        port.Write(Frame(0x02, {0x00, 0x00}));
      }
      break;
    case 7:
      if (Fault(kFaultAck4a)) port.Write(console::kBoardPinpadAck);
      break;
    case 5:
      port.Write(console::kBoardPinpadAck);
      break;
    // The PIN pad version is 02, one length byte and the text, with no check or end byte. The
    // 17-character version gives 02 11 and then the text.
    case 6: {
      std::vector<uint8_t> out = {0x02, static_cast<uint8_t>(std::strlen(kPinpadVersion))};
      out.insert(out.end(), kPinpadVersion, kPinpadVersion + std::strlen(kPinpadVersion));
      port.Write(out);
      break;
    }
  }
}

void CardReaderModel::Run(const std::atomic<bool>& stop) {
  // The search stops at the first entry that matches in full, so table order decides between
  // overlapping commands.
  const std::vector<std::pair<int, const std::vector<uint8_t>*>> commands = {
      {1, &console::kBoardReaderMode},     {2, &console::kBoardBootVersion},
      {3, &console::kBoardFactoryVersion}, {4, &console::kBoardPinpadDefault},
      {7, &console::kBoardPinpadRate115k}, {5, &console::kBoardPinpadRate28k},
      {6, &console::kBoardPinpadVersion}};
  std::vector<uint8_t> in;
  uint8_t buf[256];
  while (!stop.load()) {
    // The 200 ms read timeout lets the loop see stop regularly. After an unplug, any partial
    // command is dropped.
    long n = Port().ReadSome(buf, sizeof buf, 200);
    if (n == SimPort::kStopped) return;
    if (n == SimPort::kGone) {
      Port().WaitPlugged(-1);
      in.clear();
      continue;
    }
    if (n > 0) in.insert(in.end(), buf, buf + n);
    // Each entry is compared over min(buffer, command) bytes. A full match is consumed and
    // answered. If the buffer is only a prefix of some command, the loop waits, but only when this
    // read brought bytes. After a quiet read the first byte is dropped instead. So a command split
    // across a 200 ms silence is discarded one byte at a time.
    while (!in.empty()) {
      bool prefix = false;
      int matched = 0;
      size_t len = 0;
      for (const auto& [id, bytes] : commands) {
        size_t k = std::min(in.size(), bytes->size());
        if (!std::equal(in.begin(), in.begin() + static_cast<long>(k), bytes->begin())) continue;
        if (k == bytes->size()) {
          matched = id;
          len = k;
          break;
        }
        prefix = true;
      }
      if (matched) {
        in.erase(in.begin(), in.begin() + static_cast<long>(len));
        Answer(matched);
      } else if (prefix && n > 0) {
        break;  // wait for the rest
      } else {
        in.erase(in.begin());
      }
    }
  }
}

}  // namespace ol::sim
