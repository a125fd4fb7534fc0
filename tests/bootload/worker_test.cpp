// Whole runs of each boot type against the simulated devices, as the page starts them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "bootload/BootFiles.h"
#include "bootload/BootTestView.h"
#include "bootload/BootWorker.h"
#include "platform/Clock.h"
#include "platform/DataDir.h"
#include "platform/temp_dir.h"
#include "sim/BootFixtures.h"
#include "sim/BootModel.h"
#include "sim/RomLoaderModel.h"
#include "sim/SysMemModel.h"

namespace ol {
namespace {

// Copies the bytes one for one into a std::string, zero bytes included, because the temporary
// folder writes text.
std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

using test::Com;

class WorkerTest : public ::testing::Test {
 protected:
  // The data folder (and its ports/ folder, where the models publish COMn) is this test's.
  WorkerTest() : env_("ORCHARDLINE_HOME", home_.dir()) { ResetAppDirectoryCache(); }
  // Resets the cache again so that this test's folder does not stay cached for the next test.
  ~WorkerTest() override { ResetAppDirectoryCache(); }

  // Returns the full path inside the test's folder; the tests pass it as a boot or program path.
  std::string File(const std::string& name, const std::vector<uint8_t>& bytes) {
    home_.Write(name, Str(bytes));
    return home_ / name;
  }
  // The boot file must already exist: storedLength comes from ChooseBootFile's downloadLength, and
  // a choice other than Ok only records a failure, so a job is still returned.
  BootJob Job(int bootType, const std::string& bootPath, const std::string& port) {
    BootJob job;
    job.portText = port;
    job.programs.bootType = bootType;
    job.programs.bootPath = bootPath;
    BootFileInfo info;
    EXPECT_EQ(ChooseBootFile(bootPath, info), FileChoice::Ok);
    job.storedLength = info.downloadLength;
    // A 200 ms settle keeps the runs short, while the 20 s USB wait leaves room for the simulated
    // USB port to appear.
    job.timings.selfCheckSettleMs = 200;
    job.timings.usb.waitMs = 20000;
    return job;
  }
  // Takes the job by value so it can be moved into the worker; the identity is kept after the run
  // for the tests to check.
  bool Run(BootJob job) {
    BootWorker worker(std::move(job), view_, cancel_, counter_);
    bool ok = worker.Run();
    identity_ = worker.Identity();
    return ok;
  }
  template <typename Model>
  void WaitFor(Model&& done, uint32_t ms = 3000) {
    for (uint64_t t0 = TickMs(); TickMs() - t0 < ms && !done();)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  test::TempDir home_;
  test::ScopedEnv env_;
  test::RecordingBootView view_;
  BootCancel cancel_;
  // Shared with every worker; after one successful SysMem run it reads 1, and after a failed USB
  // search it stays 0.
  std::atomic<uint32_t> counter_{0};
  std::string identity_;
};

TEST_F(WorkerTest, FactoryProgramRun) {
  sim::BootModel model(Com(5), {});
  ASSERT_TRUE(model.Start());
  std::vector<uint8_t> file = sim::BuildBootFile("KALV5-CTRL-", 9000);
  ASSERT_TRUE(Run(Job(kBootFactory, File("factory.bin", file), "COM5")));
  ASSERT_EQ(model.Programs().size(), 1u);
  EXPECT_EQ(model.Programs()[0].data, file);
  std::vector<std::string> calls = view_.Calls();
  // The controls are turned off first and turned on again last.
  EXPECT_EQ(calls.front(), "controls:off");
  EXPECT_EQ(calls.back(), "controls:on");
  EXPECT_EQ(view_.LastStatus(), "本次下装成功!");
  EXPECT_TRUE(view_.SawStatus("正在握手..."));
}

TEST_F(WorkerTest, FactoryLoopStopsInTheWaitBetweenBoards) {
  sim::BootModel model(Com(5), {});
  ASSERT_TRUE(model.Start());
  BootJob job = Job(kBootFactory, File("factory.bin", sim::BuildBootFile("KALV5-CTRL-", 3000)), "COM5");
  job.loop = true;
  job.timings.loopStepMs = 200;
  // Sets stop only after the loop's status has appeared, so the stop arrives during the 200 ms
  // wait before the next board and exactly one program is recorded.
  std::thread stopper([&] {
    WaitFor([&] { return view_.SawStatus("本次下装成功! 1秒后重新开始."); }, 10000);
    view_.stop = true;
  });
  EXPECT_FALSE(Run(job));
  stopper.join();
  EXPECT_EQ(model.Programs().size(), 1u);
  EXPECT_EQ(view_.LastStatus(), "用户取消退出!");
  EXPECT_EQ(view_.Calls().back(), "controls:on");
}

TEST_F(WorkerTest, RomImageThenMonitorProgram) {
  sim::RomLoaderModel model(Com(6), {});
  ASSERT_TRUE(model.Start());
  // The file is 36720 bytes: the first 22528 go to memory, byte 22528 stays 0xFF, and the bytes
  // from 30720 to the end (6000 of them) are the monitor program.
  std::vector<uint8_t> file = sim::BuildBootFile("VOLTAN2-BOOT    ", 30720 + 6000);
  BootJob job = Job(kBootRom, File("rom.bin", file), "COM6");
  job.driven = true;
  ASSERT_TRUE(Run(job));
  // The model files the monitor program under the board after its last answer.
  WaitFor([&] { return !model.Boards()[0].monitor.empty(); });
  auto board = model.Boards()[0];
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 22528, board.memory.begin()));
  EXPECT_EQ(board.memory[22528], 0xFF);
  EXPECT_EQ(board.monitor, std::vector<uint8_t>(file.begin() + 30720, file.end()));
  EXPECT_EQ(view_.LastStatus(), "本次下装成功!");
  EXPECT_EQ(identity_, "VOLTAN2-CB0012345678");
  EXPECT_EQ(view_.CountOf("identity:VOLTAN2-"), 1u);
  EXPECT_EQ(view_.CountOf("front:"), 1u);
  EXPECT_EQ(view_.CountOf("driver-done:"), 1u);
  EXPECT_TRUE(view_.Messages().empty());
}

TEST_F(WorkerTest, DrivenRomRunThatFailsAsksForTheBoardAgain) {
  sim::RomLoaderModel model(Com(6), {});
  ASSERT_TRUE(model.Start());
  // From 2049 on, the model answers with a status error, so the image never completes and no
  // identity is reported. The driver is still told that the run is done.
  model.SetFault("status-error-from", 2049);
  BootJob job = Job(kBootRom, File("rom.bin", sim::BuildBootFile("VOLTAN2-BOOT    ", 22528)), "COM6");
  job.driven = true;
  EXPECT_FALSE(Run(job));
  EXPECT_EQ(view_.LastStatus(), "下载失败!");
  EXPECT_EQ(view_.Messages(), std::vector<std::string>{"本次下载失败，请重新对该板进行下载!"});
  EXPECT_EQ(view_.CountOf("identity:VOLTAN2-"), 0u);
  EXPECT_EQ(view_.CountOf("driver-done:"), 1u);
  // The board was started anyway when the run stopped before its start command.
  WaitFor([&] { return model.Boards()[0].started; });
  EXPECT_TRUE(model.Boards()[0].started);
}

TEST_F(WorkerTest, SysMemImageWithoutProductionPrograms) {
  sim::SysMemModel model(Com(7), {});
  ASSERT_TRUE(model.Start());
  std::vector<uint8_t> file = sim::BuildBootFile("KALV5-BOOT      ", 6000);
  ASSERT_TRUE(Run(Job(kBootSysMem, File("boot.bin", file), "COM7")));
  std::vector<uint8_t> flash = model.Flash();
  EXPECT_TRUE(std::equal(file.begin(), file.end(), flash.begin()));
  EXPECT_EQ(view_.LastStatus(), "本次下装成功!");
  // This counter, and the view's counter line, count only the successful run.
  EXPECT_EQ(counter_.load(), 1u);
  EXPECT_EQ(view_.CountOf("counter:成功下载:1 次"), 1u);
}

// ctrlType picks the control program; selfCheck is the model's answer when type3 is set; kinds
// lists the programs in the order the USB model should receive them; status is the expected last
// status.
struct ProductionCase {
  const char* name;
  char ctrlType;
  bool type3;
  int selfCheck;
  std::vector<char> kinds;
  std::string status;
};

class ProductionTest : public WorkerTest, public ::testing::WithParamInterface<ProductionCase> {};

TEST_P(ProductionTest, ProgramsOverTheNewUsbPort) {
  const ProductionCase& c = GetParam();
  sim::SysMemModelOptions o;
  o.usbCom = 9;
  // -1 is used when the case is not type3.
  o.usbBoot.selfCheckResult = c.type3 ? c.selfCheck : -1;
  o.usbBoot.filesysIdentity = 0x4455;
  sim::SysMemModel model(Com(8), o);
  ASSERT_TRUE(model.Start());
  std::vector<uint8_t> boot = sim::BuildBootFile("KALV5-BOOT      ", 5000);
  BootJob job = Job(kBootSysMem, File("boot.bin", boot), "COM8");
  std::map<char, std::vector<uint8_t>> files = {
      {'D', sim::BuildSflashProgram(7000)},      {'C', sim::BuildCtrlProgram(c.ctrlType, 5000)},
      {'T', sim::BuildSpaceTable(600)},          {'F', sim::BuildFilesysProgram(0x4455, 4200)},
      {'U', sim::BuildUserProgram(300)},
  };
  job.programs.sflashPath = File("sflash.bin", files['D']);
  job.programs.ctrlPath = File("ctrl.bin", files['C']);
  job.programs.spacePath = File("space.spa", files['T']);
  job.programs.filesysPath = File("fs.bin", files['F']);
  job.programs.userPath = File("user.bin", files['U']);
  job.programs.filesysIdentity = 0x4455;
  job.type3 = c.type3;
  // Run must return true exactly when the expected status is the success text.
  EXPECT_EQ(Run(job), c.status == "本次下装成功!");
  EXPECT_EQ(view_.LastStatus(), c.status);
  EXPECT_TRUE(view_.SawStatus("正在搜索USB端口..."));
  std::vector<uint8_t> flash = model.Flash();
  EXPECT_TRUE(std::equal(boot.begin(), boot.end(), flash.begin()));
  ASSERT_NE(model.Usb(), nullptr);
  auto programs = model.Usb()->Programs();
  std::vector<char> kinds;
  for (const auto& p : programs) {
    kinds.push_back(p.kind);
    EXPECT_TRUE(p.complete) << p.kind << ": " << p.error;
    EXPECT_EQ(p.data, files[p.kind]) << p.kind;
  }
  // In type3_self_check_error the run stops after D and C, so T, F and U are never sent.
  EXPECT_EQ(kinds, c.kinds);
  // The self-check is answered once for type3 cases and never for type2.
  EXPECT_EQ(model.Usb()->SelfChecksAnswered(), c.type3 ? 1u : 0u);
}

// The lambda takes each case's name as the test name's suffix, for example
// Boot16/ProductionTest.ProgramsOverTheNewUsbPort/type3.
INSTANTIATE_TEST_SUITE_P(
    Boot16, ProductionTest,
    ::testing::Values(ProductionCase{"type3", '3', true, 0xCC33, {'D', 'C', 'T', 'F', 'U'}, "本次下装成功!"},
                      ProductionCase{"type3_not_applicable", '3', true, 0xFF00, {'D', 'C', 'T', 'F', 'U'},
                                     "本次下装成功!"},
                      ProductionCase{"type3_self_check_error", '3', true, 0x1234, {'D', 'C'}, "终端自检错误!"},
                      ProductionCase{"type2", '2', false, -1, {'D', 'C'}, "本次下装成功!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, NoUsbPortAfterTheImage) {
  sim::SysMemModel model(Com(7), {});
  ASSERT_TRUE(model.Start());
  BootJob job = Job(kBootSysMem, File("boot.bin", sim::BuildBootFile("KALV5-BOOT      ", 3000)), "COM7");
  job.programs.ctrlPath = File("ctrl.bin", sim::BuildCtrlProgram('2', 2000));
  // With no USB port in this model, an 800 ms wait makes the search fail quickly; the counter
  // stays 0.
  job.timings.usb.waitMs = 800;
  EXPECT_FALSE(Run(job));
  EXPECT_EQ(view_.LastStatus(), "搜索不到USB端口!");
  EXPECT_EQ(counter_.load(), 0u);
}

TEST_F(WorkerTest, PreparationAndPortFailures) {
  // No model serves COM0, so opening the port fails.
  BootJob job = Job(kBootSysMem, File("boot.bin", sim::BuildBootFile("KALV5-BOOT      ", 3000)), "COM0");
  EXPECT_FALSE(Run(job));
  EXPECT_EQ(view_.Messages(), std::vector<std::string>{"串口打开失败, 可能文件被其他进程占用!"});
  EXPECT_EQ(view_.LastStatus(), "下载失败!");

  test::RecordingBootView other;
  // The path changes after Job, so storedLength still comes from boot.bin. Because the file is
  // missing, the run ends before it turns the controls off. A separate view keeps its records
  // apart from the first run's.
  job.programs.bootPath = home_ / "gone.bin";
  BootWorker worker(job, other, cancel_, counter_);
  EXPECT_FALSE(worker.Run());
  EXPECT_EQ(other.Messages(), std::vector<std::string>{"打开文件失败, 可能文件被其他进程占用!"});
  EXPECT_EQ(other.CountOf("controls:off"), 0u);
}

TEST(BootTexts, ElapsedText) {
  // 3725 seconds are 1 h 2 min 5 s, shown as "01:02:05".
  EXPECT_EQ(ElapsedText(3725), "01:02:05");
  EXPECT_EQ(ElapsedText(0), "00:00:00");
  EXPECT_EQ(ElapsedText(59 * 60 + 59), "00:59:59");
}

}  // namespace
}  // namespace ol
