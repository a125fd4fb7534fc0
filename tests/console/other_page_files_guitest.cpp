// The "其他" page's "配置文件" and "系统配置IMG文件" boxes on the offscreen platform:
// ticking loads the file the dialog gives, a refused file shows the refusal and unticks
// the box, a KALV5 table is listed on the console with its name and version in the status
// bar, and unticking forgets the file, so the terminal's next request asks for one again.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "console/ConfigFiles.h"
#include "console/OtherPage.h"
#include "platform/DataDir.h"
#include "platform/Gbk.h"
#include "sim/TestProgramModel.h"
#include "tests/console/ConsoleTestSupport.h"
#include "tests/platform/temp_dir.h"

// Failures show the texts, not their code units.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using oltest::Bytes;
using ol::sim::TestProgramModel;

constexpr int kWaitMs = 10000;

template <class Pred>
bool WaitFor(Pred pred, int ms = kWaitMs) {
  return QTest::qWaitFor(pred, ms);
}

const QString kRefusal = QString::fromUtf8(ol::console::kRefusalText);

class OtherPageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ol::ResetAppDirectoryCache();
    NewPage();
  }
  void TearDown() override {
    page.reset();
    ol::ResetAppDirectoryCache();
  }

  void NewPage() {
    page.reset();
    boxes.clear();
    asked.clear();
    page = std::make_unique<COtherPage>();
    page->SetMessageBoxHandler([this](const QString& text) { boxes.push_back(text); });
    // The dialog answers with the file set for its kind (the "config" or "img" filter);
    // empty: cancelled.
    page->SetFileDialogHandler([this](const QString& kind) {
      asked.push_back(kind.toStdString());
      return QString::fromStdString(answers[kind.toStdString()]);
    });
    page->SetPortListers([this] { return serialPorts; }, [] { return std::vector<std::string>{}; });
    page->resize(900, 600);
    page->show();
  }

  std::string File(const std::string& name, const Bytes& data) {
    home.Write(name, std::string(data.begin(), data.end()));
    return home / name;
  }
  // Clicks the box with the dialog answering path (empty: cancelled).
  void Click(QPushButton* box, const std::string& kind, const std::string& path) {
    answers[kind] = path;
    QTest::mouseClick(box, Qt::LeftButton);
  }

  QString Console() const { return page->Console()->toPlainText(); }

  ol::test::TempDir home;
  ol::test::ScopedEnv env{"ORCHARDLINE_HOME", home.dir()};
  std::vector<std::string> serialPorts;
  std::map<std::string, std::string> answers;
  std::vector<std::string> asked;
  std::vector<QString> boxes;
  std::unique_ptr<COtherPage> page;
};

TEST_F(OtherPageFilesTest, TickingLoadsTheChosenFile) {
  const Bytes nova = oltest::MakePct(ol::console::kNovaTag, Bytes(300, 0x5A), ol::Utf8ToGbk("NOVA表"), "V3.2");
  Click(page->ConfigBox(), "config", File("n.pct", nova));
  EXPECT_EQ(asked, std::vector<std::string>{"config"});
  EXPECT_TRUE(page->ConfigBox()->isChecked());
  EXPECT_EQ(page->StatusText(0), QStringLiteral("PCT信息:NOVA表  版本:V3.2\n"));
  EXPECT_TRUE(Console().isEmpty()) << Console().toStdString();  // only a KALV5 table is listed

  Click(page->ImageBox(), "img", File("sys.IMG", Bytes(100, 0x11)));
  EXPECT_EQ(asked, (std::vector<std::string>{"config", "img"}));
  EXPECT_TRUE(page->ImageBox()->isChecked());
  EXPECT_TRUE(page->ConfigBox()->isChecked());
  EXPECT_EQ(page->ConfigBox()->text(), QStringLiteral("已打开配置文件"));
  EXPECT_EQ(page->ImageBox()->text(), QStringLiteral("已打开IMG文件"));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(OtherPageFilesTest, AKalv5TableIsListedOnTheConsoleWithItsNameInTheStatusBar) {
  Bytes body;
  for (const Bytes& r : {oltest::KalvRecordBytes(ol::Utf8ToGbk("音量"), '2', ol::Utf8ToGbk("中")),
                         oltest::KalvRecordBytes("BEEP", '1', "ON"),
                         // blank once its trailing blanks go: the list ends here
                         oltest::KalvRecordBytes("   ", '9', "after the list"),
                         oltest::KalvRecordBytes("LATER", '3', "not listed")})
    body.insert(body.end(), r.begin(), r.end());
  Click(page->ConfigBox(), "config", File("q.pct", oltest::MakePct(ol::console::kKalv5Tag, body, "Q60", "V2.1")));
  EXPECT_TRUE(page->ConfigBox()->isChecked());
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(page->StatusText(0), QStringLiteral("PCT信息:Q60  版本:V2.1\n"));
  EXPECT_EQ(Console(), QStringLiteral("\nQ60 配置信息:\n音量:中\nBEEP:ON\n"));
}

// Each refusal shows the message once, leaves the box unticked and clears status part 0
// (which showed the table loaded before); a cancelled dialog, or a file the image box
// does not keep, only leaves the box unticked.
TEST_F(OtherPageFilesTest, ARefusedFileShowsWhyAndUnticksItsBox) {
  Bytes badSum = oltest::MakePct(ol::console::kNovaTag, Bytes(100, 0x21));
  badSum[0x10] = badSum[0x10] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    bool image;         // the "系统配置IMG文件" box, else "配置文件"
    std::string path;   // "" cancels the dialog
    bool refused;       // the message and status part 0 cleared
  };
  const std::vector<Case> cases = {
      {"checksum differs", false, File("sum.pct", badSum), true},
      {"unknown mark", false, File("mark.pct", oltest::MakePct("OTHER-PCT       ", Bytes(8, 1))), true},
      {"shorter than its header", false, File("short.pct", Bytes(40, '0')), true},
      {"no such file", false, home / "gone.pct", true},
      {"dialog cancelled", false, "", false},
      {"no such image", true, home / "gone.img", true},
      {"an image of another kind", true, File("sys.bin", Bytes(10, 2)), false},
      {"image dialog cancelled", true, "", false},
  };
  const std::string table = File("good.pct", oltest::MakePct(ol::console::kNovaTag, Bytes(64, 7), "GOOD", "V1.0"));
  const QString tableStatus = QStringLiteral("PCT信息:GOOD  版本:V1.0\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewPage();
    Click(page->ConfigBox(), "config", table);
    ASSERT_EQ(page->StatusText(0), tableStatus);
    QPushButton* box = c.image ? page->ImageBox() : page->ConfigBox();
    if (box->isChecked()) Click(box, "config", "");  // untick: forget the table
    Click(box, c.image ? "img" : "config", c.path);
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(box->text(), c.image ? QStringLiteral("系统配置IMG文件") : QStringLiteral("配置文件"));
    EXPECT_EQ(boxes, c.refused ? std::vector<QString>{kRefusal} : std::vector<QString>{});
    EXPECT_EQ(page->StatusText(0), c.refused ? QString() : tableStatus);
  }
}

// A ticked box's file goes to the terminal's "@DownIni" / "@DownImg" as it is; after
// unticking, the same requests ask for a file again and send the one chosen then.
TEST_F(OtherPageFilesTest, UntickingForgetsTheFileSoTheTerminalsRequestAsksAgain) {
  const std::string ini1 = File("first.ini", oltest::B("[pos]\nid=1\n"));
  const std::string img1 = File("first.img", Bytes(300, 0xA1));
  const Bytes ini2 = oltest::B("[pos]\nid=2\n");
  const Bytes img2(200, 0xB2);
  const std::string ini2Path = File("second.ini", ini2);
  const std::string img2Path = File("second.img", img2);
  for (const bool untick : {false, true}) {
    SCOPED_TRACE(untick ? "unticked" : "kept");
    NewPage();
    Click(page->ConfigBox(), "config", ini1);
    Click(page->ImageBox(), "img", img1);
    ASSERT_TRUE(page->ConfigBox()->isChecked());
    ASSERT_TRUE(page->ImageBox()->isChecked());
    if (untick) {
      QTest::mouseClick(page->ConfigBox(), Qt::LeftButton);
      QTest::mouseClick(page->ImageBox(), Qt::LeftButton);
      EXPECT_FALSE(page->ConfigBox()->isChecked());
      EXPECT_FALSE(page->ImageBox()->isChecked());
      EXPECT_EQ(page->ConfigBox()->text(), QStringLiteral("配置文件"));
      EXPECT_EQ(page->ImageBox()->text(), QStringLiteral("系统配置IMG文件"));
    }
    asked.clear();
    answers = {{"config", ini2Path}, {"img", img2Path}};

    TestProgramModel model(ol::sim::SimPortOptions{}, {{TestProgramModel::Step::WaitForTool, "", 30000},
                                                       {TestProgramModel::Step::DownIni, "", 0},
                                                       {TestProgramModel::Step::DownImg, "", 0}});
    std::string error;
    ASSERT_TRUE(model.Start(&error)) << error;
    serialPorts = {model.SlavePath()};
    page->SetPortListers([this] { return serialPorts; }, [] { return std::vector<std::string>{}; });
    QTest::mouseClick(page->StartButton(), Qt::LeftButton);
    ASSERT_TRUE(page->ConnectionRunning());
    ASSERT_TRUE(WaitFor([&] { return model.Done(); })) << Console().toStdString();
    const auto records = model.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].what, "DownIni");
    EXPECT_EQ(records[1].what, "DownImg");
    EXPECT_TRUE(records[0].ok) << records[0].error;
    EXPECT_TRUE(records[1].ok) << records[1].error;
    const std::string iniSent(records[0].data.begin(), records[0].data.end());
    EXPECT_EQ(iniSent, untick ? std::string(ini2.begin(), ini2.end()) : home.Read("first.ini"));
    EXPECT_EQ(records[1].data, untick ? img2 : Bytes(300, 0xA1));
    EXPECT_EQ(asked, untick ? (std::vector<std::string>{"config", "img"}) : std::vector<std::string>{});
    // Both outcome lines are shown. Whether they read "成功" also depends on the terminal's
    // "END" coming within 300 ms, which a loaded test machine may miss; what was sent is
    // checked above.
    ASSERT_TRUE(WaitFor([&] { return Console().contains(QStringLiteral("系统配置IMG文件下载")); }))
        << Console().toStdString();
    EXPECT_TRUE(Console().contains(QStringLiteral("配置信息下载"))) << Console().toStdString();
    QTest::mouseClick(page->StartButton(), Qt::LeftButton);  // Stop
    EXPECT_FALSE(page->ConnectionRunning());
    EXPECT_TRUE(boxes.empty());
  }
}

}  // namespace
