// A simulated terminal's whole test program served by the console connection: Chinese
// text, the time, the dial number, an INI file, KALV5 values, the serial number through
// the hand-over, the configuration table by the menu's '3' and by the error line, and
// the COM port search. Each record is what the terminal received.
#include <gtest/gtest.h>

#include "console/SetTimeThread.h"
#include "serialno/Exchanges.h"
#include "sim/TestProgramModel.h"
#include "tests/console/ConsoleTestSupport.h"

using namespace ol::console;
using namespace oltest;
using Model = ol::sim::TestProgramModel;
using Step = Model::Step;

TEST(TestProgram, WholeProgramThroughTheConsole) {
  TempFiles tmp;
  const Bytes ini = {'[', 'P', 'O', 'S', ']', '\r', '\n', 'a', '=', '1'};
  Bytes table(5000 - 64);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 3);
  const Bytes nova = MakePct(kNovaTag, table, "NOVA表", "0102");
  Bytes kalvBody = KalvRecordBytes("Printer", '1', "yes");
  const Bytes r2 = KalvRecordBytes("Modem", '0', "no");
  kalvBody.insert(kalvBody.end(), r2.begin(), r2.end());

  RecordingConsole view;
  view.files = {tmp.Write("pos.ini", ini), tmp.Write("q.pct", MakePct(kKalv5Tag, kalvBody, "Q60")),
                tmp.Write("n.pct", nova)};
  ConfigFiles files;
  ConsoleDrivers drivers;
  SetTimeThread* self = nullptr;
  const std::string serial = "S7VEX8330" + std::string(23, '0');
  drivers.serialHandOver = [&](ol::Port& p) {
    const ol::Result r = ol::serialno::SendSerialOverPort(p, serial);
    self->HandOverEnded();
    return r.ok();
  };
  drivers.listSerialPorts = [] { return std::vector<std::string>{}; };

  // The pause lets the console open its port before the terminal starts talking.
  Model model({}, {{Step::Pause, "", 300},
                   {Step::Text, "测试程序 V1.0\r\n"},
                   {Step::SetTime, ""},
                   {Step::SetPhone, ""},
                   {Step::DownIni, ""},
                   {Step::Kalv5Config, ""},
                   {Step::SetSerial, ""},
                   {Step::DownloadMenu, "", 10000},
                   {Step::ConfigError, ""},
                   {Step::TestCom, ""},
                   {Step::Text, "结束\r\n"}});
  std::string err;
  ASSERT_TRUE(model.Start(&err)) << err;
  SetTimeThread conn(view, files, drivers);
  self = &conn;
  conn.SetDialNumber("075512345");
  ASSERT_TRUE(conn.Start({model.SlavePath(), ConsoleMode::Console, false}));
  // The operator presses '3' while the menu is the last thing the terminal wrote.
  ASSERT_TRUE(WaitUntil([&] { return conn.DownloadOffered() || model.Done(); }, 20000));
  EXPECT_TRUE(conn.SendKey('3'));
  ASSERT_TRUE(model.WaitDone(30000));
  EXPECT_TRUE(WaitUntil([&] { return view.Text().find("结束") != std::string::npos; }, 3000));
  EXPECT_TRUE(conn.Stop());

  const auto records = model.Records();
  ASSERT_EQ(records.size(), 8u);
  for (const auto& r : records) EXPECT_TRUE(r.ok) << r.what << ": " << r.error;
  EXPECT_EQ(records[0].what, "SetTime");
  EXPECT_EQ(records[0].data.size(), 14u);
  EXPECT_EQ(std::string(records[1].data.begin(), records[1].data.end()), "075512345");
  EXPECT_EQ(records[2].data, ini);
  EXPECT_EQ(records[3].data, (Bytes{1, 0}));
  EXPECT_EQ(std::string(records[4].data.begin(), records[4].data.end()), serial);
  for (int i : {5, 6}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].what, "Download");
    ASSERT_EQ(records[i].data.size(), 5120u);  // 4096 + 1024, the rest 0xFF
    EXPECT_TRUE(std::equal(nova.begin(), nova.end(), records[i].data.begin()));
  }
  EXPECT_EQ(std::string(records[7].data.begin(), records[7].data.end()), "WRONG");
  const std::string text = view.Text();
  EXPECT_NE(text.find("测试程序 V1.0"), std::string::npos);
  EXPECT_NE(text.find("\r\n设置成功!"), std::string::npos);
  EXPECT_NE(text.find("拨号号码:075512345"), std::string::npos);
  EXPECT_NE(text.find("\r\n配置信息下载成功!"), std::string::npos);
  EXPECT_NE(text.find("\r\nKALV5配置下载成功!"), std::string::npos);
  EXPECT_NE(text.find("Tol: ( 2 Frames )"), std::string::npos);
  EXPECT_EQ(conn.Counts().failures, 0);
  EXPECT_EQ(view.asked, (std::vector<std::string>{"config", "config", "config"}));
}
