// orchardline-cli console against the simulated terminal's test program: its text in
// UTF-8, the requests answered with the given files, dial number and serial number, the
// configuration table by the handshake download, and the end when the port goes away.
#include <gtest/gtest.h>

#include "console/ConfigFiles.h"
#include "sim/TestProgramModel.h"
#include "tests/console/ConsoleTestSupport.h"
#include "tests/support/ChildProcess.h"

using namespace oltest;
using Model = ol::sim::TestProgramModel;
using Step = Model::Step;

TEST(ConsoleCli, ServesAWholeProgramAndEndsWhenThePortCloses) {
  TempFiles tmp;
  Bytes table(3000);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 5 + 1);
  const Bytes nova = MakePct(ol::console::kNovaTag, table, "T", "0102");
  const std::string config = tmp.Write("table.pct", nova);

  Model model({}, {{Step::Pause, "", 500},
                   {Step::Text, "请按键 中文\r\n"},
                   {Step::SetTime, ""},
                   {Step::SetPhone, ""},
                   {Step::DownIni, ""},
                   {Step::SetSerial, ""},
                   {Step::ConfigError, ""}});
  std::string err;
  ASSERT_TRUE(model.Start(&err)) << err;
  ol::test::ChildProcess cli({ol::test::BuiltProgram("orchardline-cli"), "console", "--port", model.SlavePath(),
                              "--dial", "12345", "--config", config, "--serial-category", "VEX8330",
                              "--serial-version", "1.3A1", "--barcode", "B0001"},
                             ol::test::ChildProcess::Options{tmp.dir, true});
  ASSERT_TRUE(model.WaitDone(30000));
  model.Unplug();
  const int code = cli.Wait(10000);
  const std::string out = cli.ReadAll();
  EXPECT_EQ(code, 0) << out;
  const auto records = model.Records();
  ASSERT_EQ(records.size(), 5u) << out;
  for (const auto& r : records) EXPECT_TRUE(r.ok) << r.what << ": " << r.error;
  EXPECT_EQ(std::string(records[1].data.begin(), records[1].data.end()), "12345");
  EXPECT_EQ(records[2].data, nova);
  EXPECT_EQ(std::string(records[3].data.begin(), records[3].data.begin() + 9), "S7VEX8330");
  EXPECT_TRUE(std::equal(nova.begin(), nova.end(), records[4].data.begin()));
  EXPECT_NE(out.find("请按键 中文"), std::string::npos) << out;
  EXPECT_NE(out.find("下装硬件序列化成功!"), std::string::npos) << out;
  EXPECT_NE(out.find("Tol: ( 1 Frames )"), std::string::npos) << out;
}

TEST(ConsoleCli, UsageAndUnopenablePort) {
  TempFiles tmp;
  ol::test::ChildProcess none({ol::test::BuiltProgram("orchardline-cli"), "console"},
                              ol::test::ChildProcess::Options{tmp.dir, true});
  EXPECT_EQ(none.Wait(10000), 2);
  ol::test::ChildProcess bad({ol::test::BuiltProgram("orchardline-cli"), "console", "--port", "COM1020"},
                             ol::test::ChildProcess::Options{tmp.dir, true});
  EXPECT_EQ(bad.Wait(10000), 1);
  ol::test::ChildProcess dial({ol::test::BuiltProgram("orchardline-cli"), "console", "--port", "COM3", "--dial",
                               "0123456789012345"},
                              ol::test::ChildProcess::Options{tmp.dir, true});
  EXPECT_EQ(dial.Wait(10000), 2);
}
