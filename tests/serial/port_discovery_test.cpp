/*
 * Checks three things: how a drop-down list of serial ports is kept in step with a port source,
 * how a port number is read from an item's text, and how WaitForUsbSerialPort waits for a newly
 * arrived port. TestList records the items, the selection and how many clears happened. Ports
 * hands RefreshPortList and FillPortList a source that reads a vector the test changes between
 * calls. The UsbWait fixture points the wait at a temporary device folder and a temporary ports
 * folder, where helper threads create device nodes or port links after the call has begun.
 */
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "platform/Clock.h"
#include "platform/temp_dir.h"
#include "serial/PortDiscovery.h"

namespace ol {
namespace {

using test::TempDir;

// The list part of a drop-down list: items and a selection, and how often it was cleared.
class TestList : public PortListControl {
 public:
  int Count() const override { return static_cast<int>(items.size()); }
  void Clear() override {
    items.clear();
    selected = -1;
    ++clears;
  }
  void Add(const std::string& text) override { items.push_back(text); }
  // An index past the end sets the selection to -1, the same as nothing selected.
  void Select(int index) override { selected = index < Count() ? index : -1; }
  int Selected() const override { return selected; }
  std::string Text(int index) const override {
    return index >= 0 && index < Count() ? items[static_cast<size_t>(index)] : "";
  }
  std::vector<std::string> items;
  int selected = -1;
  int clears = 0;
};

// Captures the vector by reference, so each call of the source returns its current contents; the
// vector must outlive the source.
PortSource Ports(std::vector<PortEntry>& present) {
  return [&present] { return present; };
}

// Port n is named COMn, with device path /dev/xn.
PortEntry Port(int n) { return PortEntry{n, "COM" + std::to_string(n), "/dev/x" + std::to_string(n)}; }

TEST(PortList, RefreshOnlyWhenTheCountChanges) {
  std::vector<PortEntry> present = {Port(1), Port(101)};
  TestList list;
  RefreshPortList(list, Ports(present));
  EXPECT_EQ(list.items, (std::vector<std::string>{"COM1", "COM101"}));
  // The first refresh clears once, fills in source order and selects the first item.
  EXPECT_EQ(list.Selected(), 0);

  // Same count: untouched, the operator's choice stays, even when a port was replaced.
  list.Select(1);
  present = {Port(1), Port(102)};
  RefreshPortList(list, Ports(present));
  // clears is still 1 because the count did not change, so COM101 stays even though the source now
  // lists COM102.
  EXPECT_EQ(list.clears, 1);
  EXPECT_EQ(list.Selected(), 1);
  EXPECT_EQ(list.Text(1), "COM101");

  // A third port: refilled in table order, first selected.
  present = {Port(1), Port(7), Port(102)};
  RefreshPortList(list, Ports(present));
  EXPECT_EQ(list.items, (std::vector<std::string>{"COM1", "COM7", "COM102"}));
  EXPECT_EQ(list.Selected(), 0);

  // All gone: emptied, nothing selected.
  present.clear();
  RefreshPortList(list, Ports(present));
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Selected(), -1);
}

TEST(PortList, AnEntryTooLongIsSkippedWithoutRefreshingEveryTick) {
  // A 30-character name is not added, and the second refresh with the same source must not clear,
  // although the list holds one item against two in the source.
  std::vector<PortEntry> present = {Port(3), PortEntry{4, std::string(30, 'C'), "/dev/y"}};
  TestList list;
  RefreshPortList(list, Ports(present));
  EXPECT_EQ(list.items, (std::vector<std::string>{"COM3"}));
  list.Select(0);
  RefreshPortList(list, Ports(present));
  EXPECT_EQ(list.clears, 1);
}

TEST(PortList, FillAddsWithoutClearingAndSelectsTheFirst) {
  std::vector<PortEntry> present = {Port(2), Port(5)};
  TestList list;
  list.Add("COM9");
  FillPortList(list, Ports(present));
  EXPECT_EQ(list.items, (std::vector<std::string>{"COM9", "COM2", "COM5"}));
  EXPECT_EQ(list.Selected(), 0);
  EXPECT_EQ(list.clears, 0);
}

TEST(PortList, PortNumberOfItem) {
  const struct {
    const char* text;
    int n;
  } cases[] = {{"COM3", 3}, {"COM10", 10}, {"COM1024", 1024}, {"COM", 0}, {"COMx", 0}, {"", 0},
                 {"COM7 (USB)", 7},
                 // Too large for an int: stays out of range instead of wrapping to COM1.
                 {"COM4294967297", INT_MAX}, {"COM99999999999999999999", INT_MAX}};
  // Digits after the COM prefix are parsed, and text after them is ignored. No digits gives 0, and
  // a value past int range stays at INT_MAX.
  for (const auto& c : cases) EXPECT_EQ(PortNumberOfItem(c.text), c.n) << c.text;
}

class UsbWait : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Mkdir("dev");
    timing_.devDir = tmp_ / "dev";
    timing_.portsDir = tmp_ / "ports";
    // settleMs is the pause after a new port appears before it is reported; waitMs bounds the
    // whole wait.
    timing_.settleMs = 50;
    timing_.waitMs = 5000;
  }
  TempDir tmp_;
  UsbWaitTiming timing_;
  StopEvent stop_;
  // cancel_ becomes 1 when a stop ends the wait; port_ starts at -1 so a write on success can be
  // told apart.
  std::atomic<int> cancel_{0};
  int port_ = -1;
};

TEST_F(UsbWait, OnlyAPortThatArrivesAfterTheCallCounts) {
  tmp_.Mkdir("ports");
  // COM3 and ttyACM0 exist before the call and must not be reported; only COM7, linked 200 ms in,
  // counts.
  ASSERT_TRUE(tmp_.Link("/dev/null", "ports/COM3"));  // plugged in before
  tmp_.Write("dev/ttyACM0", "");
  std::thread plug([&] {
    SleepMs(200);
    tmp_.Link("/dev/null", "ports/COM7");
  });
  const uint64_t t0 = TickMs();
  EXPECT_EQ(WaitForUsbSerialPort(stop_, cancel_, port_, timing_), 1);
  const uint64_t dt = TickMs() - t0;
  plug.join();
  EXPECT_EQ(port_, 7);
  EXPECT_EQ(cancel_.load(), 0);
  EXPECT_GE(dt, 200u + 50u);  // arrival plus the settle time
  EXPECT_LT(dt, 3000u);
}

TEST_F(UsbWait, NewUsbDeviceNodeGetsItsComNumber) {
  std::thread plug([&] {
    SleepMs(100);
    tmp_.Write("dev/ttyUSB100", "");  // beyond the numbering: not reported
    tmp_.Write("dev/ttyACM2", "");
  });
  EXPECT_EQ(WaitForUsbSerialPort(stop_, cancel_, port_, timing_), 1);
  plug.join();
  // ttyACM2 is reported as 203, while ttyUSB100, created at the same moment, is not reported.
  EXPECT_EQ(port_, 203);
}

TEST_F(UsbWait, StopEventEndsTheWaitAtOnceWithTheCancelFlagSet) {
  stop_.Set();  // a stale stop from an earlier run is reset by the call
  timing_.waitMs = 120000;
  std::thread ui([&] {
    SleepMs(150);
    stop_.Set();
  });
  const uint64_t t0 = TickMs();
  EXPECT_EQ(WaitForUsbSerialPort(stop_, cancel_, port_, timing_), 0);
  EXPECT_LT(TickMs() - t0, 2000u);
  ui.join();
  // The stop set 150 ms in ends the wait with 0 and sets cancel_ to 1.
  EXPECT_EQ(cancel_.load(), 1);
  EXPECT_EQ(port_, -1);  // written only on success
}

TEST_F(UsbWait, TimeOutReturnsZeroWithoutCancelling) {
  timing_.waitMs = 200;
  const uint64_t t0 = TickMs();
  EXPECT_EQ(WaitForUsbSerialPort(stop_, cancel_, port_, timing_), 0);
  EXPECT_GE(TickMs() - t0, 195u);
  // A plain time-out also returns 0, but leaves cancel_ at 0 and port_ untouched.
  EXPECT_EQ(cancel_.load(), 0);
  EXPECT_EQ(port_, -1);
}

TEST_F(UsbWait, RetriesWhileTheWatchCannotBeSetUp) {
  timing_.devDir = tmp_ / "late";  // appears after a while
  // The device folder is missing until 150 ms in, and up to 100 retries 20 ms apart cover that;
  // ttyUSB1 then appears and is reported as 102.
  timing_.retries = 100;
  timing_.retryMs = 20;
  std::thread later([&] {
    SleepMs(150);
    tmp_.Mkdir("late");
    SleepMs(200);
    tmp_.Write("late/ttyUSB1", "");
  });
  EXPECT_EQ(WaitForUsbSerialPort(stop_, cancel_, port_, timing_), 1);
  later.join();
  EXPECT_EQ(port_, 102);

  // Never possible: gives up after the retries; the cancel flag ends it sooner.
  timing_.devDir = tmp_ / "never";
  timing_.retries = 5;
  port_ = -1;
  const uint64_t t0 = TickMs();
  EXPECT_EQ(WaitForUsbSerialPort(stop_, cancel_, port_, timing_), 0);
  // Five retries 20 ms apart take about 100 ms before giving up; 5 ms of slack allows for the
  // clock.
  EXPECT_GE(TickMs() - t0, 5u * 20u - 5u);
  // With cancel_ already 1, the 1001 retries (about 20 s) end within 1 s.
  cancel_ = 1;
  timing_.retries = 1001;
  const uint64_t t1 = TickMs();
  EXPECT_EQ(WaitForUsbSerialPort(stop_, cancel_, port_, timing_), 0);
  EXPECT_LT(TickMs() - t1, 1000u);
  EXPECT_EQ(port_, -1);
}

}  // namespace
}  // namespace ol
