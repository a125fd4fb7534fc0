// The M605 time exchange on a scripted card link: the handshake's refusals and failures,
// the time text. The exchange through pcscd is in m605_pcsctest.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "console/M605Time.h"

using namespace ol;
using namespace ol::console;

namespace {

// One scripted answer to a Transmit call: the returned status, plus the bytes delivered only when
// that status is 0.
struct Reply {
  long status;
  std::string bytes;
};

// Plays its replies back in order, one per Transmit, and records each frame sent and the receive
// capacity offered with it, so tests can check both afterwards.
class ScriptedCard : public CardChannel {
 public:
  explicit ScriptedCard(std::deque<Reply> replies) : replies_(std::move(replies)) {}
  long Transmit(const uint8_t* send, size_t n, uint8_t* recv, size_t cap, size_t& len) override {
    sent.emplace_back(reinterpret_cast<const char*>(send), n);
    capacities.push_back(cap);
    len = 0;
    // Once the script is used up, every further call fails with the same status that the
    // lost-terminal test scripts, so an over-long exchange ends as a lost terminal.
    if (replies_.empty()) return 0x80100069L;
    Reply r = replies_.front();
    replies_.pop_front();
    if (r.status == 0) {
      // A reply longer than the offered buffer is cut to fit; the 11-byte "@SetTimeOK\0" fits
      // easily within 128.
      len = std::min(cap, r.bytes.size());
      std::memcpy(recv, r.bytes.data(), len);
    }
    return r.status;
  }
  void Close() override {}
  std::vector<std::string> sent;
  std::vector<size_t> capacities;

 private:
  std::deque<Reply> replies_;
};

// Takes a calendar year and 1-based month and shifts them to std::tm's offsets (2026 becomes 126,
// March becomes 2); every other field stays zero.
std::tm Tm(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return tm;
}

TEST(M605Time, TimeTextAlwaysFifteenBytes) {
  EXPECT_EQ(M605TimeText(Tm(2026, 3, 4, 5, 6, 7)).substr(0, 14), "20260304050607");
  // A time whose 14 digits have an exclusive-or of 0 still sends its check byte 0x00.
  bool found = false;
  // Walks the seconds of one day until the 14 digits exclusive-or to 0, checking on each pass that
  // the text is 15 bytes and its last byte is that exclusive-or.
  for (int s = 0; s < 86400 && !found; ++s) {
    auto text = M605TimeText(Tm(2026, 12, 13, s / 3600, s / 60 % 60, s % 60));
    ASSERT_EQ(text.size(), 15u);
    uint8_t x = 0;
    for (size_t i = 0; i < 14; ++i) x ^= static_cast<uint8_t>(text[i]);
    EXPECT_EQ(static_cast<uint8_t>(text[14]), x);
    found = x == 0;
  }
  EXPECT_TRUE(found);
}

TEST(M605Time, HandshakeRetriedThenTimeSet) {
  // The first three replies fail the handshake (a wrong word, a failed transmit, a correct word
  // with one extra byte), which gives the three failure texts; four handshake sends plus the time
  // text make the five frames checked below.
  ScriptedCard card({{0, "@SetTimeNO"}, {0x80100016L, ""}, {0, std::string("@SetTimeOK\0", 11)}, {0, "@SetTimeOK"}, {0, "END"}});
  std::string text;
  StopSource stop;
  auto r = ServeM605Terminal(card, [&](const std::string& t) { text += t; }, stop.Token(), 1,
                             [] { return Tm(2026, 12, 13, 0, 1, 2); });
  EXPECT_TRUE(r.handshake);
  EXPECT_TRUE(r.set);
  EXPECT_EQ(text, "握手失败发送握手失败握手失败\r\n=================================\r\nPC日期和时间: 2026-12-13 00:01:02"
                  "\r\n设置成功!\r\n=================================\r\n");
  ASSERT_EQ(card.sent.size(), 5u);
  EXPECT_EQ(card.sent[0], "@SetTime");
  EXPECT_EQ(card.capacities[0], 128u);
  EXPECT_EQ(card.sent[4], M605TimeText(Tm(2026, 12, 13, 0, 1, 2)));
  // Handshake replies are read into 128 bytes and the time reply into 512.
  EXPECT_EQ(card.capacities[4], 512u);
}

TEST(M605Time, TimeRepliesOtherThanEnd) {
  struct Case {
    Reply reply;
    const char* shown;
  } cases[] = {
      {{0, std::string("END\0", 4)}, "接收错误 (END)"},  // "END" and one byte more
      {{0, "EN"}, "接收错误 (EN.)"},
      {{0, "ERR"}, "接收错误 (ERR)"},
      {{0x80100016L, ""}, "时间发送失败\r\n=================================接收错误 (...)"},
  };
  // Every reply other than exactly "END" is shown within the brackets as three characters, so "EN"
  // appears as "EN." and a failed transmit as "...".
  for (const auto& c : cases) {
    ScriptedCard card({{0, "@SetTimeOK"}, c.reply});
    std::string text;
    auto r = ServeM605Terminal(card, [&](const std::string& t) { text += t; }, {});
    EXPECT_FALSE(r.set);
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n设置失败!\r\n=================================\r\n"), std::string::npos);
  }
}

TEST(M605Time, TerminalGoneDuringHandshakeOrStop) {
  ScriptedCard gone({{0, "x"}, {0x80100069L, ""}});
  std::string text;
  auto r = ServeM605Terminal(gone, [&](const std::string& t) { text += t; }, {}, 1);
  EXPECT_TRUE(r.lost);
  EXPECT_FALSE(r.handshake);
  EXPECT_EQ(text, "握手失败发送握手失败");

  StopSource stop;
  // A stop requested before the call starts means nothing is sent at all; the empty script would
  // fail any Transmit.
  stop.RequestStop();
  ScriptedCard idle({});
  auto s = ServeM605Terminal(idle, [](const std::string&) {}, stop.Token());
  EXPECT_FALSE(s.handshake);
  EXPECT_TRUE(idle.sent.empty());
}

}  // namespace
