/*
 * Tests the INI profile reader and writer and the data-folder helpers against real files in a
 * temporary folder. Reads are checked for case-insensitive lookup, trimming, quotes, defaults and
 * integer parsing. Writes are checked for changing one line in place, adding keys and sections,
 * keeping the line-end style, refusing text that would break a line, and following symbolic links.
 * Two forked processes, and separately two threads, each add keys to one shared file, and the test
 * then checks that no key was lost and no temporary file was left. Another test checks that a path
 * which exists but cannot be read is left untouched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/DataDir.h"
#include "platform/IniProfile.h"
#include "platform/Settings.h"
#include "platform/temp_dir.h"

namespace ol {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Uses CRLF line ends, comment lines, a key with spaces around it and a quoted value with a
// trailing space; the write tests edit copies of this exact text, so changing it changes what they
// expect.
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
  // The last case looks up a key of [Date] under [Serial], showing that keys do not leak across
  // sections.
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
  // A file that does not exist reads as the default.
  EXPECT_EQ(GetProfileString(tmp / "missing.ini", "Serial", "Last", "d"), "d");

  EXPECT_EQ(GetProfileInt(f, "Date", "Year", -1), 2024);
  // 0x1F must read as 31, so a hex prefix is honoured.
  EXPECT_EQ(GetProfileInt(f, "Date", "Hex", -1), 31);
  EXPECT_EQ(GetProfileInt(f, "Date", "Neg", -1), -12);
  // A present value with no digits gives 0, not the default; "42abc" gives its leading digits, 42.
  EXPECT_EQ(GetProfileInt(f, "Date", "Word", -1), 0);
  EXPECT_EQ(GetProfileInt(f, "Date", "Digits", -1), 42);
  EXPECT_EQ(GetProfileInt(f, "Date", "None", 7), 7);

  // The section name matches case-insensitively; pairs come back in file order, Year first and
  // Digits fifth.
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
  // The old line "  Last = 0001234 " is 17 characters: 2 spaces, 4 for Last, 3 for " = ", 7 digits
  // and a trailing space. It becomes "Last=0001235" with its CRLF kept and the file's own key
  // spelling, not "LAST".
  want.replace(want.find("  Last = 0001234 "), 17, "Last=0001235");
  EXPECT_EQ(tmp.Read("a.ini"), want);

  // A new key goes to the end of its section, before the blank line.
  ASSERT_TRUE(WriteProfileString(f, "Serial", "Count", "3"));
  // The find lands at the CRLF ending the Prefix line; +2 steps past it, so Count=3 goes after the
  // section's last key and before the blank line.
  want.insert(want.find("\r\n\r\n; the dates") + 2, "Count=3\r\n");
  EXPECT_EQ(tmp.Read("a.ini"), want);

  // A new section is appended.
  ASSERT_TRUE(WriteProfileString(f, "Barcode", "Len", "12"));
  // A new section goes after the trailing blank line and takes the file's CRLF style.
  want += "[Barcode]\r\nLen=12\r\n";
  EXPECT_EQ(tmp.Read("a.ini"), want);
  EXPECT_EQ(GetProfileString(f, "barcode", "len"), "12");
}

TEST(IniProfile, WriteCreatesTheFileAndKeepsTheLineEndStyle) {
  TempDir tmp;
  const std::string f = tmp / "new.ini";
  // A file created from nothing gets CRLF line ends; the UTF-8 value is stored byte for byte.
  ASSERT_TRUE(WriteProfileString(f, "Card", "Name", "终端参数文件"));
  ASSERT_TRUE(WriteProfileString(f, "Card", "Size", "12"));
  EXPECT_EQ(tmp.Read("new.ini"), "[Card]\r\nName=终端参数文件\r\nSize=12\r\n");

  tmp.Write("lf.ini", "# kept\n[A]\nx=1\n[B]\ny=2");
  ASSERT_TRUE(WriteProfileString(tmp / "lf.ini", "A", "z", "3"));
  // LF stays LF, and the last line, which had no line end, gains one when the file is rewritten.
  EXPECT_EQ(tmp.Read("lf.ini"), "# kept\n[A]\nx=1\nz=3\n[B]\ny=2\n");

  // Lines a value cannot hold are refused and change nothing.
  EXPECT_FALSE(WriteProfileString(f, "Card", "Name", "two\nlines"));
  // A key containing '=' is refused, and so is an empty section name on the next line.
  EXPECT_FALSE(WriteProfileString(f, "Card", "a=b", "1"));
  EXPECT_FALSE(WriteProfileString(f, "", "k", "1"));
  EXPECT_EQ(GetProfileString(f, "Card", "Name"), "终端参数文件");

  // A folder that does not exist: failure, no file.
  EXPECT_FALSE(WriteProfileString(tmp / "no/such/dir.ini", "A", "b", "c"));
}

// Runs fn in a child process and returns its exit code (-1 when it did not end within
// the deadline; it is killed then).
int InChild(const std::function<int()>& fn, int deadlineMs = 60000) {
  // The child ends with _exit and fn's return value, so it runs no exit handlers or test teardown
  // of its own.
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  for (int waited = 0; waited < deadlineMs; waited += 5) {
    int status = 0;
    // Polled every 5 ms; a child killed by a signal reports 128 plus the signal number, which can
    // never be mistaken for 0.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The blocking waitpid after the kill reaps the child so that no zombie is left.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Writes `count` new keys "<prefix>NNNN" into [Keys]; returns how many writes failed.
int WriteKeys(const std::string& file, const std::string& prefix, int count) {
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    char key[32];
    // For example, prefix "a" and i = 7 give "a0007", so each writer's keys are distinct and
    // recognisable by their first letter.
    std::snprintf(key, sizeof key, "%s%04d", prefix.c_str(), i);
    if (!WriteProfileString(file, "Keys", key, std::to_string(i))) ++failed;
  }
  return failed;
}

// Every key of both writers must be there: a writer that read the file before the other
// one's rename and wrote afterwards would drop the other's newest key.
void ExpectAllKeys(const std::string& file, const std::vector<std::string>& prefixes, int count) {
  const auto keys = GetProfileSection(file, "Keys");
  EXPECT_EQ(keys.size(), prefixes.size() * static_cast<size_t>(count));
  for (const auto& prefix : prefixes) {
    int found = 0;
    for (const auto& [k, v] : keys)
      if (k.rfind(prefix, 0) == 0) ++found;
    EXPECT_EQ(found, count) << prefix;
  }
  // The [Keep] key written before the writers started must also survive all their rewrites.
  EXPECT_EQ(GetProfileString(file, "Keep", "Me"), "yes");
}

TEST(IniProfile, TwoProcessesWritingAThousandKeysEachLoseNone) {
  TempDir tmp;
  tmp.Write("shared.ini", "[Keep]\r\nMe=yes\r\n");
  const std::string f = tmp / "shared.ini";
  constexpr int kCount = 1000;
  // Each writer reports its count of failed writes as its exit status, so 0 means every write
  // succeeded.
  const pid_t a = fork();
  if (a == 0) _exit(WriteKeys(f, "a", kCount));
  const pid_t b = fork();
  if (b == 0) _exit(WriteKeys(f, "b", kCount));
  for (pid_t pid : {a, b}) {
    int status = -1;
    bool ended = false;
    // Waits up to 120000 ms in 10 ms steps; a writer still running then is killed and reaped
    // before the assert.
    for (int waited = 0; waited < 120000 && !ended; waited += 10) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "a writer did not finish within two minutes";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed writes: " << WEXITSTATUS(status);
  }
  ExpectAllKeys(f, {"a", "b"}, kCount);
  // No temporary file is left behind.
  size_t entries = 0;
  // Exactly one entry means only shared.ini is left in the folder.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp / "")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(IniProfile, TwoThreadsOfOneProcessLoseNoKeys) {
  TempDir tmp;
  // This file uses LF line ends, unlike the process test, so both styles go through concurrent
  // rewrites.
  tmp.Write("shared.ini", "[Keep]\nMe=yes\n");
  const std::string f = tmp / "shared.ini";
  constexpr int kCount = 300;
  int failedA = -1, failedB = -1;
  std::thread ta([&] { failedA = WriteKeys(f, "a", kCount); });
  std::thread tb([&] { failedB = WriteKeys(f, "b", kCount); });
  ta.join();
  tb.join();
  EXPECT_EQ(failedA, 0);
  EXPECT_EQ(failedB, 0);
  ExpectAllKeys(f, {"a", "b"}, kCount);
}

TEST(IniProfile, AFileThatExistsButCannotBeReadIsNeverOverwritten) {
  TempDir tmp;
  // The child may drop to a user without rights, and that user must still be able to search this
  // folder.
  chmod((tmp / "").c_str(), 0755);  // an unprivileged writer must reach the folders below
  const std::string original = "[Download]\r\nInstallPath=/opt/pay\r\n";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // makes the unreadable thing at the path
    bool unprivileged;                              // the write runs as a user without rights
  };
  const Case cases[] = {
      {"no read permission",
       [&](const std::string& p) {
         std::ofstream(p, std::ios::binary) << original;
         // Mode 0200 lets the owner write but not read, so a writer that overwrote without reading
         // first would pass unnoticed.
         chmod(p.c_str(), 0200);  // the owner may write but not read
       },
       true},
      {"larger than an INI may be",
       [&](const std::string& p) {
         std::ofstream(p, std::ios::binary) << original;
         // Extends the file to one byte over kMaxProfileBytes.
         ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(kMaxProfileBytes) + 1), 0);
       },
       false},
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, false},
      {"a folder", [](const std::string& p) { ASSERT_TRUE(MakeDirs(p)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = tmp / c.name;
    ASSERT_TRUE(MakeDirs(folder));
    chmod(folder.c_str(), 0777);  // whoever writes may create and rename files here
    const std::string f = folder + "/orchardline.ini";
    c.make(f);
    struct stat before {};
    ASSERT_EQ(lstat(f.c_str(), &before), 0);
    // Only root needs to drop rights; a normal test user already cannot read a 0200 file it owns.
    const bool dropRights = c.unprivileged && geteuid() == 0;
    const int rc = InChild([&] {
      if (dropRights && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
      // If the file is still readable, the case would test nothing, so the child reports a setup
      // failure instead.
      if (c.unprivileged && access(f.c_str(), R_OK) == 0) return 4;  // the case would test nothing
      const Result r = UpdateProfileString(f, "Download", "Other", "x");
      if (r.ok()) return 1;
      // The child returns 0 only when the update failed and its detail text contains the path.
      return r.detail.find(f) == std::string::npos ? 2 : 0;  // the message names the file
    });
    EXPECT_EQ(rc, 0) << "1: written over, 2: the message does not name the file, 3/4: setup";
    struct stat after {};
    ASSERT_EQ(lstat(f.c_str(), &after), 0);
    // An unchanged inode shows that no new file was renamed over the path.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(after.st_size, before.st_size);
    // Reads give the defaults; nothing else appeared in the folder.
    const bool readable = c.unprivileged && geteuid() == 0;  // root reads it all the same
    EXPECT_EQ(GetProfileString(f, "Download", "InstallPath", "none"), readable ? "/opt/pay" : "none");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
    // One entry means the refused write left no temporary file in the folder.
    EXPECT_EQ(entries, 1u);
  }
}

TEST(IniProfile, ALinkedFileStaysALinkAndKeepsItsMode) {
  TempDir tmp;
  tmp.Mkdir("real");
  tmp.Mkdir("home");
  tmp.Write("real/settings.ini", "[A]\nx=1\n");
  chmod((tmp / "real/settings.ini").c_str(), 0640);
  // The relative target resolves from the link's own folder, home, so the writer must follow it
  // there.
  ASSERT_TRUE(tmp.Link("../real/settings.ini", "home/orchardline.ini"));  // relative, as people make them
  const std::string link = tmp / "home/orchardline.ini";
  ASSERT_TRUE(WriteProfileString(link, "A", "y", "2"));
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(tmp.Read("real/settings.ini"), "[A]\nx=1\ny=2\n");
  ASSERT_EQ(stat((tmp / "real/settings.ini").c_str(), &st), 0);
  // The target keeps its 0640 mode after the rewrite.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A link to a file not made yet: the file is made where the link points.
  ASSERT_TRUE(tmp.Link(tmp / "real/later.ini", "home/later.ini"));
  ASSERT_TRUE(WriteProfileString(tmp / "home/later.ini", "B", "z", "3"));
  ASSERT_EQ(lstat((tmp / "home/later.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(tmp.Read("real/later.ini"), "[B]\r\nz=3\r\n");

  // A loop of links is refused with a reason.
  ASSERT_TRUE(tmp.Link(tmp / "home/loop2.ini", "home/loop1.ini"));
  ASSERT_TRUE(tmp.Link(tmp / "home/loop1.ini", "home/loop2.ini"));
  const Result r = UpdateProfileString(tmp / "home/loop1.ini", "A", "b", "c");
  EXPECT_FALSE(r.ok());
  // The failure detail must name the path that was given.
  EXPECT_NE(r.detail.find("loop1.ini"), std::string::npos) << r.detail;
}

// ResetAppDirectoryCache is called before each check so that the next AppDirectory call uses the
// environment as it is then set.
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
    // An empty ORCHARDLINE_HOME falls back to the folder of the running program.
    ScopedEnv env("ORCHARDLINE_HOME", "");
    ResetAppDirectoryCache();
    // The test program's own folder (the build folder) is writable.
    char exe[4096] = {};
    // readlink writes no terminating NUL; the buffer is zero-filled and one byte short, so exe
    // ends up terminated.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string dir = exe;
    // Keeps the trailing '/', matching AppDirectory's form.
    dir = dir.substr(0, dir.rfind('/') + 1);
    EXPECT_EQ(AppDirectory(), dir);
  }
  // Reset again after ScopedEnv restored the variable, so later tests do not see this test's
  // folder.
  ResetAppDirectoryCache();
  EXPECT_TRUE(MakeDirs(tmp / "a/b/c"));
  // A trailing slash on an existing tree still succeeds; next, a path through a plain file fails.
  EXPECT_TRUE(MakeDirs(tmp / "a/b/c/"));
  tmp.Write("file", "x");
  EXPECT_FALSE(MakeDirs(tmp / "file/sub"));
}

}  // namespace
}  // namespace ol
