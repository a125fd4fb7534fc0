// Shared pieces of the core board tests: a view that records what the session reports,
// waits with deadlines, and the rows a whole run of the demonstration board gives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "coretest/CoreTestView.h"
#include "coretest/CoreTestWorkbook.h"
#include "sim/CoreBoardModel.h"
#include "tests/support/Pacing.h"

namespace ol::coretest::test {

// The demonstration board for runs against a tool on its own thread: the pause after its
// text outlasts the tool's reaction time even on a loaded machine or a sanitizer build, so
// the report that follows is not read as part of the text.
inline sim::CoreBoardOptions PacedDemoBoardOptions() {
  sim::CoreBoardOptions o = sim::DefaultCoreBoardOptions();
  o.textGapMs = 100u * static_cast<uint32_t>(ol::test::kSanitizerSlowdown);
  return o;
}

class RecordingView : public CoreTestView {
  template <class F>
  void Note(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    f();
    cv_.notify_all();
  }
  template <class F>
  auto Read(F f) const -> decltype(f()) {
    std::lock_guard<std::mutex> lock(mu_);
    return f();
  }

 public:
  void AppendLog(const std::string& text) override { Note([&] { log_ += text; }); }
  void StartWriteTimer() override { Note([&] { ++writeTimers_; }); }
  void ShowError(const std::string& text) override { Note([&] { errors_.push_back(text); }); }
  void SerialRequested() override { Note([&] { ++serialRequests_; }); }
  void TestEnded() override { Note([&] { ++ended_; }); }

  std::string Log() const { return Read([&] { return log_; }); }
  int WriteTimers() const { return Read([&] { return writeTimers_; }); }
  int SerialRequests() const { return Read([&] { return serialRequests_; }); }
  int Ended() const { return Read([&] { return ended_; }); }
  std::vector<std::string> Errors() const { return Read([&] { return errors_; }); }

  // Waits (with a deadline) until pred() holds under the view's lock.
  bool WaitFor(const std::function<bool()>& pred, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
  }
  bool WaitLogContains(const std::string& text, int timeoutMs) const {
    return WaitFor([&] { return log_.find(text) != std::string::npos; }, timeoutMs);
  }
  bool WaitSerialRequests(int n, int timeoutMs) const {
    return WaitFor([&] { return serialRequests_ >= n; }, timeoutMs);
  }
  bool WaitEnded(int timeoutMs) const {
    return WaitFor([&] { return ended_ > 0; }, timeoutMs);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string log_;
  int writeTimers_ = 0;
  int serialRequests_ = 0;
  int ended_ = 0;
  std::vector<std::string> errors_;
};

// A local time on 12 December 2026 (the day of the workbook "20261212.xls").
inline std::tm FixedTime(int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 12;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

inline std::string Pad32(const std::string& s) {
  std::string p = s;
  p.resize(32, ' ');
  return p;
}

// The rows (2 on, columns 1..4) that a whole run of the demonstration board records in a
// new workbook when the operator sends `serial` at the board's request; clock is the
// time text of every row.
inline std::vector<std::vector<std::string>> DemoBoardRows(const std::string& serial, const std::string& clock) {
  const std::string board = "'" + Pad32("CB0000000000") + "'";
  const std::string sent = "'" + Pad32(serial) + "'";
  std::vector<std::vector<std::string>> rows = {
      {board, clock, "1.005", "系统初始化耗时(s)"},
      {sent, clock, "下装序列号成功!", ""},
      {sent, clock, "内存测试通过", ""},
      {sent, clock, "Core板引脚错误!", "\r\nPIN 12 open"},
      {sent, clock, "RTC OK", ""},
      {sent, clock, "Sleep current 3.2mA", ""},
      {sent, clock, "节电模式失败!", ""},
  };
  for (int s = 28; s <= 34; ++s)
    rows.push_back({sent, clock, s == 30 ? "硬件版本" : "", "Info " + std::to_string(s) + (s == 30 ? " HW V2.1" : "")});
  rows.back()[2] = "按键测试通过";  // step 26 on the row of step 34
  return rows;
}

// Compares the record sheet of the workbook at path, rows 1.., with the header and rows.
inline void ExpectWorkbookRows(const std::string& path, const std::vector<std::vector<std::string>>& rows,
                               int32_t firstRow = 2) {
  WorkbookContent c;
  Result r = ReadWorkbookFile(path, c);
  ASSERT_TRUE(r.ok()) << r.detail;
  ASSERT_GE(c.RecordSheet(), 0);
  const WorkbookSheet& s = c.sheets[static_cast<size_t>(c.RecordSheet())];
  EXPECT_EQ(s.name, "Local");
  EXPECT_EQ(s.Text(1, 1), "Core板序列号");
  EXPECT_EQ(s.Text(1, 4), "Core板信息");
  EXPECT_EQ(s.LastRow(), firstRow + static_cast<int32_t>(rows.size()) - 1);
  for (size_t i = 0; i < rows.size(); ++i)
    for (int32_t col = 1; col <= 4; ++col)
      EXPECT_EQ(s.Text(firstRow + static_cast<int32_t>(i), col), rows[i][static_cast<size_t>(col - 1)])
          << "row " << firstRow + static_cast<int32_t>(i) << " column " << col;
}

}  // namespace ol::coretest::test
