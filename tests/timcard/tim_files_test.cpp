// TIM card files: the default "TimCard.ini", the table, the hexadecimal rules, text
// conversion and folder import.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/DataDir.h"
#include "platform/Gbk.h"
#include "platform/temp_dir.h"
#include "timcard/TimFiles.h"

namespace ol::tim {
namespace {

using Bytes = std::vector<uint8_t>;
using test::TempDir;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(TimFiles, DefaultIniIsTheShippedGbkText) {
  const char* names[] = {"终端参数文件",     "PSAM卡参数文件",   "菜单参数文件",
                         "功能提示信息文件", "操作提示信息文件", "首页信息文件",
                         "打印模板记录文件", "错误提示信息文件"};
  // The expected table is built in UTF-8 and then converted, so the shipped bytes are compared
  // whole. A blank line follows each FID/NAME pair, and one more CRLF ends the text.
  std::string utf8 = "[FIDTONAME]\r\nNum = 8\r\n\r\n";
  const char* fids[] = {"EF16", "EF17", "EF18", "EF19", "EF1A", "EF1B", "EF1C", "EF1D"};
  for (int i = 0; i < 8; ++i)
    utf8 += "FID-" + std::to_string(i + 1) + "=" + fids[i] + "\r\nNAME-" + std::to_string(i + 1) + "=" +
            names[i] + "\r\n\r\n";
  utf8 += "\r\n";
  bool ok = false;
  const std::string gbk = Utf8ToGbk(utf8, &ok);
  ASSERT_TRUE(ok);
  const Bytes& d = DefaultIniBytes();
  // 324 is the same size the CLI and page tests expect of the file written on first use.
  EXPECT_EQ(d.size(), 324u);
  EXPECT_EQ(Str(d), gbk);
  // "终端参数文件" in GBK, right after "NAME-1=".
  const Bytes terminalParams = {0xD6, 0xD5, 0xB6, 0xCB, 0xB2, 0xCE, 0xCA, 0xFD, 0xCE, 0xC4, 0xBC, 0xFE};
  EXPECT_NE(Str(d).find("NAME-1=" + Str(terminalParams) + "\r\n"), std::string::npos);
}

TEST(TimFiles, MissingOrEmptyIniGetsTheDefaultAndAnyOtherIsKept) {
  TempDir tmp;
  const std::string ini = tmp / "TIMCard/TimCard.ini";
  ASSERT_TRUE(EnsureIni(ini).ok());  // folder and file created
  EXPECT_EQ(tmp.Read("TIMCard/TimCard.ini"), Str(DefaultIniBytes()));
  // An empty file counts as missing and is overwritten with the default.
  tmp.Write("TIMCard/TimCard.ini", "");
  ASSERT_TRUE(EnsureIni(ini).ok());
  EXPECT_EQ(tmp.Read("TIMCard/TimCard.ini"), Str(DefaultIniBytes()));
  // Any non-empty content is kept byte for byte, even a table far shorter than the default.
  tmp.Write("TIMCard/TimCard.ini", "[FIDTONAME]\r\nNum=1\r\nFID-1=3F00\r\n");
  ASSERT_TRUE(EnsureIni(ini).ok());
  EXPECT_EQ(tmp.Read("TIMCard/TimCard.ini"), "[FIDTONAME]\r\nNum=1\r\nFID-1=3F00\r\n");
  // A folder that cannot be made: a file stands where it would go.
  tmp.Write("blocked", "x");
  EXPECT_FALSE(EnsureIni(tmp / "blocked/TimCard.ini").ok());
}

TEST(TimFiles, TableFromIni) {
  TempDir tmp;
  const std::string ini = tmp / "TimCard.ini";
  ASSERT_TRUE(EnsureIni(ini).ok());
  auto rows = LoadTable(ini);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].fid, "EF16");
  EXPECT_EQ(rows[0].name, "终端参数文件");
  EXPECT_EQ(rows[7].fid, "EF1D");
  EXPECT_EQ(rows[7].name, "错误提示信息文件");
  EXPECT_TRUE(rows[3].path.empty());

  // Num asks for 40 rows, but only 32 are loaded. NAME-1 is absent, so row 0's name is empty, and
  // the 100-character NAME-2 is cut to kMaxKeyText.
  std::string many = "[FIDTONAME]\r\nNum=40\r\n";
  for (int i = 1; i <= 40; ++i) many += "FID-" + std::to_string(i) + "=" + std::to_string(1000 + i) + "\r\n";
  many += "NAME-2=" + std::string(100, 'n') + "\r\n";
  tmp.Write("TimCard.ini", many);
  rows = LoadTable(ini);
  ASSERT_EQ(rows.size(), 32u);
  EXPECT_EQ(rows[31].fid, "1032");
  EXPECT_EQ(rows[1].name.size(), kMaxKeyText);
  EXPECT_TRUE(rows[0].name.empty());

  tmp.Write("TimCard.ini", "[FIDTONAME]\r\nFID-1=EF16\r\n");
  EXPECT_TRUE(LoadTable(ini).empty());  // no "Num": no rows
  tmp.Write("TimCard.ini", "[FIDTONAME]\r\nNum=-3\r\n");
  // A negative Num also loads nothing.
  EXPECT_TRUE(LoadTable(ini).empty());
}

// Each character is one half-byte, and anything that is not a hex digit counts as 0, so n
// characters give (n + 1) / 2 bytes. For example "GZ9" reads as 0, 0, 9 and gives 00 90, and an
// odd count leaves the last low half as 0.
TEST(TimFiles, HexadecimalRules) {
  struct Case {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"EF16", {0xEF, 0x16}},
      {"ef16", {0xEF, 0x16}},
      {"EF 16", {0xEF, 0x01, 0x60}},  // the blank is a 0 half-byte, the odd one a high half
      {"EF1", {0xEF, 0x10}},
      {"", {}},
      {"\r\n", {0x00}},
      {"GZ9", {0x00, 0x90}},
      {"0123456789abcdefABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
  };
  for (const auto& c : cases) EXPECT_EQ(HexTextToBytes(c.text), c.bytes) << c.text;
  const Bytes b = {0xEF, 0x16, 0x0A, 0x00};
  EXPECT_EQ(BytesToHex(b.data(), b.size()), "EF160A00");
  EXPECT_EQ(FidBytes("EF16"), (std::array<uint8_t, 2>{0xEF, 0x16}));
  // FidBytes gives two bytes and fills the missing half-bytes with 0, so "E" gives E0 00.
  EXPECT_EQ(FidBytes("E"), (std::array<uint8_t, 2>{0xE0, 0x00}));
}

// An all-hex FID keeps its letter case. Other characters are read as 0 half-bytes: "EF/1" gives
// EF01 and "../../x" gives 0000, so no separator or parent step reaches the name. The folder's
// trailing slash is optional.
TEST(TimFiles, DataFileNamesStayInTheFolder) {
  EXPECT_EQ(DataFilePath("/d/TIMCard/", "EF16"), "/d/TIMCard/EF16.bin");
  EXPECT_EQ(DataFilePath("/d/TIMCard", "ef1a"), "/d/TIMCard/ef1a.bin");
  EXPECT_EQ(DataFilePath("/d/TIMCard/", "../../x"), "/d/TIMCard/0000.bin");
  EXPECT_EQ(DataFilePath("/d/TIMCard/", "EF/1"), "/d/TIMCard/EF01.bin");
  // Only the final extension of the last component counts, in any letter case.
  EXPECT_TRUE(IsHexTextFile("/a/b.txt"));
  EXPECT_TRUE(IsHexTextFile("/a/b.TxT"));
  EXPECT_FALSE(IsHexTextFile("/a/b.txt.bin"));
  EXPECT_FALSE(IsHexTextFile("/a.txt/b"));
  EXPECT_FALSE(IsHexTextFile("/a/txt"));
}

// HexTextToBytes rounds up, but conversion writes the character count / 2, rounded down. "EF 16"
// has 5 characters, so the trailing 6 is dropped and EF 01 is left.
TEST(TimFiles, TextConversionWritesHalfTheCharacterCount) {
  TempDir tmp;
  struct Case {
    const char* text;
    Bytes written;
  } cases[] = {
      {"EF 16", {0xEF, 0x01}},                     // 5 characters: 2 bytes
      {"EF16\r\nA5", {0xEF, 0x16, 0x00, 0xA5}},     // CR LF give two 0 half-bytes
      {"3F00\r\n", {0x3F, 0x00, 0x00}},
      {"", {}},
  };
  for (const auto& c : cases) {
    tmp.Write("in.txt", c.text);
    ASSERT_TRUE(ConvertHexTextFile(tmp / "in.txt", tmp / "EF16.bin").ok()) << c.text;
    EXPECT_EQ(tmp.Read("EF16.bin"), Str(c.written)) << c.text;
  }
  EXPECT_FALSE(ConvertHexTextFile(tmp / "missing.txt", tmp / "x.bin").ok());
  EXPECT_FALSE(ConvertHexTextFile(tmp / "in.txt", tmp / "no/such/folder/x.bin").ok());
}

// Only a regular file named <FID>.bin counts. EF17 has just a .txt, EF19.bin is a folder, and the
// empty-FID row gets an empty path. There is one entry per row, in row order.
TEST(TimFiles, FolderImportFindsTheBinFilesThatExist) {
  TempDir tmp;
  tmp.Write("EF16.bin", "a");
  tmp.Write("EF18.bin", "b");
  tmp.Write("EF17.txt", "c");
  tmp.Mkdir("EF19.bin");  // a folder is not a data file
  std::vector<TimRow> rows = {{"EF16", "", ""}, {"EF17", "", ""}, {"EF18", "", ""}, {"EF19", "", ""}, {"", "", ""}};
  const auto paths = ImportFolder(rows, tmp / "");
  ASSERT_EQ(paths.size(), rows.size());
  EXPECT_EQ(paths[0], tmp / "EF16.bin");
  EXPECT_EQ(paths[1], "");
  EXPECT_EQ(paths[2], tmp / "EF18.bin");
  EXPECT_EQ(paths[3], "");
  EXPECT_EQ(paths[4], "");
  // tmp.dir() ends in a slash, so this compares the folder given with and without it.
  EXPECT_EQ(ImportFolder(rows, tmp / "")[0], ImportFolder(rows, tmp.dir().substr(0, tmp.dir().size() - 1))[0]);
}

TEST(TimFiles, FolderIsUnderTheDataFolder) {
  TempDir tmp;
  // AppDirectory is cached, so the cache is reset after setting the variable and again after
  // removing it. This leaves later tests with the default folder.
  setenv("ORCHARDLINE_HOME", tmp.dir().c_str(), 1);
  ResetAppDirectoryCache();
  EXPECT_EQ(TimFolder(), AppDirectory() + "TIMCard/");
  EXPECT_EQ(IniPath(), AppDirectory() + "TIMCard/TimCard.ini");
  unsetenv("ORCHARDLINE_HOME");
  ResetAppDirectoryCache();
}

}  // namespace
}  // namespace ol::tim
