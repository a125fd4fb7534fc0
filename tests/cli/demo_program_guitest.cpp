// orchardline --demo as an operator starts it: the demonstration gets its own data folder
// and the operator's settings stay as they were, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/IniProfile.h"
#include "tests/cli/Program.h"
#include "tests/platform/temp_dir.h"

namespace {

TEST(DemoProgram, LeavesTheOperatorsSettingsUntouched) {
  ol::test::TempDir home;
  const std::string original =
      "; the operator's\r\n[Download]\r\nInstallPath=/opt/payment-product\r\n[Ports]\r\nCOM5=/dev/ttyUSB0\r\n";
  home.Write("orchardline.ini", original);
  struct stat before {};
  ASSERT_EQ(stat((home / "orchardline.ini").c_str(), &before), 0);

  ol::test::Program gui({ol::test::BuiltProgram("orchardline"), "--demo"},
                        {{{"ORCHARDLINE_HOME", home.dir()}, {"QT_QPA_PLATFORM", "offscreen"}}, false});
  // The demonstration is set up before the window opens; its description names the port.
  ASSERT_TRUE(gui.WaitFor("Installation (base system package and DownloadConfig.ini): ", 30000))
      << gui.Out() << gui.Err();
  const std::string own = home / "demo";
  EXPECT_NE(gui.Out().find(own + "/demo-installation/modules/"), std::string::npos) << gui.Out();
  EXPECT_EQ(ol::GetProfileString(own + "/orchardline.ini", "Download", "InstallPath"), own + "/demo-installation");
  gui.Signal(SIGTERM);
  gui.Finish(10000);

  EXPECT_EQ(home.Read("orchardline.ini"), original);
  struct stat after {};
  ASSERT_EQ(stat((home / "orchardline.ini").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the operator's file was replaced";
  struct stat st {};
  EXPECT_NE(lstat((home / "demo-installation").c_str(), &st), 0);
  EXPECT_NE(lstat((home / "ports/COM9").c_str(), &st), 0);
}

}  // namespace
