/*
 * Tests ArrivalWatch, which reports new serial-device names that appear in a dev folder or a ports
 * folder after Start, and StopEvent, which ends its waits. Wait returns 1 and sets the path on an
 * arrival, 0 on timeout and -1 while the stop event is set. Start creates the ports folder and
 * fails when the dev folder is missing. The file also checks how the USB CDC driver is found under
 * a sys folder and a module folder.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "platform/Clock.h"
#include "platform/UsbWatch.h"
#include "platform/temp_dir.h"

namespace ol {
namespace {

using test::TempDir;

class ArrivalWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_.Mkdir("dev"); }
  bool Start() { return watch_.Start(tmp_ / "dev", tmp_ / "ports"); }
  TempDir tmp_;
  ArrivalWatch watch_;
  StopEvent stop_;
};

TEST_F(ArrivalWatchTest, OnlyArrivalsAfterStartCount) {
  tmp_.Mkdir("ports");
  ASSERT_TRUE(tmp_.Link("/dev/null", "ports/COM3"));  // already there
  tmp_.Write("dev/ttyUSB0", "");
  ASSERT_TRUE(Start());
  std::string path;
  // Entries that existed before Start are not reported, so this wait times out with 0.
  EXPECT_EQ(watch_.Wait(150, &stop_, path), 0);

  // Names that are not serial devices are ignored; the next real one is reported.
  tmp_.Write("dev/ttyS4", "");
  tmp_.Write("dev/ttyUSBx", "");
  ASSERT_TRUE(tmp_.Link("/dev/null", "ports/COMMENT"));
  ASSERT_TRUE(tmp_.Link("/dev/null", "ports/COM7"));
  // The ignored names made before COM7 do not end the wait, so the first report is COM7.
  EXPECT_EQ(watch_.Wait(2000, &stop_, path), 1);
  EXPECT_EQ(path, tmp_ / "ports/COM7");

  tmp_.Write("dev/ttyACM2", "");
  EXPECT_EQ(watch_.Wait(2000, &stop_, path), 1);
  EXPECT_EQ(path, tmp_ / "dev/ttyACM2");

  // A link made under another name and renamed into place.
  ASSERT_TRUE(tmp_.Link("/dev/null", "ports/.tmp"));
  // A link made under a temporary name and renamed into place is reported under its final name.
  ASSERT_EQ(std::rename((tmp_ / "ports/.tmp").c_str(), (tmp_ / "ports/COM12").c_str()), 0);
  EXPECT_EQ(watch_.Wait(2000, &stop_, path), 1);
  EXPECT_EQ(path, tmp_ / "ports/COM12");
}

TEST_F(ArrivalWatchTest, CreatesThePortsFolderAndFailsWithoutDev) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(tmp_.Read("ports/none"), "");
  struct stat st {};
  EXPECT_EQ(stat((tmp_ / "ports").c_str(), &st), 0);
  ArrivalWatch other;
  EXPECT_FALSE(other.Start(tmp_ / "nodev", tmp_ / "ports"));
  std::string path;
  EXPECT_EQ(other.Wait(10, &stop_, path), 0);
}

TEST_F(ArrivalWatchTest, StopEventEndsTheWaitAtOnceAndStaysSetUntilReset) {
  ASSERT_TRUE(Start());
  std::thread ui([&] {
    SleepMs(100);
    stop_.Set();
  });
  std::string path;
  const uint64_t t0 = TickMs();
  // The set event ends a 60 s wait well within 2 s.
  EXPECT_EQ(watch_.Wait(60000, &stop_, path), -1);
  EXPECT_LT(TickMs() - t0, 2000u);
  ui.join();
  EXPECT_TRUE(stop_.IsSet());
  EXPECT_EQ(watch_.Wait(60000, &stop_, path), -1);  // manual reset
  stop_.Reset();
  EXPECT_FALSE(stop_.IsSet());
  const uint64_t t1 = TickMs();
  // After Reset, the wait runs its full 100 ms and returns 0.
  EXPECT_EQ(watch_.Wait(100, &stop_, path), 0);
  EXPECT_GE(TickMs() - t1, 95u);
  EXPECT_FALSE(stop_.WaitMs(20));
  stop_.Set();
  // A second Set is harmless, and the single Reset below clears it.
  stop_.Set();
  EXPECT_TRUE(stop_.WaitMs(1000));
  stop_.Reset();
  EXPECT_FALSE(stop_.IsSet());
}

TEST(UsbCdcDriver, FoundLoadedBuiltInOrAsModuleFile) {
  TempDir tmp;
  tmp.Mkdir("sys");
  tmp.Mkdir("lib/6.1.0");
  const auto check = [&] { return IsUsbCdcDriverAvailableIn(tmp / "sys", tmp / "lib", "6.1.0"); };
  EXPECT_FALSE(check());
  tmp.Write("lib/6.1.0/modules.builtin", "kernel/drivers/usb/serial/usbserial.ko\n");
  // A builtin list naming only usbserial does not count.
  EXPECT_FALSE(check());
  tmp.Write("lib/6.1.0/modules.builtin", "kernel/drivers/usb/class/cdc-acm.ko\n");
  EXPECT_TRUE(check());
  tmp.Write("lib/6.1.0/modules.builtin", "");
  tmp.Mkdir("lib/6.1.0/kernel/drivers/usb/class");
  // A compressed module file under kernel/drivers/usb/class counts once the builtin list is empty.
  tmp.Write("lib/6.1.0/kernel/drivers/usb/class/cdc-acm.ko.xz", "");
  EXPECT_TRUE(check());
  EXPECT_FALSE(IsUsbCdcDriverAvailableIn(tmp / "sys", tmp / "lib", "5.10.0"));
  tmp.Mkdir("sys/cdc_acm");
  // A cdc_acm folder under sys counts for any kernel version, even one without module files.
  EXPECT_TRUE(IsUsbCdcDriverAvailableIn(tmp / "sys", tmp / "lib", "5.10.0"));
}

}  // namespace
}  // namespace ol
