// The command line's progress line on a simulated clock and a memory stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/ProgressLine.h"

namespace ol::cli {
namespace {

// A progress line drawn into memory, on a clock the test moves.
class Drawn {
 public:
  explicit Drawn(int columns = 200) {
    out_ = open_memstream(&buf_, &size_);
    line_ = std::make_unique<ProgressLine>(true, out_);
    line_->ForceActiveForTest(columns);
    line_->SetClockForTest([this] { return now; });
  }
  ~Drawn() {
    line_.reset();
    std::fclose(out_);
    std::free(buf_);
  }
  ProgressLine& operator*() { return *line_; }
  ProgressLine* operator->() { return line_.get(); }
  std::string Text() {
    std::fflush(out_);
    return std::string(buf_, size_);
  }
  // How many times the line was drawn (each draw begins by clearing the row).
  size_t Draws() {
    const std::string t = Text();
    size_t n = 0;
    for (size_t at = 0; (at = t.find("\r\033[K", at)) != std::string::npos; at += 4) ++n;
    return n;
  }
  uint64_t now = 1000;

 private:
  FILE* out_ = nullptr;
  char* buf_ = nullptr;
  size_t size_ = 0;
  std::unique_ptr<ProgressLine> line_;
};

TEST(ProgressLine, ShowsPercentBytesRateTimeLeftAndWhat) {
  Drawn d;
  const int slot = d->AddSlot("");
  d->Update(slot, 0, 100 * 1024, "frame 0/100");
  EXPECT_EQ(d->Render(d.now), "  0% 0 B/100.0 KiB frame 0/100");
  d.now += 2000;  // 20 KiB in 2 s: 10 KiB/s, 80 KiB left: 8 s
  d->Update(slot, 20 * 1024, 100 * 1024, "frame 20/100");
  EXPECT_EQ(d->Render(d.now), " 20% 20.0 KiB/100.0 KiB 10.0 KiB/s 0:08 left frame 20/100");
  // A new total starts a new measurement: no rate until half a second has passed.
  d->Update(slot, 0, 50 * 1024, "frame 0/50");
  EXPECT_EQ(d->Render(d.now), "  0% 0 B/50.0 KiB frame 0/50");
  // Unknown total: bytes only.
  d->Update(slot, 3 * 1024 * 1024, 0);
  EXPECT_EQ(d->Render(d.now), "3.0 MiB");
  // Counters and steps.
  d->Count(slot, "probing", 37);
  EXPECT_EQ(d->Render(d.now), "probing 37");
  d->Step(slot, "negotiating 3/7");
  EXPECT_EQ(d->Render(d.now), "negotiating 3/7");
  d->Clear(slot);
  EXPECT_EQ(d->Render(d.now), "");
}

TEST(ProgressLine, SeveralStationsShareOneCompactLine) {
  Drawn d;
  const int a = d->AddSlot("COM3");
  const int b = d->AddSlot("COM4");
  const int c = d->AddSlot("COM5");
  d->Update(a, 512, 1024, "frame 1/2");
  d->Count(b, "probing", 4);
  EXPECT_EQ(d->Render(d.now), "COM3 50%  COM4 probing 4");
  d->Step(c, "handshake 1");
  d->Clear(b);
  EXPECT_EQ(d->Render(d.now), "COM3 50%  COM5 handshake 1");
}

TEST(ProgressLine, RedrawsAtMostTenTimesASecondAndFitsTheWidth) {
  Drawn d(40);
  const int slot = d->AddSlot("COM3");
  // 1000 updates over 2 s of the clock: at most 10 draws a second (plus the first).
  for (int i = 0; i < 1000; ++i) {
    d->Update(slot, static_cast<uint64_t>(i) * 1024, 1000 * 1024, "frame " + std::to_string(i) + "/1000");
    d.now += 2;
  }
  EXPECT_GE(d.Draws(), 15u);
  EXPECT_LE(d.Draws(), 21u);
  // No drawn line is wider than the terminal less one column.
  const std::string t = d.Text();
  for (size_t at = 0; (at = t.find("\r\033[K", at)) != std::string::npos;) {
    at += 4;
    const size_t next = t.find('\r', at);
    EXPECT_LE((next == std::string::npos ? t.size() : next) - at, 39u);
  }
}

TEST(ProgressLine, StatusLinesClearTheLineFirstAndNothingIsDrawnWhenOff) {
  Drawn d;
  const int slot = d->AddSlot("");
  d->Count(slot, "probing", 1);
  char* buf = nullptr;
  size_t size = 0;
  FILE* status = open_memstream(&buf, &size);
  d->Print(status, "正在连接POS...");
  std::fclose(status);
  EXPECT_EQ(std::string(buf, size), "正在连接POS...\n");
  std::free(buf);
  // The line was cleared before the status went out.
  EXPECT_EQ(d.Text(), "\r\033[Kprobing 1\r\033[K");

  // Off (--quiet, or not a terminal): nothing at all is written to its stream.
  char* off = nullptr;
  size_t offSize = 0;
  FILE* offOut = open_memstream(&off, &offSize);
  {
    ProgressLine quiet(false, offOut);
    const int s = quiet.AddSlot("COM3");
    quiet.Update(s, 1, 2, "frame 1/2");
    quiet.Clear(s);
    EXPECT_FALSE(quiet.Active());
  }
  std::fclose(offOut);
  EXPECT_EQ(offSize, 0u);
  std::free(off);
}

TEST(ProgressLine, CutsByColumnsWithWideCharactersAndWholeCodePoints) {
  const struct {
    const char* text;
    int columns;
    const char* want;
  } cases[] = {
      {"abcdef", 4, "abcd"},
      {"正在连接", 5, "正在"},      // two columns each; a third would need six
      {"a正在", 2, "a"},           // no half of a wide character
      {"COM3 正在", 7, "COM3 正"},
      {"ab", 10, "ab"},
      {"\xE6\xAD", 10, ""},        // a cut character at the end is dropped
  };
  for (const auto& c : cases) EXPECT_EQ(CutToColumns(c.text, c.columns), c.want) << c.text;
  EXPECT_EQ(FormatDuration(65), "1:05");
  EXPECT_EQ(FormatDuration(3723), "1:02:03");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
}

}  // namespace
}  // namespace ol::cli
