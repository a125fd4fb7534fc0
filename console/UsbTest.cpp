/*
 * Runs the USB echo test over an already open port. RunUsbTest first handshakes, then repeats
 * cycles: it sends a random length, waits for the device's two-byte answer, sends that many random
 * bytes and compares the echo, reporting each step to the view. Gone is checked before every
 * cycle, and the stop token is read only between cycles. The port is closed on every way out,
 * including after an exception.
 */
#include "console/UsbTest.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "download/Bytes.h"
#include "platform/Clock.h"

namespace ol::console {
namespace {

constexpr size_t kBlock = 4096;
constexpr uint32_t kFailPauseMs = 1100;

std::string Format(const char* fmt, long long v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

bool Gone(const Port& port) { return !port.IsOpen() || port.HungUp(); }

}  // namespace

uint64_t UsbRateKBps(uint64_t n, uint64_t elapsedUs) {
  // Whole milliseconds are raised to at least 1 so a sub-millisecond cycle cannot divide by zero.
  // The factor 2 counts both directions: n=4096 in 8000 us gives 2*4096/8=1024 bytes per ms, then
  // 1024*1000/1024 = 1000 KB/s.
  uint64_t ms = elapsedUs / 1000;
  if (ms < 1) ms = 1;
  return (2 * n / ms) * 1000 / 1024;
}

std::string UsbHexDump(const uint8_t* data, size_t n) {
  std::string out = "      ";
  char cell[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(cell, sizeof cell, "%02x ", data[i]);
    out += cell;
    if ((i + 1) % 25 == 0) out += "\r\n      ";
  }
  out += "\r\n";
  return out;
}

UsbTestResult RunUsbTest(Port& port, BoardTestView& view, const StopToken& stop, const UsbTestOptions& options) {
  UsbTestResult result;
  try {
    // A fixed seed repeats both the lengths and the block contents, since both are drawn from this
    // one generator.
    std::mt19937 rng(options.seeded ? options.seed
                                    : static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> rand15(0, 32767);
    view.Append("等待握手..\r\n");

    uint8_t hs = 'X';
    // Each pass purges input and resends the last byte the device answered, starting with 'X'. A
    // 300 ms read that gets nothing leaves hs unchanged, so only 'P', a stop or a gone port leaves
    // the loop.
    while (!stop.StopRequested() && !Gone(port)) {
      port.PurgeInput();
      port.Write(&hs, 1, 1000);
      uint8_t got = hs;
      if (port.Read(&got, 1, 300).count == 1) hs = got;
      if (hs == 'P') {
        result.handshake = true;
        break;
      }
    }
    if (result.handshake) {
      const uint8_t q = 'Q';
      port.Write(&q, 1, 1000);
      view.Append("\n握手成功!\n");
    }

    std::vector<uint8_t> tx(kBlock), rx(kBlock);
    int consecutive = 0;
    int cycle = 0;
    while (result.handshake && !stop.StopRequested()) {
      if (Gone(port)) {
        result.end = UsbTestEnd::PortGone;
        break;
      }
      if (options.maxCycles > 0 && cycle >= options.maxCycles) {
        result.end = UsbTestEnd::CyclesDone;
        break;
      }
      view.Append(Format("\r\n正在进行第 %lld 次测试\r\n", cycle));
      ++cycle;
      result.cycles = cycle;
      // rand15 gives 0..32767, so n is 1..32768 before the cap; every draw of 4095 or more becomes
      // 4096, about seven cycles in eight.
      size_t n = static_cast<size_t>(rand15(rng)) + 1;
      if (n > kBlock) n = kBlock;
      if (cycle > 1) {
        char status[128];
        std::snprintf(status, sizeof status, "速率:%dK(Byte/s)  错误:%d(次)",
                      static_cast<int>(result.rateTotal / static_cast<uint64_t>(cycle)), result.errors);
        view.SetStatus(status);
      }
      // This is checked at the top of the pass after a failure, so the third consecutive failure
      // ends the test before another length goes out.
      if (consecutive > 2) {
        result.end = UsbTestEnd::TooManyErrors;
        break;
      }
      // A cycle runs to its end once begun: a Stop is seen between cycles, so the "EXIT"
      // that follows reaches the device while it waits for the next length, not in the
      // middle of a block it would take for data.
      StopTokenSetAside wholeCycle(port);
      view.Append(Format("发送长度(%5lld):\n", static_cast<long long>(n)));
      uint8_t len[4];
      PutLe32(len, 0, static_cast<uint32_t>(n));
      port.Write(len, 4, 1000);

      // Counts the failure, waits 1100 ms (cut short by a stop) and drops late bytes of the failed
      // exchange so they are not read as the next reply.
      auto failPause = [&] {
        ++result.errors;
        ++consecutive;
        SleepUnlessStopped(kFailPauseMs, stop);
        port.PurgeInput();
      };
      uint8_t reply[2] = {0, 0};
      if (port.Read(reply, 2, 1000).count < 2) {
        view.Append("接收反馈失败!\n");
        failPause();
        continue;
      }
      if (reply[0] == 'O' && reply[1] == 'V') {
        result.end = UsbTestEnd::Overflow;
        break;
      }
      if (reply[0] != 'O' || reply[1] != 'K') {
        char text[64];
        std::snprintf(text, sizeof text, "未收到OK!\n %02x %02x", reply[0], reply[1]);
        view.Append(text);
        failPause();
        continue;
      }
      for (size_t i = 0; i < n; ++i) tx[i] = static_cast<uint8_t>(rng());
      const uint64_t t0 = MonotonicUs();
      // Both timeouts grow by 1 ms per byte. The timed span covers the write and the read, which
      // the factor 2 in UsbRateKBps accounts for.
      port.Write(tx.data(), n, 1000 + static_cast<uint32_t>(n));
      IoResult got = port.Read(rx.data(), n, 1000 + static_cast<uint32_t>(n));
      const uint64_t t1 = MonotonicUs();
      // A short read fails the cycle even if its bytes match; the dumps then show got.count
      // received bytes against n sent.
      if (got.count == n && std::equal(tx.begin(), tx.begin() + static_cast<long>(n), rx.begin())) {
        uint64_t rate = UsbRateKBps(n, t1 - t0);
        view.Append(Format("数据接收成功! 速率:%lldK(Byte/s)\n", static_cast<long long>(rate)));
        result.rateTotal += rate;
        ++result.passed;
        consecutive = 0;
      } else {
        view.Append("接收数据错误!\n");
        view.Append(Format("发送数据: (长度=%lld) \r\n", static_cast<long long>(n)) + UsbHexDump(tx.data(), n));
        view.Append(Format("收到数据: (长度=%lld) \r\n", static_cast<long long>(got.count)) +
                    UsbHexDump(rx.data(), got.count));
        failPause();
      }
    }
    // EXIT is sent only while the port is still there. On a stop, end becomes Stopped whatever
    // broke the loop, and a port lost before any handshake is reported as PortGone.
    if ((stop.StopRequested() || result.end == UsbTestEnd::CyclesDone) && !Gone(port)) {
      if (stop.StopRequested()) result.end = UsbTestEnd::Stopped;
      StopTokenSetAside aside(port);  // the goodbye must go out even though the stop is set
      static const uint8_t kExit[4] = {'E', 'X', 'I', 'T'};
      port.Write(kExit, 4, 1000);
      port.DrainOutput(1000);
    } else if (!result.handshake && Gone(port)) {
      result.end = UsbTestEnd::PortGone;
    }
  } catch (const std::exception& e) {
    view.Append(std::string("USB测试异常: ") + e.what() + "\r\n");
  }
  port.Close();
  view.Append("\n本次测试结束!\n");
  return result;
}

}  // namespace ol::console
