// The EEPROM image worker against a terminal scripted on the far end of a pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "download/EepromDownload.h"
#include "download/TerminalLink.h"
#include "tests/download/PtyPeer.h"
#include "tests/download/SessionFixtures.h"

using namespace oltest;

namespace {

class EepromTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.OpenPort(port));
  }

  // Plays one terminal: '@' every 150 ms until the message starts, reads the whole
  // message, answers.
  Bytes Terminal(size_t imageSize, uint8_t answer) {
    Bytes got;
    for (int i = 0; i < 40 && got.empty(); ++i) {
      peer.WriteByte('@');
      got = peer.Read(1, 150);
    }
    Bytes rest = peer.Read(imageSize + 5, 3000);
    got.insert(got.end(), rest.begin(), rest.end());
    peer.WriteByte(answer);
    return got;
  }

  TempHome home;
  PtyPeer peer;
  ol::SerialComm port;
  RecordingView view;
};

TEST_F(EepromTest, ImageGoesOutByteForByteAndTheWorkerWaitsForTheNextTerminal) {
  ol::EepromJob job;
  job.image.resize(256);
  for (size_t i = 0; i < job.image.size(); ++i) job.image[i] = static_cast<uint8_t>(i * 3 + 1);
  job.description = "主板EEPROM";
  job.countdownSecondMs = 20;
  uint8_t x = 0;
  for (uint8_t b : job.image) x ^= b;

  auto terminal = std::async(std::launch::async, [&] {
    ol::SleepMs(150);  // a few empty waits first
    Bytes got = Terminal(256, 0x05);
    // Once the countdown has run out the worker waits again; the operator stops it.
    for (int i = 0; i < 200 && view.LastStatus().find("正在握手") == std::string::npos; ++i) ol::SleepMs(10);
    ol::SleepMs(50);
    view.RequestStop();
    return got;
  });
  const ol::EepromResult r = ol::RunEepromWorker(job, view, port);
  const Bytes got = terminal.get();

  Bytes expected = {0x53, 0x02, 0x01, 0x00};
  expected.insert(expected.end(), job.image.begin(), job.image.end());
  expected.push_back(x);
  expected.push_back(0x03);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(r.sent, 1u);
  EXPECT_EQ(r.accepted, 1u);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(port.IsOpen()) << "the worker closes the port when stopped";

  const auto st = view.Statuses();
  const std::vector<std::string> expectedStatuses = {
      "模块描述:主板EEPROM\r\n正在握手...", "发送数据...",  "下装成功! 过 3 秒后将重新开始..",
      "下装成功! 过 2 秒后将重新开始..",    "下装成功! 过 1 秒后将重新开始..",
      "模块描述:主板EEPROM\r\n正在握手...", "用户取消操作!"};
  EXPECT_EQ(st, expectedStatuses);
  // Progress: 0..30 while waiting, then 0..N+5 with 3, 3..N+2 per byte and N+5 at the end.
  const auto ev = view.Events();
  bool sawRange = false, sawLast = false;
  for (const auto& e : ev) {
    if (e.kind == RecordingView::Event::Range && e.a == 0 && e.b == 261) sawRange = true;
    if (e.kind == RecordingView::Event::Pos && e.a == 261) sawLast = true;
  }
  EXPECT_TRUE(sawRange);
  EXPECT_TRUE(sawLast);
  EXPECT_EQ(ev.back().kind, RecordingView::Event::Ended);
}

TEST_F(EepromTest, CountedRunEndsAfterTheLastImageAndReportsRefusals) {
  ol::EepromJob job;
  job.image = {0x5A, 0x5A, 0x10, 0x10};  // XOR 0: the check byte is 0x00
  job.maxImages = 2;
  job.countdownSecondMs = 10;
  auto terminal = std::async(std::launch::async, [&] {
    std::vector<Bytes> got;
    got.push_back(Terminal(4, 0x05));
    got.push_back(Terminal(4, 0x15));  // a refusal is not reported; the run goes on
    return got;
  });
  const ol::EepromResult r = ol::RunEepromWorker(job, view, port);
  const auto got = terminal.get();
  const Bytes expected = {0x53, 0x02, 0x00, 0x04, 0x5A, 0x5A, 0x10, 0x10, 0x00, 0x03};
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], expected);
  EXPECT_EQ(got[1], expected);
  EXPECT_EQ(r.sent, 2u);
  EXPECT_EQ(r.accepted, 1u);
  EXPECT_FALSE(r.stopped);
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(ol::EepromMessage(job.image), expected);
}

TEST_F(EepromTest, StopDuringTheCountdownEndsItAndTheWaitEndsTheRun) {
  ol::EepromJob job;
  job.image = Bytes(10, 0x01);
  job.countdownSecondMs = 30;
  view.StopWhenStatusContains("过 3 秒");
  auto terminal = std::async(std::launch::async, [&] { return Terminal(10, 0x05); });
  const ol::EepromResult r = ol::RunEepromWorker(job, view, port);
  terminal.get();
  EXPECT_TRUE(r.stopped);
  const auto st = view.Statuses();
  ASSERT_GE(st.size(), 4u);
  EXPECT_EQ(st[st.size() - 4], "下装成功! 过 3 秒后将重新开始..");
  EXPECT_EQ(st[st.size() - 3], "用户取消操作!");
  EXPECT_EQ(st[st.size() - 2], "模块描述:\r\n正在握手...");
  EXPECT_EQ(st.back(), "用户取消操作!");
}

TEST_F(EepromTest, StopOrAVanishedDeviceEndsTheWaitForATerminal) {
  {
    ol::EepromJob job;
    job.image = Bytes(8, 0x22);
    auto stopper = std::async(std::launch::async, [&] {
      ol::SleepMs(250);
      view.RequestStop();
    });
    const uint64_t t0 = ol::TickMs();
    const ol::EepromResult r = ol::RunEepromWorker(job, view, port);
    stopper.get();
    EXPECT_LT(ol::TickMs() - t0, 2000u);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.sent, 0u);
    EXPECT_EQ(view.LastStatus(), "用户取消操作!");
    EXPECT_GE(view.LastPos(), 1);
    EXPECT_TRUE(peer.Read(1, 50).empty()) << "nothing is sent without '@'";
  }
  {
    ASSERT_TRUE(peer.OpenPort(port));
    RecordingView fresh;
    ol::EepromJob job;
    job.image = Bytes(8, 0x22);
    peer.CloseMaster();
    const uint64_t t0 = ol::TickMs();
    const ol::EepromResult r = ol::RunEepromWorker(job, fresh, port);
    EXPECT_LT(ol::TickMs() - t0, 2000u);
    EXPECT_TRUE(r.portLost);
    EXPECT_EQ(fresh.LastStatus(), ol::kTextPortLost);
  }
}

TEST_F(EepromTest, AnOldReadySignalIsPurgedAndAStopEndsTheWaitAtOnce) {
  // An '@' left on the line from before the run must not start an image: only a terminal
  // that offers '@' after the purge gets one. The stop then ends the wait at once.
  peer.WriteByte('@');
  ol::SleepMs(30);
  port.SetStopToken(view.Token());
  ol::EepromJob job;
  job.image = Bytes(8, 0x22);
  std::thread stopper = StopAfterStatus(view, "正在握手", 300);
  const ol::EepromResult r = ol::RunEepromWorker(job, view, port);
  stopper.join();
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.sent, 0u);
  EXPECT_TRUE(peer.Read(1, 50).empty()) << "an image went out on a stale '@'";
  const double ms = StopToEndMs(view, "EEPROM wait for '@'");
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, kStopBoundInTestsMs);
}

TEST_F(EepromTest, AStopDuringTheCountdownEndsACountedRunWhateverTheTerminalSends) {
  // A terminal that offers '@' all the time and takes every image: the stop, made during
  // the countdown after an accepted image, ends the countdown at once and the run at the
  // next '@'. No image goes out after the stop. (On a loaded machine an answer can miss
  // its 200 ms and the worker then serves another '@' before any countdown: the count of
  // images before the stop may vary, never the images after it.)
  port.SetStopToken(view.Token());
  ol::EepromJob job;
  job.image = Bytes(16, 0x5A);
  job.maxImages = 3;
  job.countdownSecondMs = 1000;
  std::atomic<bool> done{false};
  std::atomic<int> afterStop{0};
  auto terminal = std::async(std::launch::async, [&] {
    int images = 0;
    Bytes pending;
    const uint64_t until = NowMs() + 10000;
    while (!done && NowMs() < until) {
      if (pending.empty()) peer.WriteByte('@');  // offered again once the last image is answered
      const Bytes b = peer.Read(64, 3);
      if (pending.empty() && !b.empty() && view.StopAtUs() != 0) ++afterStop;
      pending.insert(pending.end(), b.begin(), b.end());
      if (pending.size() >= job.image.size() + 6) {
        ++images;
        pending.clear();
        peer.WriteByte(0x05);
      }
    }
    return images;
  });
  std::thread stopper = StopAfterStatus(view, "过 3 秒", 100);
  const ol::EepromResult r = ol::RunEepromWorker(job, view, port);
  done = true;
  stopper.join();
  const int images = terminal.get();
  EXPECT_EQ(afterStop.load(), 0) << "an image went out after the stop";
  EXPECT_TRUE(r.stopped);
  EXPECT_GE(r.accepted, 1u);
  EXPECT_LT(r.sent, job.maxImages) << "the stop did not end the counted run";
  EXPECT_EQ(r.sent, static_cast<uint32_t>(images));
  EXPECT_EQ(view.LastStatus(), "用户取消操作!");
  const double ms = StopToEndMs(view, "EEPROM countdown");
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, kStopBoundInTestsMs);
}

TEST(EepromLoad, OversizedOrUnreadableImagesAreRefusedBeforeAnyPortOpens) {
  TempHome home;
  struct Case {
    const char* name;
    size_t size;  // 0: the file does not exist
    bool ok;
  };
  const Case cases[] = {{"a.C02", 8192, true}, {"b.C64", 8193, false}, {"c.C02", 0, false}, {"d.C02", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = home.Path() + "/" + c.name;
    if (c.size) WriteFile(path, FileBytes(c.size, 0xAB));
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_EQ(ol::LoadEepromImage(path, image, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(image.size(), c.size);
    } else {
      EXPECT_NE(error.find(path), std::string::npos);
      EXPECT_TRUE(image.empty());
    }
  }
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_FALSE(ol::LoadEepromImage(home.Path(), image, error)) << "a folder is not an image";
  EXPECT_EQ(error, "读取" + home.Path() + "文件失败!");
}

}  // namespace
