// The system-memory loader sequence against the AN3155 loader model, and the model
// against a host tool we did not write (stm32flash).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bootload/BootDownload.h"
#include "bootload/BootFiles.h"
#include "bootload/BootTestView.h"
#include "bootload/SysMemLoader.h"
#include "platform/Clock.h"
#include "platform/temp_dir.h"
#include "sim/BootFixtures.h"
#include "sim/SysMemModel.h"

namespace ol {
namespace {

using sim::SysMemModel;
using sim::SysMemModelOptions;

class SysMemTest : public ::testing::Test {
 protected:
  void StartModel(SysMemModelOptions o = {}) {
    model_ = std::make_unique<SysMemModel>(sim::SimPortOptions{}, o);
    std::string error;
    ASSERT_TRUE(model_->Start(&error)) << error;
    ASSERT_TRUE(OpenBootPort(port_, model_->SlavePath(), 115200, cancel_.token));
  }
  LoaderOutcome Write(const std::vector<uint8_t>& image) {
    return WriteSysMemImage(port_, image, TickMs(), view_, cancel_);
  }
  std::vector<std::vector<uint8_t>> Erases() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& c : model_->Commands())
      if (c.code == 0x43) out.push_back(c.pages);
    return out;
  }
  std::vector<uint32_t> Writes() const {
    std::vector<uint32_t> out;
    for (const auto& c : model_->Commands())
      if (c.code == 0x31) out.push_back(c.length);
    return out;
  }

  std::unique_ptr<SysMemModel> model_;
  SerialComm port_;
  test::RecordingBootView view_;
  BootCancel cancel_;
};

std::vector<uint8_t> Pages(int from, int to) {
  std::vector<uint8_t> p;
  for (int i = from; i < to; ++i) p.push_back(static_cast<uint8_t>(i));
  return p;
}

TEST_F(SysMemTest, ErasesAndWritesThePagesOfTheImage) {
  SysMemModelOptions o;
  o.word7E2[0] = 7;  // the page erased first
  StartModel(o);
  std::vector<uint8_t> image = sim::SeededBytes(3000, 5);
  ASSERT_EQ(Write(image), LoaderOutcome::Written);
  EXPECT_EQ(Erases(), (std::vector<std::vector<uint8_t>>{{7}, Pages(0, 3)}));
  std::vector<uint8_t> flash = model_->Flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_EQ(flash[3000], 0xFF);
  // 1024-byte pages: four chunks of 252 and one of 16 per page.
  std::vector<uint32_t> expected;
  for (int page = 0; page < 2; ++page) expected.insert(expected.end(), {252, 252, 252, 252, 16});
  expected.insert(expected.end(), {252, 252, 252, 196});
  EXPECT_EQ(Writes(), expected);
  EXPECT_EQ(view_.LastStatus(), SizeText(3000));
  EXPECT_EQ(view_.LastPos(), 3000);
  std::vector<std::string> calls = view_.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "status:正在握手...");
  EXPECT_EQ(calls[1], "elapsed:");
  EXPECT_EQ(calls[2], "range:0..100");
}

TEST_F(SysMemTest, PageListsAndChunksByImageAndFlashSize) {
  struct Case {
    uint32_t flashKB;
    size_t size;
    std::vector<std::vector<uint8_t>> erases;
    std::vector<uint32_t> firstWrites;
  } cases[] = {
      {128, 1000, {{0}, {0}}, {252, 252, 252, 244}},
      {128, 20000, {{0}, Pages(0, 10), Pages(10, 20)}, {252, 252, 252, 252, 16, 252}},
      {512, 5000, {{0}, Pages(0, 3)}, {252, 252, 252, 252, 252, 252, 252, 252, 32, 252}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    SysMemModelOptions o;
    o.flashKB = c.flashKB;
    StartModel(o);
    std::vector<uint8_t> image = sim::SeededBytes(c.size, 9);
    ASSERT_EQ(Write(image), LoaderOutcome::Written);
    EXPECT_EQ(Erases(), c.erases);
    std::vector<uint32_t> w = Writes();
    ASSERT_GE(w.size(), c.firstWrites.size());
    EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + static_cast<long>(c.firstWrites.size())), c.firstWrites);
    std::vector<uint8_t> flash = model_->Flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    port_.Close();
    model_.reset();
  }
}

TEST_F(SysMemTest, SyncRepeatsUntilAcknowledged) {
  SysMemModelOptions o;
  o.nackSyncs = 2;
  StartModel(o);
  uint64_t t0 = TickMs();
  ASSERT_EQ(Write(sim::SeededBytes(500, 1)), LoaderOutcome::Written);
  EXPECT_EQ(model_->SyncsSeen(), 3u);
  EXPECT_GE(TickMs() - t0, 1600u);  // each refused attempt waits out its acknowledgement
  EXPECT_EQ(view_.CountOf("status:正在握手..."), 1u);
}

TEST_F(SysMemTest, CancelDuringSync) {
  SysMemModelOptions o;
  o.nackSyncs = 1000000;
  StartModel(o);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    view_.stop = true;
  });
  uint64_t t0 = TickMs();
  EXPECT_EQ(Write(sim::SeededBytes(500, 1)), LoaderOutcome::Cancelled);
  canceller.join();
  EXPECT_LT(TickMs() - t0, 2500u);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(SysMemTest, FailuresEndTheSequence) {
  // An image that needs 256 pages or more is refused before the page erase.
  SysMemModelOptions o;
  o.flashKB = 255;
  StartModel(o);
  EXPECT_EQ(Write(sim::SeededBytes(255 * 1024, 1)), LoaderOutcome::Failed);
  EXPECT_EQ(Erases().size(), 1u);
  EXPECT_TRUE(Writes().empty());
  port_.Close();

  // An image larger than the flash: the loader refuses the first write outside it.
  o.flashKB = 1;
  StartModel(o);
  EXPECT_EQ(Write(sim::SeededBytes(1500, 1)), LoaderOutcome::Failed);
  port_.Close();

  // The loader vanishes while the tool syncs: no endless retry.
  o = {};
  o.nackSyncs = 1000000;
  StartModel(o);
  std::thread pull([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    model_->Unplug();
  });
  uint64_t t0 = TickMs();
  EXPECT_EQ(Write(sim::SeededBytes(100, 1)), LoaderOutcome::Failed);
  pull.join();
  EXPECT_LT(TickMs() - t0, 3000u);
}

// The model speaks AN3155 as ST's loader does: a host tool we did not write writes,
// verifies and reads back an image through it (8E1 asked for; a pty ignores parity).
TEST(SysMemModelAn3155, Stm32flashWritesVerifiesAndReadsBack) {
  if (access("/usr/bin/stm32flash", X_OK) != 0) GTEST_FAIL() << "stm32flash is not installed (apt-get install stm32flash)";
  test::TempDir dir;
  sim::SysMemModelOptions options;
  options.newBoardAfterImage = false;  // the read-back talks to the same board
  sim::SysMemModel model(sim::SimPortOptions{}, options);
  ASSERT_TRUE(model.Start());
  std::vector<uint8_t> image = sim::SeededBytes(20000, 77);
  {
    std::ofstream(dir / "image.bin", std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                            static_cast<std::streamsize>(image.size()));
  }
  auto run = [&](const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      int fd = open((dir / "log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      alarm(60);  // a hung exchange fails instead of hanging the test
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string dev = model.SlavePath();
  // stm32flash reads its settings back; a pty that drops PARENB makes it refuse 8E1
  // ("Failed to set terminal flags"). Only then is the exchange repeated at 8N1: the
  // bytes and replies are the same, parity exists only on a real line.
  std::string mode = "8e1";
  int rc = run({"/usr/bin/stm32flash", "-b", "115200", "-m", mode, "-w", dir / "image.bin", "-v", dev});
  if (rc != 0 && dir.Read("log.txt").find("Failed to set terminal flags") != std::string::npos) {
    mode = "8n1";
    rc = run({"/usr/bin/stm32flash", "-b", "115200", "-m", mode, "-w", dir / "image.bin", "-v", dev});
  }
  ASSERT_EQ(rc, 0) << dir.Read("log.txt");
  std::vector<uint8_t> flash = model.Flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  ASSERT_EQ(run({"/usr/bin/stm32flash", "-b", "115200", "-m", mode, "-r", dir / "back.bin", "-S", "0x08000000:20000", dev}), 0)
      << dir.Read("log.txt");
  std::string back = dir.Read("back.bin");
  EXPECT_TRUE(back == std::string(image.begin(), image.end())) << "read back " << back.size() << " bytes, not the image";
}

}  // namespace
}  // namespace ol
