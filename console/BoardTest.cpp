/*
 * Tests a card-reader board over one serial port, one cycle per device. Each cycle switches the
 * device to reader mode, reads its boot and factory versions, makes the PIN pad its default
 * virtual device, switches the PIN pad's rate and reads the PIN pad version. Progress text goes to
 * the view. RunBoardTestOn repeats cycles, asking the view after every pass or failure whether to
 * go on, and always closes the port at the end. RunBoardTest opens the port by name or path first,
 * and ReceiveReaderFrame reads the framed replies that several steps use.
 */
#include "console/BoardTest.h"

#include <exception>

#include "download/Bytes.h"
#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "platform/PortTable.h"
#include "serial/SerialComm.h"

namespace ol::console {

// Fixed request frames sent unchanged; kBoardPinpadAck is the exact reply expected to the 28800
// rate request.
const std::vector<uint8_t> kBoardReaderMode = {0xF6, 0x00, 0x0D, 0x51, 0x44, 0xDD, 0x5A, 0xA5, 0x00,
                                               0xFF, 0x10, 0x09, 0x00, 0x00, 0x00, 0x00, 0xD1, 0x03};
const std::vector<uint8_t> kBoardBootVersion = {0xF6, 0x00, 0x08, 0x52, 0x44, 0xDD, 0x5A,
                                                0xA5, 0x00, 0xFF, 0x42, 0x89, 0x03};
const std::vector<uint8_t> kBoardFactoryVersion = {0x02, 0x00, 0x02, 0x31, 0x11, 0x20, 0x03};
const std::vector<uint8_t> kBoardPinpadDefault = {0x02, 0x00, 0x09, 0xC0, 0x0F, 0x11, 0x44,
                                                  0xDD, 0x5A, 0xA5, 0x00, 0xFF, 0x47, 0x03};
const std::vector<uint8_t> kBoardPinpadRate115k = {0x02, 0x09, 0x97, 0x01, 0x03, 0x00, 0x00, 0x00, 0x06, 0x03, 0x07};
const std::vector<uint8_t> kBoardPinpadRate28k = {0x02, 0x09, 0x97, 0x01, 0x17, 0x00, 0x00, 0x00, 0x09, 0x03, 0x1C};
const std::vector<uint8_t> kBoardPinpadVersion = {0x02, 0x02, 0x17, 0x55};
const std::vector<uint8_t> kBoardPinpadAck = {0x06, 0x02, 0x04, 0x00, 0x01, 0x03, 0x02};

namespace {

// The factory version occupies these bytes of the reply's data, offset 18 for 33 bytes.
constexpr size_t kFactoryOffset = 18;
constexpr size_t kFactoryLength = 33;

bool WriteAll(Port& port, const std::vector<uint8_t>& bytes) {
  // The timeout grows with size: 1000 plus one per byte, so an 18-byte frame gets 1018.
  return port.Write(bytes.data(), bytes.size(), 1000 + static_cast<uint32_t>(bytes.size())).ok();
}

// On a short read, into keeps only the bytes that arrived; the result is true only when all n
// came.
bool ReadFull(Port& port, std::vector<uint8_t>& into, size_t n, uint32_t ms) {
  into.resize(n);
  if (n == 0) return true;
  IoResult r = port.Read(into.data(), n, ms);
  into.resize(r.count);
  return r.count == n;
}

// Version bytes as shown: up to the first zero byte, GBK to UTF-8.
std::string VersionText(const uint8_t* p, size_t n) {
  // The text stops at the first zero byte. When GBK conversion fails, the raw bytes are returned
  // unchanged.
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  std::string raw(reinterpret_cast<const char*>(p), len);
  bool ok = false;
  std::string text = GbkToUtf8(raw, &ok);
  return ok ? text : raw;
}

LineSettings Line(uint32_t baud) {
  LineSettings s;
  s.baud = baud;
  return s;
}

// One device; true when every step passed.
bool RunCycle(Port& port, BoardTestView& view, const StopToken& stop) {
  view.Append("1.切换为读卡器状态:\r\n");
  // Input is purged before every request so leftover bytes are not taken as the reply.
  port.PurgeInput();
  WriteAll(port, kBoardReaderMode);
  ReaderFrame mode = ReceiveReaderFrame(port);
  if (!mode.accepted || mode.data.empty() || mode.data[0] != 0x00) return false;

  view.Append("2.获取读卡器的信息:\r\n");
  port.PurgeInput();
  WriteAll(port, kBoardBootVersion);
  std::vector<uint8_t> head, body;
  bool bootOk = ReadFull(port, head, 4, 1000);
  // The 4-byte head carries the little-endian length L at offset 2. The body is then L + 1 bytes:
  // L bytes whose XOR is zero, followed by 0x03.
  size_t bootLen = bootOk ? GetLe16(head, 2) : 0;
  // The text is the first L - 2 bytes: a reply announcing fewer than 2 is refused.
  bootOk = bootOk && bootLen >= 2 && ReadFull(port, body, bootLen + 1, 100) && body[bootLen] == 0x03 &&
           XorOf(body.data(), bootLen) == 0;
  if (!bootOk) {
    view.Append("\r\n");
    return false;
  }
  view.Append("BOOT软件版本:" + VersionText(body.data(), bootLen - 2) + "\r\n");

  port.PurgeInput();
  WriteAll(port, kBoardFactoryVersion);
  ReaderFrame factory = ReceiveReaderFrame(port);
  // The version sits at data offset 18..50: a shorter frame is refused.
  if (!factory.accepted || factory.data.size() < kFactoryOffset + kFactoryLength) {
    view.Append("\r\n");
    return false;
  }
  view.Append("出厂预装版本:" + VersionText(factory.data.data() + kFactoryOffset, kFactoryLength) + "\r\n");

  view.Append("3.改变读卡器默认上电虚拟设备到PINPAD:\r\n");
  port.PurgeInput();
  WriteAll(port, kBoardPinpadDefault);
  ReaderFrame pinpad = ReceiveReaderFrame(port);
  // The step also passes on an unaccepted frame whose first two data bytes are zero.
  bool zeros = pinpad.data.size() >= 2 && pinpad.data[0] == 0 && pinpad.data[1] == 0;
  if (!pinpad.accepted && !zeros) return false;
  // SleepUnlessStopped returns true on a stop, which ends the cycle as a failure.
  if (SleepUnlessStopped(200, stop)) return false;

  view.Append("4.切换Pinpad的速率:\r\n");
  std::vector<uint8_t> ack;
  port.SetLine(Line(115200));
  SleepUnlessStopped(100, stop);
  port.PurgeInput();
  WriteAll(port, kBoardPinpadRate115k);
  // The reply to the 115200 request is ignored. Only the 28800 request that follows must be
  // acknowledged, and the line returns to 115200 whether or not it was.
  ReadFull(port, ack, 7, 150);  // a PIN pad already at 28800 cannot answer this one
  port.SetLine(Line(28800));
  SleepUnlessStopped(100, stop);
  port.PurgeInput();
  WriteAll(port, kBoardPinpadRate28k);
  bool acked = ReadFull(port, ack, 7, 100) && ack == kBoardPinpadAck;
  port.SetLine(Line(115200));
  if (!acked) return false;
  if (SleepUnlessStopped(100, stop)) return false;

  view.Append("5.获取Pinpad版本信息:");
  port.PurgeInput();
  WriteAll(port, kBoardPinpadVersion);
  std::vector<uint8_t> vhead, version;
  // The second head byte gives the version length; it is read only after both head bytes arrived.
  if (!ReadFull(port, vhead, 2, 1000) || !ReadFull(port, version, vhead[1], 100)) {
    view.Append("\r\n");
    return false;
  }
  view.Append(VersionText(version.data(), version.size()) + "\r\n");
  return true;
}

}  // namespace

ReaderFrame ReceiveReaderFrame(Port& port) {
  ReaderFrame frame;
  uint8_t start = 0;
  // The frame is returned incomplete unless a 0x02 or 0xF6 start byte arrives within 1000.
  if (port.Read(&start, 1, 1000).count != 1 || (start != 0x02 && start != 0xF6)) return frame;
  uint8_t len[2];
  if (port.Read(len, 2, 100).count != 2) return frame;
  // This length is big-endian, unlike the little-endian length in the boot version reply.
  size_t n = GetBe16(len, 0);
  if (!ReadFull(port, frame.data, n, 200)) return frame;
  uint8_t tail[2];
  if (port.Read(tail, 2, 100).count != 2) return frame;
  frame.complete = true;
  // Accepted when the first tail byte equals the data's XOR or the second tail byte is 0x03.
  frame.accepted = tail[0] == XorOf(frame.data.data(), frame.data.size()) || tail[1] == 0x03;
  return frame;
}

BoardTestResult RunBoardTestOn(Port& port, BoardTestView& view, const StopToken& stop) {
  BoardTestResult result;
  try {
    // Counted as opened only when the port is open and setting 115200 also succeeds; otherwise no
    // cycle runs.
    result.portOpened = port.IsOpen() && port.SetLine(Line(115200)).ok();
    if (!result.portOpened) {
      view.SetColour(Colour::Red);
      view.Append("串口打开失败!\r\n");
    }
    bool lastFailed = false;
    // After a failure, the next cycle needs a yes to the Failed question; after a pass, it needs a
    // yes to the Passed question. Either no ends the loop.
    while (result.portOpened && !stop.StopRequested()) {
      if (lastFailed) {
        view.SetColour(Colour::Red);
        view.Append("失败，设备通信异常!\r\n");
        view.SetColour(Colour::Black);
        if (!view.Ask(BoardQuestion::Failed)) break;
        view.Append("\r\n");
      }
      lastFailed = !RunCycle(port, view, stop);
      if (stop.StopRequested()) break;
      if (lastFailed) {
        ++result.failed;
        continue;
      }
      ++result.passed;
      if (!view.Ask(BoardQuestion::Passed)) break;
      view.Append("\r\n");
    }
  } catch (const std::exception& e) {
    view.Append(std::string("\r\n") + e.what() + "\r\n");
  }
  port.Close();
  view.SetColour(Colour::Black);
  view.Append("测试结束!\r\n");
  return result;
}

BoardTestResult RunBoardTest(const std::string& portName, BoardTestView& view, const StopToken& stop) {
  SerialComm port;
  port.SetStopToken(stop);
  bool named = true;
  if (!portName.empty() && portName[0] == '/') {
    port.SetDevicePath(portName);
  } else {
    int number = PortNumberFromName(portName);
    // Numbers outside 1..1024 leave the port unopened, and RunBoardTestOn then reports the open
    // failure.
    named = number >= 1 && number <= 1024;
    if (named) port.SetPort(number);
  }
  // Closed after any failed step, so RunBoardTestOn sees the port as not open.
  if (!named || !port.Open() || !port.Setup()) port.Close();
  return RunBoardTestOn(port, view, stop);
}

}  // namespace ol::console
