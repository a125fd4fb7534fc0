// The "612R/K420R" board test started from the "其他" page against a simulated card reader
// with its PIN pad: the operator's answers to the success and failure questions decide
// whether the next device is tested, and the page's controls come back when it ends.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextEdit>
#include <memory>
#include <vector>

#include "console/OtherPage.h"
#include "platform/DataDir.h"
#include "sim/CardReaderModel.h"
#include "tests/platform/temp_dir.h"

namespace {

using Model = ol::sim::CardReaderModel;

class OtherPageBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ol::ResetAppDirectoryCache();
    std::string error;
    ASSERT_TRUE(device.Start(&error)) << error;
    page = std::make_unique<COtherPage>();
    page->SetMessageBoxHandler([this](const QString& text) { boxes.push_back(text); });
    page->SetQuestionHandler([this](const QString& text, const QString& title) {
      questions.push_back(title + QStringLiteral("|") + text);
      const bool again = !answers.empty() && answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return again;
    });
    page->SetPortListers([this] { return std::vector<std::string>{device.SlavePath()}; },
                         [] { return std::vector<std::string>{}; });
    page->resize(900, 600);
    page->show();
    QTest::mouseClick(page->ModeButton(COtherPage::kBoardTest), Qt::LeftButton);
    ASSERT_EQ(page->PortList()->count(), 1);
  }
  void TearDown() override {
    page.reset();
    ol::ResetAppDirectoryCache();
  }
  QString Console() const { return page->Console()->toPlainText(); }
  void StartAndWaitForTheEnd() {
    QTest::mouseClick(page->StartButton(), Qt::LeftButton);
    ASSERT_TRUE(page->Running());
    EXPECT_EQ(page->StartButton()->text(), QStringLiteral("结束"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->Running(); }, 30000)) << Console().toStdString();
    EXPECT_EQ(page->StartButton()->text(), QStringLiteral("开始"));
    EXPECT_TRUE(page->PortList()->isEnabled());
    EXPECT_TRUE(boxes.empty());
  }

  ol::test::TempDir home;
  ol::test::ScopedEnv env{"ORCHARDLINE_HOME", home.dir()};
  Model device{ol::sim::SimPortOptions{}};
  std::vector<bool> answers;  // the operator's OK (true) or Cancel, question by question
  std::vector<QString> questions;
  std::vector<QString> boxes;
  std::unique_ptr<COtherPage> page;
};

TEST_F(OtherPageBoardTest, TwoDevicesPassThenTheOperatorQuits) {
  answers = {true, false};
  StartAndWaitForTheEnd();
  ASSERT_EQ(questions.size(), 2u);
  for (const auto& q : questions) EXPECT_TRUE(q.startsWith(QStringLiteral("成功|该设备测试成功!"))) << q.toStdString();
  const QString text = Console();
  EXPECT_EQ(text.count(QStringLiteral("BOOT软件版本:") + QString::fromUtf8(Model::kBootVersion)), 2) << text.toStdString();
  EXPECT_EQ(text.count(QStringLiteral("出厂预装版本:") + QString::fromUtf8(Model::kFactoryVersion)), 2);
  EXPECT_EQ(text.count(QStringLiteral("5.获取Pinpad版本信息:") + QString::fromUtf8(Model::kPinpadVersion)), 2);
  EXPECT_TRUE(text.trimmed().endsWith(QStringLiteral("测试结束!"))) << text.toStdString();
  EXPECT_EQ(text.count(QStringLiteral("测试结束!")), 1);
}

// A reader that stays silent at the PIN pad's version: the failure question comes, the
// operator tests again (the device now answers), then quits at the success question.
TEST_F(OtherPageBoardTest, AFailedDeviceIsTestedAgainWhenTheOperatorAsks) {
  device.SetFault(Model::kFaultSilentStep, 6);
  device.SetFault(Model::kFaultSilentTimes, 1);
  answers = {true, false};
  StartAndWaitForTheEnd();
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_TRUE(questions[0].startsWith(QStringLiteral("错误|测试失败!请确认设备是否存在问题？"))) << questions[0].toStdString();
  EXPECT_TRUE(questions[1].startsWith(QStringLiteral("成功|"))) << questions[1].toStdString();
  const QString text = Console();
  EXPECT_NE(text.indexOf(QStringLiteral("失败，设备通信异常!")), -1) << text.toStdString();
  EXPECT_EQ(text.count(QString::fromUtf8(Model::kPinpadVersion)), 1);
}

}  // namespace
