// The boot loader's frame protocol and the terminal self-check against the boot loader model.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bootload/BootDownload.h"
#include "bootload/BootFiles.h"
#include "bootload/BootTestView.h"
#include "platform/Clock.h"
#include "platform/temp_dir.h"
#include "sim/BootFixtures.h"
#include "sim/BootModel.h"

namespace ol {
namespace {

using sim::BootModel;
using sim::BootModelOptions;

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// port_, view_ and cancel_ are shared by all cases in a test. Each download is expected to close
// the port again (see the IsOpen check), so the next one can reopen it.
class FrameTest : public ::testing::Test {
 protected:
  // Replaces any previous model, which is destroyed with its simulated port.
  void StartModel(BootModelOptions options = {}) {
    model_ = std::make_unique<BootModel>(sim::SimPortOptions{}, options);
    std::string error;
    ASSERT_TRUE(model_->Start(&error)) << error;
  }
  // A CTRL program of the given size as the run's kind 'C' file (boot type 16).
  BootPrograms Programs(size_t ctrlSize) {
    // ctrl_ keeps the exact bytes so the model's received data can be compared with them. ctrl.bin
    // is rewritten on every call.
    ctrl_ = sim::BuildCtrlProgram('3', ctrlSize);
    dir_.Write("ctrl.bin", Str(ctrl_));
    BootPrograms p;
    p.bootType = kBootSysMem;
    p.ctrlPath = dir_ / "ctrl.bin";
    return p;
  }
  int Download(const BootPrograms& p, char kind, std::string& result) {
    return DownloadProgram(port_, model_->SlavePath(), p, kind, result, 0, view_, cancel_);
  }

  test::TempDir dir_;
  std::unique_ptr<BootModel> model_;
  SerialComm port_;
  test::RecordingBootView view_;
  BootCancel cancel_;
  std::vector<uint8_t> ctrl_;
};

// Frames carry at most 4096 bytes. Every frame but the last ends in 0x17 and the last in 0x03. For
// example, 9000 bytes give 4096, 4096 and 9000 - 8192 = 808.
TEST_F(FrameTest, FramesSplitAt4096) {
  BootModelOptions o;
  o.answerAfter = 3;  // the terminal is still starting for three 'P's
  StartModel(o);
  struct Case {
    size_t size;
    std::vector<size_t> frames;
    std::vector<uint8_t> ends;
  } cases[] = {
      {140, {140}, {0x03}},
      {4096, {4096}, {0x03}},
      {4097, {4096, 1}, {0x17, 0x03}},
      {9000, {4096, 4096, 808}, {0x17, 0x17, 0x03}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string result;
    ASSERT_EQ(Download(Programs(c.size), 'C', result), 1);
    EXPECT_EQ(result, "下载Ctrl程序: 下载成功!");
    ASSERT_FALSE(model_->Programs().empty());
    auto rec = model_->Programs().back();
    EXPECT_TRUE(rec.complete) << rec.error;
    EXPECT_EQ(rec.kind, 'C');
    EXPECT_EQ(rec.frameSizes, c.frames);
    EXPECT_EQ(rec.endBytes, c.ends);
    EXPECT_EQ(rec.data, ctrl_);
    // The last status is the "Ctrl: " label plus the size text, and the last progress position is
    // the byte count.
    EXPECT_EQ(view_.LastStatus(), "Ctrl: " + SizeText(c.size));
    EXPECT_EQ(view_.LastPos(), static_cast<int>(c.size));
    EXPECT_FALSE(port_.IsOpen());
  }
}

// The model's filesys identity is 0xBEEF, matching the chosen file's. The wrong-identity setting
// makes the model disagree, which ends the 'F' download with the protocol handshake text. The
// answerX cases repeat each outcome after the model first answers 'X'.
TEST_F(FrameTest, KindAnswersAndFilesysIdentity) {
  struct Case {
    const char* name;
    bool answerX;
    bool wrongIdentity;
    char kind;
    int ok;
    std::string result;
  } cases[] = {
      {"F matches", false, false, 'F', 1, "下载FILESYS程序:下载成功!"},
      {"F differs", false, true, 'F', 0, "下载FILESYS程序:协议层握手失败!"},
      {"X then C", true, false, 'C', 1, "下载Ctrl程序: 下载成功!"},
      {"X then F matches", true, false, 'F', 1, "下载FILESYS程序:下载成功!"},
      {"X then F differs", true, true, 'F', 0, "下载FILESYS程序:协议层握手失败!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootModelOptions o;
    o.answerX = c.answerX;
    o.filesysIdentity = 0xBEEF;
    StartModel(o);
    if (c.wrongIdentity) model_->SetFault("wrong-identity", 1);
    std::vector<uint8_t> fs = sim::BuildFilesysProgram(0xBEEF, 5000);
    dir_.Write("fs.bin", Str(fs));
    BootPrograms p = Programs(600);
    p.filesysPath = dir_ / "fs.bin";
    p.filesysIdentity = 0xBEEF;
    std::string result;
    EXPECT_EQ(Download(p, c.kind, result), c.ok);
    EXPECT_EQ(result, c.result);
    if (c.ok) {
      ASSERT_FALSE(model_->Programs().empty());
      EXPECT_EQ(model_->Programs().back().data, c.kind == 'F' ? fs : ctrl_);
    }
    // Each case needs different model options, so the model is rebuilt per case.
    model_.reset();
  }
}

// With nothing to send, DownloadProgram returns 1 and only the label is returned as result. It
// never opens COM0 and never calls the view.
TEST_F(FrameTest, NothingToSendTouchesNothing) {
  BootPrograms p;
  p.bootType = kBootSysMem;
  std::string result;
  // No SFLASH program chosen: success at once, even with a port that cannot be opened.
  EXPECT_EQ(DownloadProgram(port_, "COM0", p, 'D', result, 0, view_, cancel_), 1);
  EXPECT_EQ(result, "下载SFLASH程序: ");
  EXPECT_EQ(DownloadProgram(port_, "COM0", p, 'Z', result, 0, view_, cancel_), 1);
  EXPECT_TRUE(view_.Calls().empty());

  // Type 32: the monitor program starts at 30720; shorter files send nothing.
  for (size_t size : {size_t{22528}, size_t{25000}, size_t{30720}}) {
    SCOPED_TRACE(size);
    dir_.Write("rom.bin", Str(sim::BuildBootFile("VOLTAN2-BOOT    ", size)));
    p.bootType = kBootRom;
    p.bootPath = dir_ / "rom.bin";
    EXPECT_EQ(DownloadProgram(port_, "COM0", p, 'C', result, 0, view_, cancel_), 1);
    EXPECT_EQ(result, "下载监控程序: ");
  }
  EXPECT_TRUE(view_.Calls().empty());
}

TEST_F(FrameTest, MonitorProgramAndFactoryProgramLabels) {
  StartModel();
  // 35720 bytes leave 5000 bytes past 30720 for the monitor program.
  std::vector<uint8_t> rom = sim::BuildBootFile("VOLTAN2-BOOT    ", 30720 + 5000);
  dir_.Write("rom.bin", Str(rom));
  BootPrograms p;
  p.bootType = kBootRom;
  p.bootPath = dir_ / "rom.bin";
  std::string result;
  ASSERT_EQ(Download(p, 'C', result), 1);
  EXPECT_EQ(result, "下载监控程序: 下载成功!");
  EXPECT_EQ(model_->Programs().back().data, std::vector<uint8_t>(rom.begin() + 30720, rom.end()));
  EXPECT_EQ(view_.LastStatus(), SizeText(5000));  // no prefix for the monitor program

  std::vector<uint8_t> factory = sim::BuildBootFile("KALV5-CTRL-", 3000);
  dir_.Write("f.bin", Str(factory));
  // A factory boot file (type 17) is sent whole under its own label.
  p.bootType = kBootFactory;
  p.bootPath = dir_ / "f.bin";
  ASSERT_EQ(Download(p, 'C', result), 1);
  EXPECT_EQ(result, "下载出厂预装程序: 下载成功!");
  EXPECT_EQ(model_->Programs().back().data, factory);
}

// The first two cases both fail while sending frames: one with a frame the model leaves unanswered
// (waited out), one with a refused frame. Then come two ports that cannot be opened, and a CTRL
// path that does not exist, each with its own result text.
TEST_F(FrameTest, FailuresEndWithTheirTexts) {
  StartModel();
  BootPrograms p = Programs(9000);
  std::string result;
  model_->SetFault("silent-frame", 2);
  uint64_t t0 = TickMs();
  EXPECT_EQ(Download(p, 'C', result), 0);
  EXPECT_EQ(result, "下载Ctrl程序: 下载失败!");
  EXPECT_GE(TickMs() - t0, 5900u);  // the terminal had its 6000 ms
  model_->ClearFaults();
  model_->SetFault("nak-frame", 1);
  EXPECT_EQ(Download(p, 'C', result), 0);
  EXPECT_EQ(result, "下载Ctrl程序: 下载失败!");
  model_->ClearFaults();

  // COM0 is passed directly instead of the model's path, and the test expects the port open
  // failure text.
  EXPECT_EQ(DownloadProgram(port_, "COM0", p, 'C', result, 0, view_, cancel_), 0);
  EXPECT_EQ(result, "下载Ctrl程序: 端口打开失败!");
  EXPECT_EQ(DownloadProgram(port_, "/dev/nonexistent-tty", p, 'C', result, 0, view_, cancel_), 0);
  EXPECT_EQ(result, "下载Ctrl程序: 端口打开失败!");
  p.ctrlPath = dir_ / "missing.bin";
  EXPECT_EQ(Download(p, 'C', result), 0);
  EXPECT_EQ(result, "下载Ctrl程序: 文件打开失败!");
}

// Setting view_.stop during the character handshake must end the wait within 2000 ms, give the
// handshake text and leave cancel_.flag at 1.
TEST_F(FrameTest, CancelDuringTheCharacterHandshake) {
  BootModelOptions o;
  o.answerAfter = 1000000;  // never answers
  StartModel(o);
  BootPrograms p = Programs(100);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    view_.stop = true;
  });
  std::string result;
  uint64_t t0 = TickMs();
  EXPECT_EQ(Download(p, 'C', result), 0);
  canceller.join();
  EXPECT_EQ(result, "下载Ctrl程序: 握手失败!");
  EXPECT_LT(TickMs() - t0, 2000u);
  EXPECT_EQ(cancel_.flag.load(), 1);
}

// Unplugging ends the handshake with the same text as a cancel, within 3000 ms.
TEST_F(FrameTest, UnpluggedTerminalEndsTheHandshake) {
  BootModelOptions o;
  o.answerAfter = 1000000;
  StartModel(o);
  BootPrograms p = Programs(100);
  std::thread pull([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    model_->Unplug();
  });
  std::string result;
  uint64_t t0 = TickMs();
  EXPECT_EQ(Download(p, 'C', result), 0);
  pull.join();
  EXPECT_EQ(result, "下载Ctrl程序: 握手失败!");
  EXPECT_LT(TickMs() - t0, 3000u);
}

// After a CTRL download, the port is reopened for the self-check. 0xCC33 gives a success status
// and 0xFF00 an "invalid" status, both returning 1 with an empty result. 0x33CC returns 0 with the
// error text. The port stays open only when the check returns 1.
TEST_F(FrameTest, SelfCheckResults) {
  struct Case {
    int word;
    int ok;
    std::string status;
    std::string result;
  } cases[] = {
      {0xCC33, 1, "终端自检成功!", ""},
      {0xFF00, 1, "终端自检无效", ""},
      {0x33CC, 0, "终端自检...", "终端自检错误!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    BootModelOptions o;
    o.selfCheckResult = c.word;
    StartModel(o);
    std::string result;
    ASSERT_EQ(Download(Programs(500), 'C', result), 1);
    ASSERT_TRUE(OpenBootPort(port_, model_->SlavePath(), 115200, cancel_.token));
    result.clear();
    EXPECT_EQ(TerminalSelfCheck(port_, result, view_, cancel_), c.ok);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(view_.LastStatus(), c.status);
    EXPECT_EQ(port_.IsOpen(), c.ok == 1);
    // Closes explicitly, so the next case's OpenBootPort starts from a closed port.
    port_.Close();
    model_.reset();
  }
}

// Without a greeting from the model, the check needs at least 9500 ms, returns the handshake text
// and closes the port.
TEST_F(FrameTest, SelfCheckWithoutGreeting) {
  StartModel();  // no self-check: silence after the CTRL program
  ASSERT_TRUE(OpenBootPort(port_, model_->SlavePath(), 115200, cancel_.token));
  std::string result;
  uint64_t t0 = TickMs();
  EXPECT_EQ(TerminalSelfCheck(port_, result, view_, cancel_), 0);
  EXPECT_EQ(result, "握手失败!");
  EXPECT_GE(TickMs() - t0, 9500u);  // ten reads of 1000 ms
  EXPECT_FALSE(port_.IsOpen());
}

}  // namespace
}  // namespace ol
