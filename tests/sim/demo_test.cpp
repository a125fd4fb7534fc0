// Demonstration mode: the installation, the setting and the simulated terminal that
// the GUI's --demo sets up, used the way the download page uses them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <span>

#include "download/DownloadConfig.h"
#include "download/DownloadSession.h"
#include "download/TerminalFiles.h"
#include "download/TerminalLink.h"
#include "platform/DataDir.h"
#include "platform/Settings.h"
#include "sim/Demo.h"
#include "tests/sim/SlaveEnd.h"

namespace ol::sim {
namespace {

class SilentView : public ol::DownloadView {
 public:
  void SetStatus(const std::string& text) override { last = text; }
  void SetProgressRange(int, int) override {}
  void SetProgressPos(int) override {}
  bool StopRequested() override { return false; }
  void RunEnded() override {}
  void StopPortRefresh() override {}
  std::string last;
};

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("ORCHARDLINE_HOME");
    if (old) oldHome_ = old;
    hadHome_ = old != nullptr;
    setenv("ORCHARDLINE_HOME", home.Path().c_str(), 1);
    ol::ResetAppDirectoryCache();
  }
  void TearDown() override {
    if (hadHome_)
      setenv("ORCHARDLINE_HOME", oldHome_.c_str(), 1);
    else
      unsetenv("ORCHARDLINE_HOME");
    ol::ResetAppDirectoryCache();
  }

  // One download of every demonstration file as the page runs it for one terminal.
  int DownloadOnce(const DemoTerminal& demo, std::string& status) {
    const ol::DownloadConfig config = ol::CheckConfiguration();
    EXPECT_TRUE(config.ok) << config.message;
    ol::DownloadJob job;
    job.ownRun = false;
    job.basePackagePath = config.basePackagePath;
    for (const auto& path : demo.Installation().moduleFiles) {
      std::ifstream in(path, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto c = ol::ClassifyFile(path, std::span<const uint8_t>(bytes.data(), std::min<size_t>(256, bytes.size())),
                                      bytes.size());
      EXPECT_TRUE(c.Accepted()) << path;
      job.files.push_back({path, c.record});
    }
    ol::SerialComm port;
    std::string error;
    if (!ol::OpenDownloadPort(port, demo.PortName(), error)) {
      ADD_FAILURE() << error;
      return -1;
    }
    SilentView view;
    const int rc = ol::RunDownloadWorker(job, view, port);
    status = view.last;
    return rc;
  }

  test::TempFolder home;
  std::string oldHome_;
  bool hadHome_ = false;
};

TEST_F(DemoTest, SetsUpTheInstallationAndServesTerminalAfterTerminal) {
  DemoTerminal demo;
  std::string error;
  ASSERT_TRUE(demo.Start(&error, 9, false)) << error;
  const std::string own = home.Path() + "/demo";  // the demonstration's own data folder
  EXPECT_EQ(ol::AppDirectory(), own + "/");
  EXPECT_EQ(demo.PortName(), "COM9");
  EXPECT_EQ(demo.LinkPath(), own + "/ports/COM9");
  EXPECT_EQ(demo.Installation().folder, own + "/demo-installation");
  EXPECT_EQ(ol::ReadSetting("Download", "InstallPath"), demo.Installation().folder);
  EXPECT_EQ(demo.ModuleFolder(), own + "/demo-installation/modules");
  EXPECT_FALSE(demo.Installation().moduleFiles.empty());
  const std::string text = demo.Describe();
  EXPECT_NE(text.find("COM9"), std::string::npos);
  EXPECT_NE(text.find(demo.ModuleFolder()), std::string::npos);

  for (size_t terminal = 1; terminal <= 2; ++terminal) {
    std::string status;
    EXPECT_EQ(DownloadOnce(demo, status), 0) << status;
    // The terminal notes the session a moment after the tool's last read.
    for (int i = 0; i < 200 && demo.CompletedDownloads() < terminal; ++i) usleep(10000);
    EXPECT_EQ(demo.CompletedDownloads(), terminal);
  }

  demo.Stop();
  EXPECT_FALSE(demo.Running());
  struct stat st {};
  EXPECT_NE(lstat((own + "/ports/COM9").c_str(), &st), 0) << "the COM link goes with the terminal";
  EXPECT_EQ(ol::AppDirectory(), home.Path() + "/") << "the operator's data folder is back";
  demo.Stop();  // harmless twice
}

TEST_F(DemoTest, LeavesTheOperatorsSettingsUntouched) {
  // The operator's real installation path: a recovery download after the demonstration
  // must still send the real package, not the demonstration's.
  const std::string settings = home.Path() + "/orchardline.ini";
  const std::string original = "; operator\r\n[Download]\r\nInstallPath=/opt/payment\r\n[Ports]\r\nCOM5=/dev/ttyUSB0\r\n";
  std::ofstream(settings, std::ios::binary) << original;
  {
    DemoTerminal demo;
    std::string error;
    ASSERT_TRUE(demo.Start(&error, 9, false)) << error;
    // Everything the program reads while the demonstration runs is the demonstration's.
    EXPECT_EQ(ol::ReadSetting("Download", "InstallPath"), demo.Installation().folder);
    EXPECT_TRUE(ol::CheckConfiguration().ok);
  }
  std::ifstream in(settings, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, original);
  EXPECT_EQ(ol::ReadSetting("Download", "InstallPath"), "/opt/payment");
  struct stat st {};
  EXPECT_NE(lstat((home.Path() + "/ports/COM9").c_str(), &st), 0) << "no link in the operator's ports folder";
  EXPECT_NE(lstat((home.Path() + "/demo-installation").c_str(), &st), 0);
}

TEST_F(DemoTest, FailsPlainlyWhenTheDataFolderCannotTakeTheFiles) {
  // A file where the installation folder should be: nothing may be left running.
  ASSERT_EQ(mkdir((home.Path() + "/demo").c_str(), 0755), 0);
  std::ofstream(home.Path() + "/demo/demo-installation") << "in the way";
  DemoTerminal demo;
  std::string error;
  EXPECT_FALSE(demo.Start(&error, 9, false));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(demo.Running());
  struct stat st {};
  EXPECT_NE(lstat((home.Path() + "/demo/ports/COM9").c_str(), &st), 0);
}

}  // namespace
}  // namespace ol::sim
