// The serial number page with M605 ticked, through pcscd, the virtual reader and the
// simulated M605: a serial, then the manufacture date, both logged.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <thread>

#include "platform/DataDir.h"
#include "platform/Pcsc.h"
#include "serialno/SerialNoPage.h"
#include "serialno/SerialNumber.h"
#include "sim/M605CardModel.h"
#include "tests/platform/temp_dir.h"
#include "tests/serialno/PcscLock.h"
#include "tests/support/PcscCards.h"

namespace {

using namespace ol::serialno;

// Turns the UTF-8 status constants into QString for comparison with label text.
QString U(const char* t) { return QString::fromUtf8(t); }

TEST(SerialNoPagePcsc, M605SerialAndDate) {
  ol::test::TempDir home;
  ol::test::ScopedEnv env{"ORCHARDLINE_HOME", home.dir()};
  // ScopedEnv points the data folder at the temporary home, and the cache reset makes the page and
  // ReadManuDate use it.
  ol::ResetAppDirectoryCache();
  ol::sim::M605CardModel card;
  // Waits up to 5 s for the first virtual reader to be free, then starts the card on it.
  ASSERT_TRUE(ol::test::StartCardWhenFree(card, ol::test::kFirstVirtualReader, 5000));
  {
    // The block destroys the page before the card is stopped.
    CSerialNoPage page;
    page.show();
    QTest::mouseClick(page.m605Box, Qt::LeftButton);
    QTest::keyClick(&page, Qt::Key_Return);
    QTest::keyClicks(page.input, QStringLiteral("M605"));
    QTest::keyClick(page.input, Qt::Key_Return);
    QTest::keyClicks(page.input, QStringLiteral("A1"));
    QTest::keyClick(page.input, Qt::Key_Return);
    // Category M605 and version A1 are entered, and step 3 waits for the barcode.
    ASSERT_EQ(page.Step(), 3);
    QTest::keyClicks(page.input, QStringLiteral("5"));
    QTest::keyClick(page.input, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.IsRunning(); }, 15000));
    QTest::qWait(20);
    EXPECT_EQ(page.status->text(), U(kTextSerialDone));
    // "S4M605", '2' with "A1", '1' with "5", then zeros to 32 characters.
    const QString serial = QStringLiteral("S4M6052A115000000000000000000000");
    EXPECT_EQ(page.currentSerial->text(), serial);

    QTest::mouseClick(page.dateModifyButton, Qt::LeftButton);
    QTest::keyClicks(page.dateField, QStringLiteral("2412"));
    QTest::mouseClick(page.dateModifyButton, Qt::LeftButton);
    // The confirmed date "2412" goes to the card over USB.
    QTest::mouseClick(page.dateDownloadButton, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.IsRunning(); }, 15000));
    QTest::qWait(20);
    EXPECT_EQ(page.dateStatus->text(), U(kTextDateDone));
    EXPECT_EQ(ReadManuDate(), "2412");

    // Card record 0 is the serial and record 1 is the date.
    ASSERT_TRUE(card.WaitForRecords(2, 1000));
    EXPECT_EQ(QString::fromStdString(card.Records()[0].text), serial);
    EXPECT_EQ(card.Records()[1].text, "2412");
    // Both lines carry the last serial: the date line too.
    const QString log = QString::fromStdString(home.Read("History/BarCode.log"));
    // Each line ends with a blank, the serial and CRLF, so counting that text counts the lines.
    EXPECT_EQ(log.count(QStringLiteral(" ") + serial + QStringLiteral("\r\n")), 2) << log.toStdString();
  }
  // The card is stopped only after the page is gone, so the next test finds the reader free.
  card.Stop();
  ol::ResetAppDirectoryCache();
}

}  // namespace
