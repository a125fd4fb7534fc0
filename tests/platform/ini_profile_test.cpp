#include <gtest/gtest.h>

#include "platform/DataDir.h"
#include "platform/IniProfile.h"
#include "platform/Settings.h"
#include "platform/temp_dir.h"

namespace ol {
namespace {

using test::ScopedEnv;
using test::TempDir;

const char kFile[] =
    "; SerialDwn settings\r\n"
    "[Serial]\r\n"
    "  Last = 0001234 \r\n"
    "Prefix=\"AB \"\r\n"
    "\r\n"
    "; the dates\r\n"
    "[Date]\r\n"
    "Year=2024\r\n"
    "Hex=0x1F\r\n"
    "Neg=-12\r\n"
    "Word=abc\r\n"
    "Digits=42abc\r\n"
    "\r\n";

TEST(IniProfile, ReadsCaseInsensitivelyWithDefaults) {
  TempDir tmp;
  tmp.Write("a.ini", kFile);
  const std::string f = tmp / "a.ini";
  const struct {
    const char* section;
    const char* key;
    const char* want;
  } cases[] = {{"Serial", "Last", "0001234"},  {"SERIAL", "last", "0001234"},
               {"serial", "PREFIX", "AB "},    {"date", "year", "2024"},
               {"Date", "Missing", "dflt"},    {"Nosuch", "Last", "dflt"},
               {"Serial", "Year", "dflt"}};
  for (const auto& c : cases)
    EXPECT_EQ(GetProfileString(f, c.section, c.key, "dflt"), c.want) << c.section << "/" << c.key;
  EXPECT_EQ(GetProfileString(tmp / "missing.ini", "Serial", "Last", "d"), "d");

  EXPECT_EQ(GetProfileInt(f, "Date", "Year", -1), 2024);
  EXPECT_EQ(GetProfileInt(f, "Date", "Hex", -1), 31);
  EXPECT_EQ(GetProfileInt(f, "Date", "Neg", -1), -12);
  EXPECT_EQ(GetProfileInt(f, "Date", "Word", -1), 0);
  EXPECT_EQ(GetProfileInt(f, "Date", "Digits", -1), 42);
  EXPECT_EQ(GetProfileInt(f, "Date", "None", 7), 7);

  const auto section = GetProfileSection(f, "DATE");
  ASSERT_EQ(section.size(), 5u);
  EXPECT_EQ(section[0], (std::pair<std::string, std::string>{"Year", "2024"}));
  EXPECT_EQ(section[4].first, "Digits");
}

TEST(IniProfile, WriteChangesOneKeyAndKeepsEveryOtherLine) {
  TempDir tmp;
  tmp.Write("a.ini", kFile);
  const std::string f = tmp / "a.ini";
  ASSERT_TRUE(WriteProfileString(f, "serial", "LAST", "0001235"));
  std::string want = kFile;
  want.replace(want.find("  Last = 0001234 "), 17, "Last=0001235");
  EXPECT_EQ(tmp.Read("a.ini"), want);

  // A new key goes to the end of its section, before the blank line.
  ASSERT_TRUE(WriteProfileString(f, "Serial", "Count", "3"));
  want.insert(want.find("\r\n\r\n; the dates") + 2, "Count=3\r\n");
  EXPECT_EQ(tmp.Read("a.ini"), want);

  // A new section is appended.
  ASSERT_TRUE(WriteProfileString(f, "Barcode", "Len", "12"));
  want += "[Barcode]\r\nLen=12\r\n";
  EXPECT_EQ(tmp.Read("a.ini"), want);
  EXPECT_EQ(GetProfileString(f, "barcode", "len"), "12");
}

TEST(IniProfile, WriteCreatesTheFileAndKeepsTheLineEndStyle) {
  TempDir tmp;
  const std::string f = tmp / "new.ini";
  ASSERT_TRUE(WriteProfileString(f, "Card", "Name", "终端参数文件"));
  ASSERT_TRUE(WriteProfileString(f, "Card", "Size", "12"));
  EXPECT_EQ(tmp.Read("new.ini"), "[Card]\r\nName=终端参数文件\r\nSize=12\r\n");

  tmp.Write("lf.ini", "# kept\n[A]\nx=1\n[B]\ny=2");
  ASSERT_TRUE(WriteProfileString(tmp / "lf.ini", "A", "z", "3"));
  EXPECT_EQ(tmp.Read("lf.ini"), "# kept\n[A]\nx=1\nz=3\n[B]\ny=2\n");

  // Lines a value cannot hold are refused and change nothing.
  EXPECT_FALSE(WriteProfileString(f, "Card", "Name", "two\nlines"));
  EXPECT_FALSE(WriteProfileString(f, "Card", "a=b", "1"));
  EXPECT_FALSE(WriteProfileString(f, "", "k", "1"));
  EXPECT_EQ(GetProfileString(f, "Card", "Name"), "终端参数文件");

  // A folder that does not exist: failure, no file.
  EXPECT_FALSE(WriteProfileString(tmp / "no/such/dir.ini", "A", "b", "c"));
}

TEST(DataDir, HomeVariableSettingsFileAndProgramFolder) {
  TempDir tmp;
  {
    ScopedEnv env("ORCHARDLINE_HOME", tmp / "home");
    ResetAppDirectoryCache();
    EXPECT_EQ(AppDirectory(), tmp / "home/");
    EXPECT_EQ(PortsDirectory(), tmp / "home/ports/");
    EXPECT_EQ(HistoryDirectory(), tmp / "home/History/");
    EXPECT_EQ(SettingsPath(), tmp / "home/orchardline.ini");
    ASSERT_TRUE(WriteSetting("Download", "InstallPath", "/opt/pay"));
    EXPECT_EQ(ReadSetting("download", "installpath"), "/opt/pay");
    EXPECT_EQ(ReadSetting("Download", "Other", "none"), "none");
  }
  {
    ScopedEnv env("ORCHARDLINE_HOME", "");
    ResetAppDirectoryCache();
    // The test program's own folder (the build folder) is writable.
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string dir = exe;
    dir = dir.substr(0, dir.rfind('/') + 1);
    EXPECT_EQ(AppDirectory(), dir);
  }
  ResetAppDirectoryCache();
  EXPECT_TRUE(MakeDirs(tmp / "a/b/c"));
  EXPECT_TRUE(MakeDirs(tmp / "a/b/c/"));
  tmp.Write("file", "x");
  EXPECT_FALSE(MakeDirs(tmp / "file/sub"));
}

}  // namespace
}  // namespace ol
