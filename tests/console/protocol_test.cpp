// The receive burst on scripted byte streams and each in-band request's exchange, byte
// for byte, on the in-memory scripted port (virtual time).
#include <gtest/gtest.h>

#include <cstring>

#include "console/ConsoleKeys.h"
#include "console/ConsoleSession.h"
#include "platform/Gbk.h"
#include "serial/ScriptedPort.h"
#include "tests/console/ConsoleTestSupport.h"

using namespace ol::console;
using namespace oltest;

namespace {

using Rig = ScriptedConsole;

// The rule line that opens and closes the text of every in-band exchange in the view, as the
// expectations below show.
const std::string kRule = "\r\n=================================";

}  // namespace

// "@SetTime" inside a burst is answered by echoing the word. After the terminal's "OK", the 14
// time digits and their check byte follow, and "END" counts as success. The surrounding burst text
// "abc" and "XY" is held back and shown after the exchange. ReceiveBurst still returns Nothing,
// since no colour word ended the burst.
TEST(ConsoleBurst, SetTimeInTheMiddleOfText) {
  Rig r;
  r.port.Feed(B("abc@SetTimeXY"));
  const std::string digits = "20120620153005";
  // The check byte is the XOR of the 14 digit characters, appended after them in the frame the
  // port expects.
  uint8_t x = 0;
  for (char c : digits) x ^= static_cast<uint8_t>(c);
  Bytes sent = B(digits);
  sent.push_back(x);
  r.port.Expect(B("@SetTime")).Reply(B("OK")).Expect(sent).Reply(B("END"));
  EXPECT_EQ(r.session.ReceiveBurst(), BurstResult::Nothing);
  EXPECT_TRUE(r.port.Mismatch().empty()) << r.port.Mismatch();
  EXPECT_TRUE(r.port.ScriptDone());
  // The exchange's lines come first; the burst's text (before and after the word) at its end.
  EXPECT_EQ(r.view.Text(), kRule + "\r\nPC日期和时间: 2012-06-20 15:30:05" + "\r\n设置成功!" + kRule + "\r\n" + "abcXY");
}

// A reply other than "OK" ends the exchange after the echoed word alone. Nothing reaches the view,
// and the exchange counter stays at 0.
TEST(ConsoleBurst, NoOkEndsTheExchangeSilently) {
  Rig r;
  r.port.Feed(B("@SetPhoneNO"));
  r.port.Expect(B("@SetPhoneNO")).Reply(B("NO"));
  r.session.ReceiveBurst();
  EXPECT_TRUE(r.port.ScriptDone());
  EXPECT_EQ(r.view.Text(), "");
  EXPECT_EQ(r.session.exchanges.load(), 0);
}

// 10000 bytes are shown over two bursts. The first append holds 8193 bytes and the second the
// remaining 1807, so each ReceiveBurst call shows at most one piece.
TEST(ConsoleBurst, LongBurstIsShownInPieces) {
  Rig r;
  r.port.Feed(Bytes(10000, 'a'));
  r.session.ReceiveBurst();
  r.session.ReceiveBurst();
  ASSERT_EQ(r.view.appends.size(), 2u);
  EXPECT_EQ(r.view.appends[0].size(), 8193u);
  EXPECT_EQ(r.view.appends[1].size(), 10000u - 8193u);
}

// "@K420V2_OK" produces only a "black" recolour, and the spaces after it are never shown. In the
// second burst, "x" is flushed before "red". "@K420V2_END" and its trailing spaces are dropped, so
// "y" and "z" join into one text piece, and the burst reports K420End.
TEST(ConsoleBurst, ColourWordsFlushAndRecolour) {
  Rig r;
  r.port.Feed(B("@K420V2_OK   "));
  r.session.ReceiveBurst();
  EXPECT_EQ(r.view.events, (std::vector<std::string>{"black"}));

  Rig r2;
  r2.port.Feed(B("x@K420V2_ERRORy@K420V2_END  z"));
  EXPECT_EQ(r2.session.ReceiveBurst(), BurstResult::K420End);
  EXPECT_EQ(r2.view.events, (std::vector<std::string>{"text:x", "red", "text:yz"}));
}

// The burst is "T:", two GBK characters, then 0xFF 'A', 0xB0 '*', 0xD6 0xFF, '*'. 0xFF shows as a
// blank, giving " A". The '*' after 0xB0 and the final '*' each count as an answer, so answered is
// 2.
TEST(ConsoleBurst, GbkTextAndSpecialBytes) {
  Rig r;
  Bytes in = B("T:");
  const std::string gbk = ol::Utf8ToGbk("中文");
  in.insert(in.end(), gbk.begin(), gbk.end());
  in.insert(in.end(), {0xFF, 'A', 0xB0, '*', 0xD6, 0xFF, '*'});
  r.port.Feed(in);
  r.session.ReceiveBurst();
  // 0xFF as a lead byte and as a trail byte is a blank; a '*' answers the request key
  // also as a trail byte.
  EXPECT_EQ(r.view.answered, 2);
  const std::string text = r.view.Text();
  EXPECT_EQ(text.substr(0, 2 + std::strlen("中文")), "T:中文");
  EXPECT_NE(text.find(" A"), std::string::npos);
  EXPECT_EQ(text.back(), '*');
}

// A word the session does not know stays in the text unchanged, and nothing is written to the
// port.
TEST(ConsoleBurst, UnknownWordKeepsItsBytes) {
  Rig r;
  r.port.Feed(B("a@Hello b"));
  r.session.ReceiveBurst();
  EXPECT_EQ(r.view.Text(), "a@Hello b");
  EXPECT_TRUE(r.port.Written().empty());
}

// The offer holds while the menu line ending in CRLF is the last text. Any later text clears it.
TEST(ConsoleBurst, DownloadOfferLastsWhileTheMenuLineIsLast) {
  Rig r;
  r.port.Feed(B("menu\r\n-Download Config  (3)\r\n"));
  r.session.ReceiveBurst();
  EXPECT_TRUE(r.session.downloadOffered.load());
  EXPECT_EQ(r.view.Text(), "menu\r\n-Download Config  (3)\r\n");
  r.port.Feed(B("more"));
  r.session.ReceiveBurst();
  EXPECT_FALSE(r.session.downloadOffered.load());
  // "-Download" cut short is only text.
  r.port.Feed(B("-Download"));
  r.session.ReceiveBurst();
  EXPECT_FALSE(r.session.downloadOffered.load());
}

// The frame is 17 bytes: the length, the XOR of the characters, then up to 15 characters
// zero-padded. An empty number gives all zeros.
TEST(ConsoleExchange, DialNumberFrames) {
  const auto empty = DialFrame("");
  EXPECT_EQ(Bytes(empty.begin(), empty.end()), Bytes(17, 0));
  const auto full = DialFrame("0123456789ABCDE");
  EXPECT_EQ(full[0], 15);
  uint8_t x = 0;
  for (char c : std::string("0123456789ABCDE")) x ^= static_cast<uint8_t>(c);
  EXPECT_EQ(full[1], x);
  EXPECT_EQ(0, std::memcmp(full.data() + 2, "0123456789ABCDE", 15));
  // 18 characters are cut to 15, so the length byte stays 15.
  EXPECT_EQ(DialFrame("0123456789ABCDEFGH")[0], 15);

  // After "OK", the frame for the dial number set on the session is sent. The terminal's "ERR"
  // gives the failure line and raises the failures counter to 1.
  Rig r;
  r.session.SetDialNumber("5551234");
  const auto f = DialFrame("5551234");
  r.port.Feed(B("@SetPhoneNO"));
  r.port.Expect(B("@SetPhoneNO")).Reply(B("OK")).Expect(Bytes(f.begin(), f.end())).Reply(B("ERR"));
  r.session.ReceiveBurst();
  EXPECT_TRUE(r.port.Mismatch().empty()) << r.port.Mismatch();
  EXPECT_EQ(r.view.Text(), kRule + "\r\n拨号号码:5551234\r\n设置失败!" + kRule + "\r\n");
  EXPECT_EQ(r.session.failures.load(), 1);
}

// The length goes in two bytes, low byte first, and keeps only its remainder modulo 65536. 70000 −
// 65536 = 4464 = 0x1170, so 0x70 then 0x11 precede the data, and the XOR of all data bytes ends
// the frame.
TEST(ConsoleExchange, IniOf70000BytesIsAnnouncedModulo65536) {
  TempFiles tmp;
  Bytes ini(70000);
  // Multiplying by 13 spreads the byte values, so a dropped or reordered byte changes the check
  // byte.
  for (size_t i = 0; i < ini.size(); ++i) ini[i] = static_cast<uint8_t>(i * 13);
  Rig r;
  r.view.files.push_back(tmp.Write("big.ini", ini));
  Bytes sent = {0x70, 0x11};
  sent.insert(sent.end(), ini.begin(), ini.end());
  uint8_t x = 0;
  for (uint8_t b : ini) x ^= b;
  sent.push_back(x);
  r.port.Feed(B("@DownIni"));
  r.port.Expect(B("@DownIni")).Reply(B("OK")).Expect(sent).Reply(B("END"));
  r.session.ReceiveBurst();
  EXPECT_TRUE(r.port.Mismatch().empty()) << r.port.Mismatch();
  EXPECT_EQ(r.view.asked, std::vector<std::string>{"config"});
  EXPECT_EQ(r.view.Text(), "\r\n配置信息下载成功!");
}

// With no file queued, each download asks for its file once and then stops before writing anything
// to the port.
TEST(ConsoleExchange, DownloadsEndSilentlyWithoutAFile) {
  Rig r;  // both dialogs cancelled
  r.port.Feed(B("@DownIni"));
  r.session.ReceiveBurst();
  r.port.Feed(B("@DownImg"));
  r.session.ReceiveBurst();
  EXPECT_TRUE(r.port.Written().empty());
  EXPECT_EQ(r.view.asked, (std::vector<std::string>{"config", "img"}));
  EXPECT_EQ(r.view.Text(), "");
}

// A KALV frame is 0x02, the value count in two bytes low first, the values, their XOR, then 0x03.
// For {1,2,3}: count 03 00, XOR 1^2^3 = 0. Forty values give 1+2+40+1+1 = 45 bytes.
TEST(ConsoleExchange, Kalv5Values) {
  EXPECT_EQ(KalvFrame({1, 2, 3}), (Bytes{0x02, 0x03, 0x00, 1, 2, 3, 0x00, 0x03}));
  EXPECT_EQ(KalvFrame({}), (Bytes{0x02, 0, 0, 0, 0x03}));
  const Bytes many(40, 1);
  EXPECT_EQ(KalvFrame(many).size(), 45u);  // longer tables get a longer frame, never a cut one

  TempFiles tmp;
  // The records carry the digit characters '7' and '2'. They are sent as the values 7 and 2, with
  // check byte 7^2 = 5.
  Bytes body = KalvRecordBytes("A", '7', "seven");
  const Bytes second = KalvRecordBytes("B", '2', "two");
  body.insert(body.end(), second.begin(), second.end());
  Rig r;
  r.view.files.push_back(tmp.Write("q.pct", MakePct(kKalv5Tag, body, "Q60")));
  r.port.Feed(B("@Q60SetConfig"));
  r.port.Expect(B("@Q60SetConfig")).Reply(B("OK")).Expect(Bytes{0x02, 2, 0, 7, 2, 5, 0x03}).Reply(B("END"));
  r.session.ReceiveBurst();
  EXPECT_TRUE(r.port.Mismatch().empty()) << r.port.Mismatch();
  EXPECT_EQ(r.view.Text(), "\r\nQ60 配置信息:\r\nA:seven\r\nB:two\r\n\r\nKALV5配置下载成功!");
}

// Neither listed name yields a port that answers. So after "OK" the session writes "WRONG", and
// the script expects no reply after that.
TEST(ConsoleExchange, TestComWithNoOtherPortAnswersWrong) {
  Rig r;
  r.drivers.listSerialPorts = [] { return std::vector<std::string>{"COM0", "COM2000"}; };
  r.port.Feed(B("@TESTCOM"));
  r.port.Expect(B("@TESTCOM")).Reply(B("OK")).Expect(B("WRONG"));
  r.session.ReceiveBurst();
  EXPECT_TRUE(r.port.Mismatch().empty()) << r.port.Mismatch();
  EXPECT_TRUE(r.port.ScriptDone());
}

// The driver receives the session's own port. Because HandOverEnded is called inside the driver,
// the wait ends at once and serialHandOverBack runs exactly once.
TEST(ConsoleExchange, SerialHandOverWaitsForItsEndOrTheStop) {
  Rig r;
  int backs = 0;
  ol::Port* lent = nullptr;
  r.drivers.serialHandOver = [&](ol::Port& p) {
    lent = &p;
    r.session.HandOverEnded();  // the serial page ends at once (a failed download)
    return true;
  };
  r.drivers.serialHandOverBack = [&] { ++backs; };
  r.port.Feed(B("@SetSerial"));
  r.session.ReceiveBurst();
  EXPECT_EQ(lent, &r.port);
  EXPECT_EQ(backs, 1);

  // Not available here: said plainly, nothing written.
  Rig none;
  none.port.Feed(B("@SetSerial"));
  none.session.ReceiveBurst();
  EXPECT_NE(none.view.Text().find("不可用"), std::string::npos);
  EXPECT_TRUE(none.port.Written().empty());
}

// MapKey returns the byte to send, or -1 when the key sends nothing. Shift inverts the Caps Lock
// case, so shift with caps on gives lowercase. Shift alone, a held Control, and a held Caps Lock
// all give -1.
TEST(ConsoleKeys, Mapping) {
  struct Case {
    KeyPress press;
    int byte;
  };
  auto k = [](Key key, bool shift = false, bool capsOn = false) {
    KeyPress p;
    p.key = key;
    p.shift = shift;
    p.capsOn = capsOn;
    return p;
  };
  KeyPress ctrl = k(LetterKey('C'));
  ctrl.control = true;
  KeyPress capsHeld = k(LetterKey('C'));
  capsHeld.capsHeld = true;
  const Case cases[] = {
      {k(LetterKey('A')), 'a'},
      {k(LetterKey('A'), true), 'A'},
      {k(LetterKey('A'), false, true), 'A'},
      {k(LetterKey('A'), true, true), 'a'},
      {k(static_cast<Key>('1'), true), '!'},
      {k(static_cast<Key>('2'), true), '@'},
      {k(Key::Backslash, true), '|'},
      {k(Key::Apostrophe, true), '"'},
      {k(Key::Slash), '/'},
      {k(static_cast<Key>('3')), '3'},
      {k(Key::Kp7), '7'},
      {k(Key::KpMultiply), '*'},
      {k(Key::KpDivide), '/'},
      {k(Key::Delete), 0x7F},
      {k(Key::Enter), 0x0D},
      {k(Key::Backspace), 0x08},
      {k(Key::Escape), 0x1B},
      {k(Key::Space), 0x20},
      {k(Key::Shift, true), -1},
      {ctrl, -1},
      {capsHeld, -1},
  };
  // The key's number is printed on failure, so a wrong mapping names its key.
  for (const Case& c : cases) EXPECT_EQ(MapKey(c.press), c.byte) << static_cast<int>(c.press.key);
}
