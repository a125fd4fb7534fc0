// "M605设置" started from the "其他" page: the PC's time goes to a simulated M605 through
// pcscd and the virtual reader, the console shows the exchange, and Stop ends the polling.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextEdit>
#include <memory>

#include "console/OtherPage.h"
#include "platform/DataDir.h"
#include "sim/M605CardModel.h"
#include "tests/platform/temp_dir.h"
#include "tests/serialno/PcscLock.h"
#include "tests/support/PcscCards.h"

namespace {

TEST(OtherPageM605, TimeIsSetThroughTheReaderUntilStop) {
  ol::test::TempDir home;
  ol::test::ScopedEnv env{"ORCHARDLINE_HOME", home.dir()};
  // Reset after env is set, so the page reads the temporary home.
  ol::ResetAppDirectoryCache();
  ol::sim::M605CardModel card;
  // Puts the card on the first virtual reader, giving up after 5 s if the reader stays busy.
  ASSERT_TRUE(ol::test::StartCardWhenFree(card, ol::test::kFirstVirtualReader, 5000));
  {
    // Scoped so the page is destroyed before card.Stop().
    COtherPage page;
    std::vector<QString> boxes;
    page.SetMessageBoxHandler([&](const QString& text) { boxes.push_back(text); });
    page.resize(900, 600);
    page.show();
    QTest::mouseClick(page.ModeButton(COtherPage::kM605), Qt::LeftButton);
    QTest::mouseClick(page.StartButton(), Qt::LeftButton);
    ASSERT_TRUE(page.Running());
    EXPECT_EQ(page.StartButton()->text(), QStringLiteral("结束"));

    // The card's first record is the time the page wrote.
    ASSERT_TRUE(card.WaitForRecords(1, 15000));
    const auto records = card.Records();
    EXPECT_EQ(records[0].kind, ol::sim::M605Record::kTime);
    EXPECT_TRUE(records[0].ok);
    EXPECT_EQ(records[0].text.size(), 14u);  // YYYYMMDDhhmmss
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.Console()->toPlainText().contains(QStringLiteral("设置成功!")); },
                                5000))
        << page.Console()->toPlainText().toStdString();
    EXPECT_TRUE(page.Console()->toPlainText().contains(QStringLiteral("PC日期和时间: ")));

    // The second click on the same button stops the polling.
    QTest::mouseClick(page.StartButton(), Qt::LeftButton);  // Stop
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.Running(); }, 5000));
    EXPECT_EQ(page.StartButton()->text(), QStringLiteral("开始"));
    EXPECT_TRUE(boxes.empty());
  }
  card.Stop();
  ol::ResetAppDirectoryCache();
}

}  // namespace
