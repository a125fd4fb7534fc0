#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>

#include <memory>

#include "platform/PortTable.h"
#include "platform/pty_helper.h"
#include "platform/temp_dir.h"

namespace ol {
namespace {

using test::PtyPair;
using test::TempDir;

TEST(PortTable, DefaultNumbering) {
  const struct {
    const char* node;
    int com;
  } cases[] = {
      {"ttyS0", 1},     {"ttyS3", 4},      {"ttyS99", 100}, {"ttyUSB0", 101}, {"ttyUSB12", 113},
      {"ttyUSB99", 200}, {"ttyACM0", 201}, {"ttyACM99", 300}, {"ttyUSB100", 0}, {"ttyS01", 0},
      {"ttyS", 0},      {"ttyUSBx", 0},    {"tty5", 0},      {"ttyAMA0", 0},   {"ttyACM-1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultComNumber(c.node), c.com) << c.node;
}

TEST(PortTable, PortNumberFromName) {
  const struct {
    const char* name;
    int number;
  } cases[] = {{"COM3", 3},   {"COM10", 10}, {"\\\\.\\COM12", 12}, {"COM1024", 1024},
               {"COM", 0},    {"COMx", 0},   {"COM7abc", 7},       {"", 0},
               // Too large to fit: saturates (out of range), never wraps into a valid port.
               {"COM4294967297", INT_MAX}, {"COM-4294967295", INT_MIN}};
  for (const auto& c : cases) EXPECT_EQ(PortNumberFromName(c.name), c.number) << c.name;
}

// A folder tree standing in for /dev, /sys/class/tty, the ports folder and the settings
// file. Device nodes are links to pty slaves (real character devices, each distinct).
class PortTableTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Mkdir("dev");
    tmp_.Mkdir("sys");
    tmp_.Mkdir("ports");
    roots_.devDir = tmp_ / "dev";
    roots_.sysClassTty = tmp_ / "sys";
    roots_.portsDir = tmp_ / "ports";
    roots_.settingsFile = tmp_ / "orchardline.ini";
  }
  // A new pty; returns its slave path.
  std::string Pty() {
    ptys_.push_back(std::make_unique<PtyPair>());
    return ptys_.back()->slave();
  }
  void Node(const std::string& name) { ASSERT_TRUE(tmp_.Link(Pty(), "dev/" + name)); }
  std::vector<std::pair<int, std::string>> Table() const {
    std::vector<std::pair<int, std::string>> t;
    for (const auto& p : EnumeratePortsIn(roots_)) {
      EXPECT_EQ(p.name, "COM" + std::to_string(p.number));
      t.emplace_back(p.number, p.device);
    }
    return t;
  }

  TempDir tmp_;
  PortTableRoots roots_;
  std::vector<std::unique_ptr<PtyPair>> ptys_;
};

TEST_F(PortTableTree, NumbersKernelDevicesAndKeepsOnlyPresentUarts) {
  for (const char* n : {"ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyUSB12", "ttyUSB0", "ttyACM0",
                        "ttyUSB100", "tty5", "console"})
    Node(n);
  tmp_.Write("dev/ttyUSB1", "not a device");
  // ttyS0: a UART with hardware; ttyS1: an empty 8250 slot; ttyS2: a driver without a
  // "type" attribute but bound; ttyS3: nothing known.
  tmp_.Mkdir("sys/ttyS0");
  tmp_.Write("sys/ttyS0/type", "4\n");
  tmp_.Mkdir("sys/ttyS1");
  tmp_.Write("sys/ttyS1/type", "0\n");
  tmp_.Mkdir("sys/ttyS2/device");
  ASSERT_TRUE(tmp_.Link("../../../somewhere/driver", "sys/ttyS2/device/driver"));

  const std::string dev = tmp_ / "dev/";
  const std::vector<std::pair<int, std::string>> want = {
      {1, dev + "ttyS0"}, {3, dev + "ttyS2"}, {101, dev + "ttyUSB0"}, {113, dev + "ttyUSB12"},
      {201, dev + "ttyACM0"}};
  EXPECT_EQ(Table(), want);
}

TEST_F(PortTableTree, PortsFolderLinksAppearAsTheirNumber) {
  const std::string a = Pty(), b = Pty();
  ASSERT_TRUE(tmp_.Link(a, "ports/COM7"));
  ASSERT_TRUE(tmp_.Link(b, "ports/COM1024"));
  ASSERT_TRUE(tmp_.Link("/nonexistent/pts/99", "ports/COM9"));  // dangling: gone
  ASSERT_TRUE(tmp_.Link(a, "ports/COM0"));
  ASSERT_TRUE(tmp_.Link(a, "ports/COM1025"));
  ASSERT_TRUE(tmp_.Link(a, "ports/COM07"));
  ASSERT_TRUE(tmp_.Link(a, "ports/COMx"));
  tmp_.Write("ports/COM8", "a plain file");
  const std::vector<std::pair<int, std::string>> want = {{7, a}, {1024, b}};
  EXPECT_EQ(Table(), want);
}

TEST_F(PortTableTree, SettingsOverrideFolderAndDefaultAndEachDeviceIsListedOnce) {
  Node("ttyUSB0");
  Node("ttyACM0");
  const std::string acm = tmp_ / "dev/ttyACM0";
  const std::string linked = Pty(), overridden = Pty(), other = Pty();
  ASSERT_TRUE(tmp_.Link(linked, "ports/COM7"));
  ASSERT_TRUE(tmp_.Link(linked, "ports/COM8"));
  tmp_.Write("orchardline.ini",
             "; operator's port numbers\r\n"
             "[ports]\r\n"
             "com7=" + other + "\r\n"          // replaces the folder's COM7
             "COM5=" + acm + "\r\n"            // ttyACM0 moves from COM201 to COM5
             "COM101=/nonexistent/ttyUSB9\r\n" // missing: COM101 stays ttyUSB0
             "COM3=relative/path\r\n"
             "COM2000=" + overridden + "\r\n"
             "Baud=115200\r\n");
  const std::string dev = tmp_ / "dev/";
  const std::vector<std::pair<int, std::string>> want = {
      {5, acm}, {7, other}, {8, linked}, {101, dev + "ttyUSB0"}};
  EXPECT_EQ(Table(), want);
}

TEST_F(PortTableTree, ResolvesComNamesWindowsPathsAndAbsolutePaths) {
  const std::string a = Pty();
  ASSERT_TRUE(tmp_.Link(a, "ports/COM7"));
  const struct {
    const char* in;
    std::string out;
  } cases[] = {{"COM7", a},      {"\\\\.\\COM7", a}, {"com7", a},          {"COM8", ""},
               {"COM0", ""},     {"COMx", ""},       {"", ""},             {"ttyS0", ""},
               {"/dev/ttyUSB3", "/dev/ttyUSB3"}};
  for (const auto& c : cases) EXPECT_EQ(ResolvePortIn(c.in, roots_), c.out) << c.in;
}

// A simulator killed without cleaning up leaves its COMn link behind; the next device
// may get the same pseudo-terminal under another number. The newer link owns the device:
// it is listed and opens, the stale one is listed nowhere and refuses with its reason.
TEST_F(PortTableTree, StaleLinkBesideANewerLinkToTheSameDevice) {
  const std::string pty = Pty();
  ASSERT_TRUE(tmp_.Link(pty, "ports/COM9"));
  ASSERT_TRUE(tmp_.Link(pty, "ports/COM10"));
  auto age = [&](const char* link, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tmp_ / link).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const struct {
    int older, newer;
  } orders[] = {{9, 10}, {10, 9}};  // the age decides, not the number
  for (const auto& o : orders) {
    SCOPED_TRACE("COM" + std::to_string(o.newer) + " is newer");
    age(("ports/COM" + std::to_string(o.older)).c_str(), 1000000000);
    age(("ports/COM" + std::to_string(o.newer)).c_str(), 1000000100);
    const std::vector<std::pair<int, std::string>> want = {{o.newer, pty}};
    EXPECT_EQ(Table(), want);
    std::string why;
    EXPECT_EQ(ResolvePortIn("COM" + std::to_string(o.newer), roots_, why), pty);
    EXPECT_EQ(why, "");
    EXPECT_EQ(ResolvePortIn("COM" + std::to_string(o.older), roots_, why), "");
    EXPECT_NE(why.find("COM" + std::to_string(o.newer) + " now names"), std::string::npos) << why;
    EXPECT_EQ(ComNumberForDeviceIn(pty, roots_), o.newer);
  }
}

// A name opens what it points to, even when the listing shows that device under another
// number; names that point at nothing say why.
TEST_F(PortTableTree, ANameOpensWhatItPointsToAndOtherwiseSaysWhy) {
  Node("ttyACM0");
  const std::string acm = tmp_ / "dev/ttyACM0";
  const std::string linked = Pty();
  ASSERT_TRUE(tmp_.Link(acm, "ports/COM3"));  // listed as COM3 only
  ASSERT_TRUE(tmp_.Link(linked, "ports/COM4"));
  tmp_.Write("orchardline.ini", "[Ports]\nCOM6=" + linked + "\n");  // listed as COM6 only
  const std::string acmTarget = std::filesystem::canonical(acm).string();  // links list their target
  const std::vector<std::pair<int, std::string>> listed = {{3, acmTarget}, {6, linked}};
  EXPECT_EQ(Table(), listed);
  const struct {
    const char* name;
    std::string device;
    const char* why;
  } cases[] = {{"COM201", acm, ""},   {"COM3", acmTarget, ""},   {"COM4", linked, ""}, {"COM6", linked, ""},
               {"COM5", "", "no device is present as COM5"},
               {"COM1025", "", "not a port name"},   {"LPT1", "", "not a port name"}};
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(ResolvePortIn(c.name, roots_, why), c.device) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    if (c.why[0] == 0) EXPECT_EQ(why, "") << c.name;
  }
}

TEST_F(PortTableTree, ComNumberForAnArrivedDevice) {
  Node("ttyUSB2");
  Node("ttyACM0");
  tmp_.Write("orchardline.ini", "[Ports]\nCOM9=" + (tmp_ / "dev/ttyACM0") + "\n");
  const struct {
    std::string path;
    int com;
  } cases[] = {{tmp_ / "ports/COM12", 12},     {tmp_ / "ports/COM0", 0},
               {tmp_ / "dev/ttyUSB2", 103},    {tmp_ / "dev/ttyACM0", 9},
               {tmp_ / "dev/ttyACM4", 205},    {tmp_ / "dev/ttyUSB100", 0}};
  for (const auto& c : cases) EXPECT_EQ(ComNumberForDeviceIn(c.path, roots_), c.com) << c.path;
}

}  // namespace
}  // namespace ol
