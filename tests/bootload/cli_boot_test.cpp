// orchardline-cli boot end to end against the simulated devices.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "bootload/BootTestView.h"
#include "platform/DataDir.h"
#include "platform/temp_dir.h"
#include "sim/BootFixtures.h"
#include "sim/BootModel.h"
#include "sim/SysMemModel.h"
#include "support/ChildProcess.h"

namespace ol {
namespace {

using test::Com;

// Gives each test its own data folder, with ORCHARDLINE_HOME pointing at it and the app directory
// cache reset once the variable is set. home_ is declared before env_, and members are built in
// declaration order, so home_.dir() already exists when env_ is initialised here.
class BootCliTest : public ::testing::Test {
 protected:
  // The data folder (and its ports/ folder, where the models publish COMn) is this test's.
  BootCliTest() : env_("ORCHARDLINE_HOME", home_.dir()) { ResetAppDirectoryCache(); }
  // The cache is reset again in the destructor body, which runs before env_ and home_ are
  // destroyed.
  ~BootCliTest() override { ResetAppDirectoryCache(); }
  // Returns the full path under the data folder, ready to pass to the CLI as an argument.
  std::string File(const std::string& name, const std::vector<uint8_t>& bytes) {
    home_.Write(name, std::string(bytes.begin(), bytes.end()));
    return home_ / name;
  }
  // Every run is "orchardline-cli boot --quiet" followed by the test's own arguments. Stderr is
  // captured, so ReadAll also returns usage and error text.
  std::unique_ptr<test::ChildProcess> Cli(std::vector<std::string> args) {
    args.insert(args.begin(), {test::BuiltProgram("orchardline-cli"), "boot", "--quiet"});
    test::ChildProcess::Options o;
    o.home = home_.dir();
    o.captureStderr = true;
    return std::make_unique<test::ChildProcess>(args, o);
  }
  test::TempDir home_;
  test::ScopedEnv env_;
};

// The boot image goes through COM11. The model then offers USB port 12, where the production
// programs land: the SFLASH program (kind 'D') first, then the CTRL program (kind 'C').
TEST_F(BootCliTest, SysMemImageThenProductionPrograms) {
  sim::SysMemModelOptions o;
  o.usbCom = 12;
  sim::SysMemModel model(Com(11), o);
  ASSERT_TRUE(model.Start());
  std::vector<uint8_t> boot = sim::BuildBootFile("KALV5-BOOT      ", 9000);
  std::vector<uint8_t> ctrl = sim::BuildCtrlProgram('2', 4000);
  auto cli = Cli({"--port", "COM11", "--ctrl", File("CTRL_2.10.bin", ctrl), "--sflash",
                  File("font.bin", sim::BuildSflashProgram(3000)), File("boot.bin", boot)});
  // A 60 s bound covers the boot image plus both program downloads.
  int rc = cli->Wait(60000);
  std::string out = cli->ReadAll();
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("CTRL程序：2型 V2.10"), std::string::npos) << out;
  EXPECT_NE(out.find("正在搜索USB端口..."), std::string::npos) << out;
  EXPECT_NE(out.find("成功下载:1 次"), std::string::npos) << out;
  EXPECT_NE(out.find("本次下装成功!"), std::string::npos) << out;
  std::vector<uint8_t> flash = model.Flash();
  // Only the boot file's length is compared, because the model's flash can be longer than the
  // image.
  EXPECT_TRUE(std::equal(boot.begin(), boot.end(), flash.begin()));
  ASSERT_NE(model.Usb(), nullptr);
  auto programs = model.Usb()->Programs();
  ASSERT_EQ(programs.size(), 2u);
  EXPECT_EQ(programs[0].kind, 'D');
  EXPECT_EQ(programs[1].kind, 'C');
  EXPECT_EQ(programs[1].data, ctrl);
}

// Download failures (a port that will not open, or a file without a boot tag) expect exit code 1.
// Usage errors (no --port, a CTRL program with a non-KALV5 boot file, an unaccepted --baud) expect
// 2. No model runs, so nothing answers on COM3.
TEST_F(BootCliTest, FailuresAndUsage) {
  std::string factory = File("factory.bin", sim::BuildBootFile("KALV5-CTRL-", 2000));
  std::string vex = File("vex.bin", sim::BuildBootFile("VEX-M3-BOOT     ", 2000));
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string text;
  } cases[] = {
      {{"--port", "COM0", factory}, 1, "下载出厂预装程序: 端口打开失败!"},
      {{"--port", "COM3", File("x.bin", std::vector<uint8_t>(700, 1))}, 1, "不支持此文件下载，请确认打开Boot文件!"},
      {{factory}, 2, "--port"},
      {{"--port", "COM3", "--ctrl", File("c.bin", sim::BuildCtrlProgram('3', 600)), vex}, 2, "KALV5-BOOT"},
      {{"--port", "COM3", "--baud", "1200", factory}, 2, "--baud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cli = Cli(c.args);
    int rc = cli->Wait(20000);
    std::string out = cli->ReadAll();
    EXPECT_EQ(rc, c.rc) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
}

// The model refuses every sync, so the CLI is still retrying when SIGINT arrives 600 ms later. The
// test expects exit code 130.
TEST_F(BootCliTest, InterruptDuringSync) {
  sim::SysMemModelOptions o;
  o.nackSyncs = 1000000;
  sim::SysMemModel model(Com(11), o);
  ASSERT_TRUE(model.Start());
  auto cli = Cli({"--port", "COM11", File("boot.bin", sim::BuildBootFile("KALV5-BOOT      ", 3000))});
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  cli->Signal(SIGINT);
  int rc = cli->Wait(5000);
  EXPECT_EQ(rc, 130) << cli->ReadAll();
}

}  // namespace
}  // namespace ol
