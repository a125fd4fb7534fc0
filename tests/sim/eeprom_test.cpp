/*
 * Tests the EEPROM model over its pty slave the way the tool uses it. Each test waits for the
 * model's '@' prompt, then writes a message one byte at a time. The message is 'S', 0x02, a
 * two-byte big-endian length, the image, an XOR check and 0x03. The tests read the one-byte answer
 * and compare it with the record the model keeps of each message. Broken messages get no answer,
 * and set faults change the answer or silence the line.
 */
#include <gtest/gtest.h>

#include "sim/EepromModel.h"
#include "tests/sim/SlaveEnd.h"

namespace ol::sim {
namespace {

using test::SlaveEnd;
using Bytes = std::vector<uint8_t>;

// Builds the message with the check starting from 0. A 256-byte image gives 262 bytes, starting 53
// 02 01 00. checkDelta corrupts the check and end replaces the closing 0x03, so the broken cases
// can reuse it.
Bytes Message(const Bytes& image, int checkDelta = 0, uint8_t end = 0x03) {
  Bytes m;
  m.reserve(image.size() + 6);
  m.push_back('S');
  m.push_back(0x02);
  m.push_back(static_cast<uint8_t>(image.size() >> 8));
  m.push_back(static_cast<uint8_t>(image.size()));
  uint8_t x = 0;
  for (uint8_t b : image) {
    m.push_back(b);
    x ^= b;
  }
  m.push_back(static_cast<uint8_t>(x + checkDelta));
  m.push_back(end);
  return m;
}

class EepromTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(model_.Start());
    line_ = std::make_unique<SlaveEnd>(model_.SlavePath());
  }
  // Waits for a prompt, then sends the message one byte per write like the tool.
  void Send(const Bytes& msg) {
    ASSERT_TRUE(line_->WaitFor('@', 1000));
    // Drops the prompts already queued at this end, so the next Read sees the answer and not an
    // old '@'.
    tcflush(line_->Fd(), TCIFLUSH);
    for (uint8_t b : msg) ASSERT_TRUE(line_->WriteByte(b));
  }
  EepromModel model_{SimPortOptions{}};
  std::unique_ptr<SlaveEnd> line_;
};

TEST_F(EepromTest, PromptsUntilAMessageStarts) {
  auto start = std::chrono::steady_clock::now();
  auto bytes = line_->Read(4, 1500);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(bytes, (Bytes{'@', '@', '@', '@'}));
  // Four prompts take at least three gaps between them, so a model that sends them back to back
  // fails this.
  EXPECT_GE(ms, 150.0);  // about one prompt every 75 ms, not a flood
}

TEST_F(EepromTest, GoodImageAnsweredByteForByte) {
  Bytes image(256);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 3 + 1);
  Bytes msg = Message(image);
  ASSERT_EQ(msg.size(), 262u);
  EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 4), (Bytes{0x53, 0x02, 0x01, 0x00}));
  Send(msg);
  EXPECT_EQ(line_->Read(1, 200), Bytes{0x05});
  ASSERT_TRUE(model_.WaitForRecords(1, 1000));
  auto r = model_.Records()[0];
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.length, 256);
  EXPECT_EQ(r.image, image);
  EXPECT_EQ(r.answer, 0x05);
  // The device goes back to prompting for the next terminal's image.
  EXPECT_TRUE(line_->WaitFor('@', 1000));
}

TEST_F(EepromTest, ImageWhoseBytesXorToZero) {
  // 0x11 ^ 0x22 ^ 0x33 is 0, so the check byte is zero and must still be accepted.
  Bytes image = {0x11, 0x22, 0x33};
  Bytes msg = Message(image);
  EXPECT_EQ(msg[msg.size() - 2], 0x00);
  Send(msg);
  EXPECT_EQ(line_->Read(1, 200), Bytes{0x05});
}

struct BadCase {
  const char* what;
  Bytes msg;
};

TEST_F(EepromTest, BrokenMessagesAreNotAnswered) {
  Bytes image(64, 0x5A);
  Bytes noStx = Message(image);
  // Byte 1 is the 0x02 after 'S'.
  noStx[1] = 0x07;
  Bytes tooLong = {'S', 0x02, 0x20, 0x01};  // 8193 bytes announced
  const BadCase cases[] = {
      {"check byte wrong", Message(image, 1)},
      {"no 0x03 at the end", Message(image, 0, 0x04)},
      {"no 0x02 after 'S'", noStx},
      {"does not fit", tooLong},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    Send(c.msg);
    // Each case adds one record, so n is the count the model must reach, and back() is this case's
    // record.
    ASSERT_TRUE(model_.WaitForRecords(++n, 2000)) << c.what;
    auto r = model_.Records().back();
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.answer, -1) << c.what;
    EXPECT_NE(r.error.find(c.what), std::string::npos) << r.error;
  }
}

TEST_F(EepromTest, Faults) {
  model_.SetFault(EepromModel::kFaultAnswer, 0x15);
  Send(Message({1, 2, 3}));
  EXPECT_EQ(line_->Read(1, 200), Bytes{0x15});
  // The model is expected to go quiet entirely, not even prompting: after the flush, nothing may
  // arrive in 300 ms.
  model_.SetFault(EepromModel::kFaultSilent, 1);
  usleep(100000);
  tcflush(line_->Fd(), TCIFLUSH);
  EXPECT_TRUE(line_->Read(1, 300).empty());
}

}  // namespace
}  // namespace ol::sim
