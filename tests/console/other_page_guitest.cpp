// The "其他" page on the offscreen platform: its modes and controls, Start and Stop, the
// History log, the KALV5 switch, and a simulated terminal's test program run through the
// page's console (Chinese text in GBK, "@SetTime", "@SetPhoneNO", keys typed on the console).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextEdit>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/ConsoleSession.h"
#include "download/DownloadDriven.h"
#include "tests/console/ConsoleTestSupport.h"
#include "console/K420History.h"
#include "console/OtherPage.h"
#include "console/SetTimeThread.h"
#include "platform/DataDir.h"
#include "platform/Gbk.h"
#include "sim/SimPort.h"
#include "serialno/SerialNoPage.h"
#include "sim/TestProgramModel.h"
#include "sim/UsbEchoModel.h"
#include "tests/platform/temp_dir.h"
#include "tests/support/LocalTime.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kWaitMs = 10000;

template <class Pred>
bool WaitFor(Pred pred, int ms = kWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QTest::qWait(5);
  }
  return true;
}

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What the tool wrote to the terminal: up to n bytes within ms, the event loop turning.
Bytes Collect(ol::sim::SimPort& port, size_t n, int ms) {
  Bytes got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    uint8_t buf[64];
    const long r = port.ReadSome(buf, std::min(sizeof buf, n - got.size()), 5);
    if (r > 0) got.insert(got.end(), buf, buf + r);
    QTest::qWait(1);
  }
  return got;
}

class OtherPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ol::ResetAppDirectoryCache();
    page = std::make_unique<COtherPage>();
    page->SetMessageBoxHandler([this](const QString& text) { boxes.push_back(text); });
    page->SetFileDialogHandler([](const QString&) { return QString(); });
    page->SetPortListers([this] { return serialPorts; }, [this] { return usbPorts; });
    page->resize(900, 600);
    page->show();
  }
  void TearDown() override {
    page.reset();
    ol::ResetAppDirectoryCache();
  }

  // A terminal on a pty, listed as the only serial port (by its device path).
  void OpenTerminal() {
    std::string error;
    ASSERT_TRUE(terminal.Open({}, &error)) << error;
    serialPorts = {terminal.SlavePath()};
    page->SetPortListers([this] { return serialPorts; }, [this] { return usbPorts; });
    ASSERT_EQ(page->PortList()->count(), 1);
  }

  QString Console() const { return page->Console()->toPlainText(); }

  ol::test::TempDir home;
  ol::test::ScopedEnv env{"ORCHARDLINE_HOME", home.dir()};
  std::vector<std::string> serialPorts;
  std::vector<std::string> usbPorts;
  std::vector<QString> boxes;
  ol::sim::SimPort terminal;
  std::unique_ptr<COtherPage> page;
};

TEST_F(OtherPageTest, StartsInConsoleModeWithItsControlsAndClock) {
  EXPECT_EQ(page->CurrentMode(), COtherPage::kConsole);
  EXPECT_TRUE(page->ModeButton(COtherPage::kConsole)->isChecked());
  EXPECT_EQ(page->InputLabel()->text(), QStringLiteral("拨号号码(回车生效):"));
  EXPECT_EQ(page->StartButton()->text(), QStringLiteral("开始"));
  EXPECT_EQ(page->InputField()->maxLength(), 15);
  EXPECT_TRUE(page->SerialListTimerActive());
  EXPECT_FALSE(page->UsbListTimerActive());
  // "%ld-%02ld-%02ld %02ld:%02ld:%02ld"
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"))
                  .match(page->StatusText(2))
                  .hasMatch())
      << page->StatusText(2).toStdString();
}

TEST_F(OtherPageTest, EachModeShowsHidesAndRefreshesWhatItNeeds) {
  serialPorts = {"COM1", "COM2"};
  usbPorts = {"COM201"};
  page->SetPortListers([this] { return serialPorts; }, [this] { return usbPorts; });

  QTest::mouseClick(page->ModeButton(COtherPage::kK420Check), Qt::LeftButton);
  EXPECT_EQ(page->CurrentMode(), COtherPage::kK420Check);
  EXPECT_EQ(page->InputLabel()->text(), QStringLiteral("  工单号(回车生效):"));
  EXPECT_TRUE(page->InputField()->isVisible());
  EXPECT_EQ(page->PortList()->count(), 2);

  QTest::mouseClick(page->ModeButton(COtherPage::kBoardTest), Qt::LeftButton);
  EXPECT_FALSE(page->InputField()->isVisible());
  EXPECT_TRUE(page->SerialListTimerActive());

  QTest::mouseClick(page->ModeButton(COtherPage::kM605), Qt::LeftButton);
  EXPECT_FALSE(page->PortList()->isEnabled());
  EXPECT_FALSE(page->RequestBox()->isEnabled());
  EXPECT_FALSE(page->SerialListTimerActive());

  QTest::mouseClick(page->ModeButton(COtherPage::kUsbTest), Qt::LeftButton);
  EXPECT_EQ(page->CurrentMode(), COtherPage::kUsbTest);
  EXPECT_TRUE(page->PortList()->isEnabled());
  EXPECT_TRUE(page->UsbListTimerActive());
  ASSERT_EQ(page->PortList()->count(), 1);
  EXPECT_EQ(page->PortList()->currentText(), QStringLiteral("COM201"));

  // The timer notices a USB port that came (compared by count).
  usbPorts.push_back("COM202");
  EXPECT_TRUE(WaitFor([&] { return page->PortList()->count() == 2; }, 3000));

  QTest::mouseClick(page->ModeButton(COtherPage::kConsole), Qt::LeftButton);
  EXPECT_FALSE(page->UsbListTimerActive());
  EXPECT_EQ(page->PortList()->count(), 2);
  EXPECT_EQ(page->PortList()->currentText(), QStringLiteral("COM1"));
  serialPorts.push_back("COM3");
  EXPECT_TRUE(WaitFor([&] { return page->PortList()->count() == 3; }, 3000));
}

TEST_F(OtherPageTest, NothingStartsWithoutAPortOrAWorkerAndTheRequestBoxUntIcksWhileIdle) {
  // Console mode with an empty port list.
  ASSERT_EQ(page->PortList()->count(), 0);
  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  EXPECT_EQ(page->StartButton()->text(), QStringLiteral("开始"));
  EXPECT_FALSE(page->ConnectionRunning());
  EXPECT_TRUE(page->PortList()->isEnabled());

  QTest::mouseClick(page->RequestBox(), Qt::LeftButton);
  EXPECT_FALSE(page->RequestBox()->isChecked());
  EXPECT_FALSE(page->RequestTimerActive());

  // USB test mode with no USB device listed.
  QTest::mouseClick(page->ModeButton(COtherPage::kUsbTest), Qt::LeftButton);
  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], QStringLiteral("请将USB设备连接到PC上!"));
  EXPECT_EQ(page->StartButton()->text(), QStringLiteral("开始"));
  EXPECT_FALSE(page->Running());
}

// The USB throughput test against the echo device: the rate line in status part 1, the
// console mode button greyed while it runs, and Stop only asking the test to end (the
// button reads "开始" again once it has).
TEST_F(OtherPageTest, UsbTestRunsUntilStopAndRestoresTheControls) {
  ol::sim::UsbEchoModel device{ol::sim::SimPortOptions{}};
  std::string error;
  ASSERT_TRUE(device.Start(&error)) << error;
  usbPorts = {device.SlavePath()};
  page->SetPortListers([this] { return serialPorts; }, [this] { return usbPorts; });
  QTest::mouseClick(page->ModeButton(COtherPage::kUsbTest), Qt::LeftButton);
  ASSERT_EQ(page->PortList()->count(), 1);

  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(page->Running());
  EXPECT_EQ(page->StartButton()->text(), QStringLiteral("结束"));
  EXPECT_FALSE(page->ModeButton(COtherPage::kConsole)->isEnabled());
  EXPECT_FALSE(page->PortList()->isEnabled());
  EXPECT_FALSE(page->UsbListTimerActive());
  ASSERT_TRUE(WaitFor([&] { return device.Lengths().size() >= 3; })) << Console().toStdString();
  EXPECT_TRUE(WaitFor([&] { return !page->StatusText(1).isEmpty(); }, 3000));

  QTest::mouseClick(page->StartButton(), Qt::LeftButton);  // Stop
  ASSERT_TRUE(WaitFor([&] { return !page->Running(); }, 3000));
  EXPECT_EQ(page->StartButton()->text(), QStringLiteral("开始"));
  EXPECT_TRUE(page->ModeButton(COtherPage::kConsole)->isEnabled());
  EXPECT_TRUE(page->PortList()->isEnabled());
  EXPECT_TRUE(page->UsbListTimerActive());
  EXPECT_TRUE(WaitFor([&] { return device.GotExit(); }, 3000));
  EXPECT_TRUE(boxes.empty());
}

// The board test with nothing answering: its question is asked, and a Stop while it runs
// ends it within the bound whatever mode is selected by then.
TEST_F(OtherPageTest, BoardTestEndsOnStopFromAnotherMode) {
  OpenTerminal();  // a port that never answers
  std::atomic<int> asked{0};
  page->SetQuestionHandler([&](const QString&, const QString&) {
    ++asked;
    return true;  // test again
  });
  QTest::mouseClick(page->ModeButton(COtherPage::kBoardTest), Qt::LeftButton);
  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(page->Running());
  EXPECT_TRUE(page->SerialListTimerActive());  // the port list is refreshed throughout
  ASSERT_TRUE(WaitFor([&] { return asked.load() >= 1; })) << Console().toStdString();
  QTest::mouseClick(page->ModeButton(COtherPage::kConsole), Qt::LeftButton);
  const auto before = std::chrono::steady_clock::now();
  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !page->Running(); }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_EQ(page->StartButton()->text(), QStringLiteral("开始"));
  EXPECT_FALSE(page->ConnectionRunning());
}

TEST_F(OtherPageTest, HistoryLogNamesTheWorkOrderAndDateAndIsReadOnlyAfterEachLine) {
  EXPECT_EQ(ol::console::K420HistoryFileName("ABCDEFGHIJKLMNO", 2012, 6, 20), "ABCDEFGHIJKLMNO-20120620.txt");
  QTest::mouseClick(page->ModeButton(COtherPage::kK420Check), Qt::LeftButton);
  QTest::keyClicks(page->InputField(), QStringLiteral("W1234567890ABCDEF"));  // cut to 15
  QTest::keyClick(page->InputField(), Qt::Key_Return);
  EXPECT_EQ(page->InputText(), "W1234567890ABCD");

  page->SetTerminalIdentity(std::string("\x01\x02\xAB\xCD\xEF\x10\x20\x30", 8));
  const std::time_t when = ol::test::LocalTimeT(2012, 6, 20, 9, 5, 7);
  ASSERT_TRUE(page->WriteHistory(when));
  ASSERT_TRUE(page->WriteHistory(when + 1));  // a read-only file is written again
  const std::string path = ol::HistoryDirectory() + "W1234567890ABCD-20120620.txt";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0222, 0u);
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "01 02 ab cd ef 10 20 30  09:05:07\r\n"
            "01 02 ab cd ef 10 20 30  09:05:08\r\n");

  // A work order that would name a path outside the folder writes nothing.
  page->InputField()->setText(QStringLiteral("../x"));
  QTest::keyClick(page->InputField(), Qt::Key_Return);
  EXPECT_FALSE(page->WriteHistory(when));
}

TEST_F(OtherPageTest, ConsoleDropsItsFirstHalfPastTheLimit) {
  const QString line = QString(1000, QLatin1Char('x')) + QStringLiteral("\r\n");
  for (int i = 0; i < 140; ++i) page->AppendConsole(line);
  const int n = page->Console()->toPlainText().size();
  EXPECT_LE(n, COtherPage::kConsoleLimit);
  EXPECT_GT(n, COtherPage::kConsoleLimit / 2 - 2000);
  EXPECT_FALSE(page->Console()->toPlainText().contains(QLatin1Char('\r')));
}

// The KALV5 switch goes out on the running console's own port between the terminal's
// bursts (the terminal's side: read the 18-byte frame, answer, read the confirm); the
// console reads none of the reply and goes on afterwards. Without a running console there
// is no open port: "串口通讯失败" and nothing is written.
TEST_F(OtherPageTest, Kalv5SwitchUsesTheRunningConsolesPort) {
  OpenTerminal();
  const Bytes frame = {0xF6, 0x00, 0x0D, 0x51, 0x44, 0xDD, 0x5A, 0xA5, 0x00,
                       0xFF, 0x10, 0x09, 0x00, 0x00, 0x00, 0x00, 0xD1, 0x03};
  const Bytes confirm = {0x02, 0x00, 0x02, 0xF0, 0x05, 0xF5, 0x03};

  QTest::mouseClick(page->Kalv5Button(), Qt::LeftButton);  // idle
  EXPECT_TRUE(page->Kalv5Button()->isEnabled());
  EXPECT_EQ(boxes, std::vector<QString>{QStringLiteral("串口通讯失败")});
  EXPECT_TRUE(Collect(terminal, 1, 300).empty());

  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(page->ConnectionRunning());
  // The worker opens the port (and drops what waited there) after Start returns: say
  // "ready" until the console shows it.
  ASSERT_TRUE(WaitFor([&] {
    if (Console().contains(QStringLiteral("ready"))) return true;
    terminal.Write(B("ready\r\n"));
    QTest::qWait(50);
    return false;
  }));
  struct Case {
    Bytes reply;
    bool accepted;
  };
  const Case cases[] = {
      {{0x78, 0x0C, 0x36, 0x78, 0x00, 0x78, 0x11, 0x22, 0x33}, true},  // long reply, right start
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, true},                    // exactly 6 bytes
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, false},
      {{0x01, 0x02, 0x03}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.size());
    boxes.clear();
    terminal.ClearReceived();
    std::thread dev([&] {
      Bytes got(frame.size());
      if (terminal.ReadExact(got.data(), got.size(), 5000) != static_cast<long>(got.size())) return;
      if (!c.reply.empty()) terminal.Write(c.reply);
    });
    QTest::mouseClick(page->Kalv5Button(), Qt::LeftButton);
    EXPECT_FALSE(page->Kalv5Button()->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return page->Kalv5Button()->isEnabled(); })) << "the switch never ended";
    dev.join();
    Bytes expect = frame;
    if (c.accepted) expect.insert(expect.end(), confirm.begin(), confirm.end());
    Collect(terminal, c.accepted ? confirm.size() : 0, c.accepted ? 2000 : 0);
    EXPECT_EQ(terminal.Received(), expect);
    EXPECT_EQ(boxes, c.accepted ? std::vector<QString>{} : std::vector<QString>{QStringLiteral("串口通讯失败")});
  }
  EXPECT_TRUE(page->ConnectionRunning());
  EXPECT_FALSE(Console().contains(QChar(0x78))) << "the reply is the switch's, not the console's";
  terminal.Write(B("still here\r\n"));
  EXPECT_TRUE(WaitFor([&] { return Console().contains(QStringLiteral("still here")); }));

  // Stop while the switch waits for its reply: the button comes back, nothing hangs.
  QTest::mouseClick(page->Kalv5Button(), Qt::LeftButton);
  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  EXPECT_FALSE(page->ConnectionRunning());
  EXPECT_TRUE(WaitFor([&] { return page->Kalv5Button()->isEnabled(); }, 3000));
}

// A terminal's test program through the page: Chinese console text, the time and dial
// number requests answered byte for byte, keys typed on the console, and Stop.
TEST_F(OtherPageTest, TerminalTestProgramRunsThroughTheConsole) {
  OpenTerminal();
  QTest::keyClicks(page->InputField(), QStringLiteral("13912345678"));
  QTest::keyClick(page->InputField(), Qt::Key_Return);

  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(page->ConnectionRunning());
  EXPECT_EQ(page->StartButton()->text(), QStringLiteral("结束"));
  EXPECT_FALSE(page->PortList()->isEnabled());
  EXPECT_FALSE(page->ModeButton(COtherPage::kUsbTest)->isEnabled());
  EXPECT_FALSE(page->SerialListTimerActive());

  std::atomic<bool> timeOk{false}, dialOk{false};
  std::string timeDigits;
  std::thread dev([&] {
    terminal.Sleep(500);  // the connection opens its port for good on its worker
    terminal.Write(B(ol::Utf8ToGbk("测试程序开始\r\n")));
    terminal.Sleep(100);
    terminal.Write(B("@SetTime"));
    uint8_t cmd[8];
    if (terminal.ReadExact(cmd, 8, 3000) != 8 || std::string(cmd, cmd + 8) != "@SetTime") return;
    terminal.Write(B("OK"));
    uint8_t t[15];
    if (terminal.ReadExact(t, 15, 3000) != 15) return;
    timeDigits.assign(t, t + 14);
    uint8_t x = 0;
    for (int i = 0; i < 14; ++i) x ^= t[i];
    if (x != t[14]) return;
    terminal.Write(B("END"));
    timeOk = true;
    terminal.Sleep(100);

    terminal.Write(B("@SetPhoneNO"));
    uint8_t cmd2[11];
    if (terminal.ReadExact(cmd2, 11, 3000) != 11 || std::string(cmd2, cmd2 + 11) != "@SetPhoneNO") return;
    terminal.Write(B("OK"));
    uint8_t f[17];
    if (terminal.ReadExact(f, 17, 3000) != 17) return;
    const std::array<uint8_t, 17> expect = ol::console::DialFrame("13912345678");
    if (!std::equal(expect.begin(), expect.end(), f)) return;
    terminal.Write(B("END"));
    dialOk = true;
    terminal.Sleep(100);
    terminal.Write(B(ol::Utf8ToGbk("请按键继续\r\n")));
  });
  ASSERT_TRUE(WaitFor([&] { return Console().contains(QStringLiteral("请按键继续")); })) << Console().toStdString();
  dev.join();
  EXPECT_TRUE(timeOk.load());
  EXPECT_TRUE(dialOk.load());
  EXPECT_EQ(timeDigits.size(), 14u);
  const QString text = Console();
  EXPECT_TRUE(text.contains(QStringLiteral("测试程序开始"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("拨号号码:13912345678"))) << text.toStdString();
  EXPECT_EQ(text.count(QStringLiteral("设置成功!")), 2) << text.toStdString();

  // Keys typed on the console go to the terminal through the keyboard mapping.
  terminal.ClearReceived();
  page->Console()->setFocus();
  QTest::keyClick(page->Console(), Qt::Key_A, Qt::NoModifier);
  QTest::keyClick(page->Console(), Qt::Key_Exclam, Qt::ShiftModifier);
  QTest::keyClick(page->Console(), Qt::Key_Return);
  EXPECT_EQ(Collect(terminal, 3, 3000), B("a!\r"));

  // The console request box while connected: ticked starts the 90 ms key.
  page->RequestBox()->click();
  EXPECT_TRUE(page->RequestBox()->isChecked());
  EXPECT_TRUE(page->RequestTimerActive());
  EXPECT_EQ(Collect(terminal, 2, 3000), Bytes({0xB0, 0xB0}));

  // A second Start acts as Stop.
  const auto before = std::chrono::steady_clock::now();
  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_FALSE(page->ConnectionRunning());
  EXPECT_EQ(page->StartButton()->text(), QStringLiteral("开始"));
  EXPECT_FALSE(page->RequestBox()->isChecked());
  EXPECT_FALSE(page->RequestTimerActive());
  EXPECT_TRUE(page->PortList()->isEnabled());
  EXPECT_TRUE(page->ModeButton(COtherPage::kUsbTest)->isEnabled());
  EXPECT_TRUE(page->SerialListTimerActive());
}

// A mode change while the console runs: Stop still ends the connection.
TEST_F(OtherPageTest, StopEndsTheConnectionWhateverModeIsSelected) {
  OpenTerminal();
  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(page->ConnectionRunning());
  QTest::mouseClick(page->ModeButton(COtherPage::kM605), Qt::LeftButton);
  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  EXPECT_FALSE(page->ConnectionRunning());
  EXPECT_EQ(page->StartButton()->text(), QStringLiteral("开始"));
  EXPECT_TRUE(boxes.empty());
}

}  // namespace

namespace {

// The terminal's test program with a serial number hand-over: the console runs, the
// serial number page takes the console port, writes the serial through it and gives it
// back, and the console goes on with the terminal's text.
TEST_F(OtherPageTest, SerialNumberHandOverRunsThroughTheSerialNumberPage) {
  using ol::sim::TestProgramModel;
  TestProgramModel model(ol::sim::SimPortOptions{},
                         {{TestProgramModel::Step::WaitForTool, "", 30000},
                          {TestProgramModel::Step::Text, "序列号测试开始\r\n", 0},
                          {TestProgramModel::Step::SetTime, "", 0},
                          {TestProgramModel::Step::SetSerial, "", 0},
                          {TestProgramModel::Step::Text, "全部测试完成\r\n", 0}});
  std::string error;
  ASSERT_TRUE(model.Start(&error)) << error;
  serialPorts = {model.SlavePath()};

  CSerialNoPage serialPage;
  std::vector<QString> serialBoxes;
  serialPage.SetMessageBoxHandler([&](const QString& text, QMessageBox::Icon) { serialBoxes.push_back(text); });
  serialPage.resize(700, 520);
  serialPage.show();
  auto type = [&](const QString& text) {
    QTest::keyClicks(serialPage.input, text);
    QTest::keyClick(serialPage.input, Qt::Key_Return);
  };
  // The serial number page's wizard: category and version.
  QTest::keyClick(&serialPage, Qt::Key_Return);
  ASSERT_EQ(serialPage.Step(), 1);
  type(QStringLiteral("VEX"));
  type(QStringLiteral("1"));
  ASSERT_EQ(serialPage.Step(), 3);

  std::vector<int> selected;
  OtherPageLinks links;
  links.serialNo = &serialPage;
  links.selectPage = [&](int index) {
    selected.push_back(index);
    return 0;
  };
  page->SetLinks(std::move(links));
  page->SetPortListers([this] { return serialPorts; }, [this] { return usbPorts; });
  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(page->ConnectionRunning());

  ASSERT_TRUE(WaitFor([&] { return serialPage.Driven(); })) << Console().toStdString();
  EXPECT_EQ(selected, std::vector<int>{COtherPage::kSerialNoTab});
  type(QStringLiteral("11"));  // the bar code: the page writes the serial over the console port
  ASSERT_TRUE(model.WaitDone(kWaitMs));
  ASSERT_TRUE(WaitFor([&] { return Console().contains(QStringLiteral("全部测试完成")); })) << Console().toStdString();
  EXPECT_FALSE(serialPage.Driven());
  EXPECT_EQ(selected, (std::vector<int>{COtherPage::kSerialNoTab, COtherPage::kOwnTab}));

  const auto records = model.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].what, "SetTime");
  EXPECT_TRUE(records[0].ok) << records[0].error;
  EXPECT_EQ(records[1].what, "SetSerial");
  EXPECT_TRUE(records[1].ok) << records[1].error;
  EXPECT_EQ(std::string(records[1].data.begin(), records[1].data.end()), "S3VEX112110000000000000000000000");  // the first 32 characters
  const QString text = Console();
  EXPECT_TRUE(text.contains(QStringLiteral("序列号测试开始"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("下装硬件序列化成功!"))) << text.toStdString();
  EXPECT_TRUE(serialBoxes.empty());

  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  EXPECT_FALSE(page->ConnectionRunning());
  page.reset();  // before the serial number page it drove
}

}  // namespace

namespace {

// The download page's driven interface as the page uses it: the file list calls on the
// UI thread and one download over the console port on the console's worker. The real
// download page's single download over a lent port has its own tests.
class RecordingDownload : public CDownloadDriven {
 public:
  void ClearFileList() override { calls.push_back("clear"); }
  bool OpenFiles() override {
    calls.push_back("open");
    return openOk;
  }
  std::string LastFileNameUtf8() const override { return "T83XX测试.bin"; }
  int RunExternalDownload(ol::Port& port, ol::StopToken) override {
    portOpen = port.IsOpen();
    ++runs;
    return result;
  }
  void StopExternalDownload() override { ++stops; }

  std::vector<std::string> calls;
  bool openOk = true;
  int result = 0;
  std::atomic<int> runs{0};
  std::atomic<int> stops{0};
  std::atomic<bool> portOpen{false};
};

// The terminal's "Download Config" menu answered with '3' on the console: the table goes
// by the handshake download, then the 83XX test file over the same port.
TEST_F(OtherPageTest, ConfigDownloadFromTheMenuThenTheTestFile) {
  using ol::sim::TestProgramModel;
  const Bytes table = oltest::MakePct(ol::console::kNovaTag, Bytes(5000, 0x5A));
  home.Write("table.pct", std::string(table.begin(), table.end()));
  const QString tablePath = QString::fromStdString(home / "table.pct");
  page->SetFileDialogHandler([&](const QString& kind) { return kind == "config" ? tablePath : QString(); });

  RecordingDownload download;
  std::vector<int> selected;
  OtherPageLinks links;
  links.download = &download;
  links.selectPage = [&](int index) {
    selected.push_back(index);
    return 0;
  };
  page->SetLinks(std::move(links));

  // The "83XX测试文件" box: the download page's list is emptied, then filled.
  QTest::mouseClick(page->TestFileBox(), Qt::LeftButton);
  EXPECT_EQ(download.calls, (std::vector<std::string>{"clear", "open"}));
  EXPECT_TRUE(page->TestFileBox()->isChecked());
  EXPECT_EQ(page->TestFileBox()->text(), QStringLiteral("已打开测试文件"));
  EXPECT_EQ(page->StatusText(1), QStringLiteral("T83XX测试.bin"));

  TestProgramModel model(ol::sim::SimPortOptions{},
                         {{TestProgramModel::Step::WaitForTool, "", 30000}, {TestProgramModel::Step::DownloadMenu, "", 10000}});
  std::string error;
  ASSERT_TRUE(model.Start(&error)) << error;
  serialPorts = {model.SlavePath()};
  page->SetPortListers([this] { return serialPorts; }, [this] { return usbPorts; });
  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(page->ConnectionRunning());
  ASSERT_TRUE(WaitFor([&] { return page->Connection()->DownloadOffered(); })) << Console().toStdString();
  page->Console()->setFocus();
  QTest::keyClick(page->Console(), Qt::Key_3);
  ASSERT_TRUE(WaitFor([&] { return model.Done(); })) << Console().toStdString();
  const auto records = model.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].what, "Download");
  EXPECT_TRUE(records[0].ok) << records[0].error;
  ASSERT_TRUE(WaitFor([&] { return Console().contains(QStringLiteral("文件下载成功!")); })) << Console().toStdString();
  EXPECT_EQ(download.runs.load(), 1);
  EXPECT_TRUE(download.portOpen.load());
  EXPECT_TRUE(Console().contains(QStringLiteral("\nT83XX测试.bin文件下载成功!\n"))) << Console().toStdString();
  EXPECT_EQ(Console().count(QStringLiteral("文件下载成功!")), 1) << "the outcome is shown once";
  EXPECT_EQ(selected, (std::vector<int>{COtherPage::kDownloadTab, COtherPage::kOwnTab}));

  // Stop also stops a download the download page may be running for the console.
  QTest::mouseClick(page->StartButton(), Qt::LeftButton);
  EXPECT_FALSE(page->ConnectionRunning());
  EXPECT_GE(download.stops.load(), 1);

  // A failed file choice unticks the box and clears status part 1.
  QTest::mouseClick(page->TestFileBox(), Qt::LeftButton);  // untick
  EXPECT_EQ(page->TestFileBox()->text(), QStringLiteral("测试文件"));
  download.openOk = false;
  QTest::mouseClick(page->TestFileBox(), Qt::LeftButton);
  EXPECT_FALSE(page->TestFileBox()->isChecked());
  EXPECT_TRUE(page->StatusText(1).isEmpty());
}

}  // namespace
