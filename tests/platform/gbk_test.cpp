/*
 * Tests the conversions between UTF-8 and GBK: each valid pair must convert both ways and report
 * success through the ok flag, while cut or invalid input in either direction must still return a
 * string, with '?' in place of each bad sequence, and must clear the flag.
 */
#include <gtest/gtest.h>

#include "platform/Gbk.h"

namespace ol {
namespace {

// Shared by both tests; its first 11 bytes serve as input cut off after a lead byte.
const std::string kGbk = "\xD6\xD5\xB6\xCB\xB2\xCE\xCA\xFD\xCE\xC4\xBC\xFE";

TEST(Gbk, ConvertsBothWays) {
  const struct {
    std::string utf8;
    std::string gbk;
  } cases[] = {{"终端参数文件", kGbk},
               {"下载成功!\r\n", "\xCF\xC2\xD4\xD8\xB3\xC9\xB9\xA6!\r\n"},
               {"COM7 ok", "COM7 ok"},
               {"", ""}};
  for (const auto& c : cases) {
    bool ok = false;
    EXPECT_EQ(Utf8ToGbk(c.utf8, &ok), c.gbk) << c.utf8;
    EXPECT_TRUE(ok);
    EXPECT_EQ(GbkToUtf8(c.gbk, &ok), c.utf8) << c.utf8;
    EXPECT_TRUE(ok);
  }
}

TEST(Gbk, BadAndCutInputIsReportedNotFatal) {
  const struct {
    const char* what;
    std::string in;
    bool fromGbk;
    std::string out;
  } cases[] = {
      {"GBK cut after a lead byte", kGbk.substr(0, 11), true, "终端参数文?"},
      {"GBK invalid pair", std::string("A\x81\x20" "B", 4), true, "A? B"},
      {"GBK lone 0xFF", std::string("\xFF" "x"), true, "?x"},
      {"UTF-8 cut", std::string("终端").substr(0, 5), false, "\xD6\xD5?"},
      {"UTF-8 invalid byte", std::string("a\xC0z"), false, "a?z"},
      {"UTF-8 without a GBK form", "a😀b", false, "a?b"},
  };
  for (const auto& c : cases) {
    // Starts true so each case proves that the call itself clears it.
    bool ok = true;
    const std::string got = c.fromGbk ? GbkToUtf8(c.in, &ok) : Utf8ToGbk(c.in, &ok);
    EXPECT_EQ(got, c.out) << c.what;
    EXPECT_FALSE(ok) << c.what;
  }
  // Without the ok pointer as well.
  EXPECT_EQ(GbkToUtf8(std::string(1, '\x81')), "?");
}

}  // namespace
}  // namespace ol
