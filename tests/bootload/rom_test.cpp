// The ROM loader sequence against the ROM loader model.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bootload/BootDownload.h"
#include "bootload/BootFiles.h"
#include "bootload/BootTestView.h"
#include "bootload/RomLoader.h"
#include "platform/Clock.h"
#include "sim/BootFixtures.h"
#include "sim/RomLoaderModel.h"

namespace ol {
namespace {

using sim::RomLoaderModel;
using sim::RomLoaderOptions;

// Each test opens port_ at 115200 on the model's slave path. WriteRomImage fills identity_ with
// the board's identity; the driven flag and startTicks_ are passed through unchanged.
class RomTest : public ::testing::Test {
 protected:
  void StartModel(RomLoaderOptions o = {}) {
    model_ = std::make_unique<RomLoaderModel>(sim::SimPortOptions{}, o);
    std::string error;
    ASSERT_TRUE(model_->Start(&error)) << error;
    ASSERT_TRUE(OpenBootPort(port_, model_->SlavePath(), 115200, cancel_.token));
  }
  RomOutcome Write(const std::vector<uint8_t>& image, bool driven = false) {
    return WriteRomImage(port_, image, view_, cancel_, driven, startTicks_, identity_);
  }

  std::unique_ptr<RomLoaderModel> model_;
  SerialComm port_;
  test::RecordingBootView view_;
  BootCancel cancel_;
  uint64_t startTicks_ = 0;
  std::string identity_;
};

TEST_F(RomTest, WritesTheImageInWordAddressedBlocks) {
  RomLoaderOptions o;
  o.silentPrompts = 2;  // the board answers the third carriage return, after its banner text
  StartModel(o);
  // 22528 bytes go in 8-byte blocks. Block i carries bytes 8i..8i+7 and address 4i, which gives
  // 2816 addresses.
  std::vector<uint8_t> image = sim::SeededBytes(22528, 3);
  ASSERT_EQ(Write(image, true), RomOutcome::Written);
  // The start command is the last byte sent: wait (bounded) for the model to take it.
  std::vector<sim::RomBoard> boards;
  // The start command can still be in transit after Write returns, so the board list is polled for
  // up to 3000 ms.
  for (uint64_t t0 = TickMs(); TickMs() - t0 < 3000;) {
    boards = model_->Boards();
    if (boards[0].started) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto& b = boards[0];
  EXPECT_TRUE(b.started);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), b.memory.begin()));
  ASSERT_EQ(b.wordAddresses.size(), 2816u);
  for (size_t i = 0; i < b.wordAddresses.size(); ++i) ASSERT_EQ(b.wordAddresses[i], i * 4) << i;
  ASSERT_GT(b.frames.size(), 256u);
  std::vector<uint8_t> at2048 = {0x90, 0x04, 0x00, 0x00, 0x04, 0x00};
  at2048.insert(at2048.end(), image.begin() + 2048, image.begin() + 2056);
  // Frame 256 is the block at byte 2048 (address 1024). Its expected six header bytes precede its
  // eight image bytes.
  EXPECT_EQ(b.frames[256], at2048);
  // Information and prepare ask once each, then every 2048 bytes and once at the end.
  EXPECT_EQ(b.statusRequests, 2u + 11u + 1u);
  EXPECT_EQ(identity_, "VOLTAN2-CB0012345678");
  EXPECT_EQ(view_.CountOf("front:"), 1u);
  EXPECT_EQ(view_.LastStatus(), SizeText(22528));
  EXPECT_EQ(view_.LastPos(), 22528);
}

// The identity is "VOLTAN2-" followed by the board's text, cut to 20 characters in total, so only
// 12 characters of identity2 remain.
TEST_F(RomTest, IdentityIsCutAtTwentyCharacters) {
  RomLoaderOptions o;
  o.identity2 = "CB00123456789ABCDEFGHIJ";
  StartModel(o);
  RomLoaderPort loader(port_);
  ASSERT_EQ(loader.SyncPrompt(), 1);
  std::string id;
  ASSERT_EQ(loader.ReadIdentity(id), 1);
  EXPECT_EQ(id, "VOLTAN2-CB0012345678");
  std::string text;
  ASSERT_EQ(loader.ReadString(text, 8), 1);
  EXPECT_EQ(text, "ROM LOA");  // 8 characters of room: 7 and the terminator
  int flags = 0, error = -1;
  // GetStatus with both outputs null returns 0 without asking the board.
  EXPECT_EQ(loader.GetStatus(nullptr, nullptr), 0);  // nothing asked for
  ASSERT_EQ(loader.GetStatus(&flags, &error), 1);
  EXPECT_EQ(flags, 0x04);
  EXPECT_EQ(error, 0);
}

// The model starts reporting a status error at byte 2049. The run fails and the board is never
// started.
TEST_F(RomTest, StatusErrorAtATwoKilobyteBoundaryStopsTheRun) {
  StartModel();
  model_->SetFault("status-error-from", 2049);
  ASSERT_EQ(Write(sim::SeededBytes(22528, 3)), RomOutcome::Failed);
  auto b = model_->Boards()[0];
  EXPECT_EQ(b.blockBytes, 2056u);  // the block at 2048 was the last
  EXPECT_FALSE(b.started);
}

// The model ignores every prompt. Setting view_.stop must end the sync within 2000 ms, before any
// block is written.
TEST_F(RomTest, CancelDuringSync) {
  RomLoaderOptions o;
  o.silentPrompts = 1000000;
  StartModel(o);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    view_.stop = true;
  });
  uint64_t t0 = TickMs();
  EXPECT_EQ(Write(sim::SeededBytes(22528, 3)), RomOutcome::Cancelled);
  canceller.join();
  EXPECT_LT(TickMs() - t0, 2000u);
  EXPECT_EQ(model_->Boards()[0].blockBytes, 0u);
}

// Each of 50 two-millisecond pauses must last at least 2000 µs, measured with TickUs.
TEST(RomLoaderDelay, PausesAreNeverShort) {
  for (int i = 0; i < 50; ++i) {
    uint64_t t0 = TickUs();
    RomLoaderPort::DelayMs(2);
    ASSERT_GE(TickUs() - t0, 2000u);
  }
}

}  // namespace
}  // namespace ol
