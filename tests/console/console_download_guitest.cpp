// The console's configuration download followed by the 83XX test file download, end to
// end through the main window as the program builds it: the "其他" page's console worker
// answers the terminal's "LOAD CONFIG ERROR!" with the table, then the real software
// download page sends the listed test files over the console's own port to the terminal's
// download firmware, brought to the front for it and back afterwards.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/Pages.h"
#include "console/ConfigFiles.h"
#include "console/OtherPage.h"
#include "download/DownloadPage.h"
#include "platform/DataDir.h"
#include "platform/Settings.h"
#include "shell/PageTabCtrl.h"
#include "sim/ConsoleDownloadModel.h"
#include "sim/Fixtures.h"
#include "tests/console/ConsoleTestSupport.h"
#include "tests/platform/temp_dir.h"

// Failures show the texts, not their code units.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using oltest::Bytes;
using Step = ol::sim::TestProgramModel::Step;

constexpr int kWaitMs = 60000;

template <class Pred>
bool WaitFor(Pred pred, int ms = kWaitMs) {
  return QTest::qWaitFor(pred, ms);
}

class ConsoleDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ol::ResetAppDirectoryCache();
    std::string error;
    ASSERT_TRUE(ol::sim::MakeDemoInstallation(home / "install", demo, &error)) << error;
    ASSERT_TRUE(ol::WriteSetting("Download", "InstallPath", demo.folder));
    window = ol::app::CreateMainWindow(&pages);
    ASSERT_NE(pages.other, nullptr);
    ASSERT_NE(pages.download, nullptr);
    other = pages.other;
    download = pages.download;
    other->SetMessageBoxHandler([this](const QString& text) { otherBoxes.push_back(text); });
    other->SetFileDialogHandler([this](const QString& kind) {
      dialogKinds.push_back(kind.toStdString());
      return kind == QStringLiteral("config") ? QString::fromStdString(tablePath) : QString();
    });
    other->SetPortListers([this] { return serialPorts; }, [] { return std::vector<std::string>{}; });
    download->SetMessageBoxHandler(
        [this](const QString& text, const QString&, QMessageBox::Icon, QMessageBox::StandardButtons) {
          downloadBoxes.push_back(text);
          return QMessageBox::Ok;
        });
    // The download page's file dialog selects testFiles (all in one folder).
    download->SetFileDialogHandler([this](QFileDialog& d) {
      d.setOption(QFileDialog::DontUseNativeDialog);
      QStringList names;
      for (const std::string& f : testFiles)
        names << QLatin1Char('"') + QString::fromStdString(std::filesystem::path(f).filename().string()) +
                     QLatin1Char('"');
      d.setDirectory(QString::fromStdString(std::filesystem::path(testFiles.front()).parent_path().string()));
      d.selectFile(names.join(QLatin1Char(' ')));
      return static_cast<int>(QDialog::Accepted);
    });
    QObject::connect(&window->PageTab(), &CPageTabCtrl::pageChanged, [this](int index, int) { tabs.push_back(index); });
    window->resize(1000, 700);
    window->show();
    window->PageTab().SelectPage(ol::app::kOtherPage);
    tabs.clear();
  }
  void TearDown() override {
    if (other->Running()) other->Stop();
    window.reset();
    ol::ResetAppDirectoryCache();
  }

  QString Console() const { return other->Console()->toPlainText(); }

  ol::test::TempDir home;
  ol::test::ScopedEnv env{"ORCHARDLINE_HOME", home.dir()};
  ol::sim::DemoInstallation demo;
  ol::app::PageHandles pages;
  std::unique_ptr<CMainDialog> window;
  COtherPage* other = nullptr;
  CDownloadPage* download = nullptr;
  std::string tablePath;
  std::vector<std::string> testFiles;
  std::vector<std::string> serialPorts;
  std::vector<std::string> dialogKinds;
  std::vector<QString> otherBoxes;
  std::vector<QString> downloadBoxes;
  std::vector<int> tabs;
};

// The download's outcome decides the console's last line: a module whose required system
// module is neither on the terminal nor in the list fails the whole download.
TEST_F(ConsoleDownloadTest, TheTerminalsConfigErrorBringsTheTableThenTheTestFilesOnTheConsolePort) {
  const Bytes nova = oltest::MakePct(ol::console::kNovaTag, Bytes(5000, 0x5A), "T", "0102");
  home.Write("table.pct", std::string(nova.begin(), nova.end()));
  tablePath = home / "table.pct";
  bool first = true;
  for (const oltest::TestFileCase& c : oltest::DemoTestFileCases(demo)) {
    SCOPED_TRACE(c.files.back());
    testFiles = c.files;
    dialogKinds.clear();
    tabs.clear();
    other->Console()->clear();

    // "83XX测试文件": the download page's list is emptied and filled from its own dialog.
    if (other->TestFileBox()->isChecked()) QTest::mouseClick(other->TestFileBox(), Qt::LeftButton);
    QTest::mouseClick(other->TestFileBox(), Qt::LeftButton);
    ASSERT_TRUE(other->TestFileBox()->isChecked());
    ASSERT_EQ(download->FileCount(), static_cast<int>(c.files.size())) << downloadBoxes.size();
    const QString last = QString::fromStdString(std::filesystem::path(c.files.back()).filename().string());
    EXPECT_EQ(other->StatusText(1), last);

    ol::sim::TerminalOptions terminal;
    terminal.package = demo.terminal;
    ol::sim::ConsoleDownloadModel model(
        {}, {{Step::Pause, "", 300}, {Step::Text, "终端自检\r\n"}, {Step::ConfigError, ""}}, terminal);
    std::string error;
    ASSERT_TRUE(model.Start(&error)) << error;
    serialPorts = {model.SlavePath()};
    other->SetPortListers([this] { return serialPorts; }, [] { return std::vector<std::string>{}; });
    QTest::mouseClick(other->StartButton(), Qt::LeftButton);
    ASSERT_TRUE(other->ConnectionRunning()) << Console().toStdString();

    const QString result = QStringLiteral("\n") + last + (c.succeeds ? QStringLiteral("文件下载成功!\n")
                                                                     : QStringLiteral("文件下载失败!\n"));
    ASSERT_TRUE(WaitFor([&] { return Console().contains(result); })) << Console().toStdString();
    EXPECT_TRUE(Console().contains(QStringLiteral("终端自检"))) << Console().toStdString();
    // The table was asked for on the console page the first time and stays loaded (its
    // box ticked) for the next terminal; it went by the handshake download.
    EXPECT_EQ(dialogKinds, first ? std::vector<std::string>{"config"} : std::vector<std::string>{});
    first = false;
    const auto records = model.Program().Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].what, "Download");
    EXPECT_TRUE(records[0].ok) << records[0].error;
    ASSERT_GE(records[0].data.size(), nova.size());
    EXPECT_TRUE(std::equal(nova.begin(), nova.end(), records[0].data.begin()));

    // Then the download page's single download reached the download firmware on the
    // same port: the listed modules arrived whole, or none when the download fails.
    ASSERT_TRUE(model.Downloading());
    oltest::ExpectTestFilesArrived(model.Terminal(), c.files, c.succeeds);
    // The download page came to the front for it and the console page came back.
    ASSERT_TRUE(WaitFor([&] { return !download->IsRunning(); }, 5000));
    EXPECT_EQ(tabs, (std::vector<int>{ol::app::kDownloadPage, ol::app::kOtherPage}));
    EXPECT_EQ(window->PageTab().CurrentIndex(), ol::app::kOtherPage);

    QTest::mouseClick(other->StartButton(), Qt::LeftButton);  // Stop
    EXPECT_FALSE(other->ConnectionRunning());
    EXPECT_TRUE(otherBoxes.empty());
    if (c.succeeds) {
      EXPECT_TRUE(downloadBoxes.empty());
    }
    model.Stop();
  }
}

}  // namespace
