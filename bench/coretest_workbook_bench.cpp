// The daily core board workbook: how long one save (the whole file, rewritten and renamed)
// and one opening (the file read back) take as the day's rows grow. Each recorded board
// event is followed by a save on the UI thread, so the save time is what an operator feels.
//
//   coretest_workbook_bench [ROWS...]   (default 100 1000 10000 30000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "coretest/CoreTestWorkbook.h"

namespace {

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  using ol::coretest::CoreTestWorkbook;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 10000, 30000};
  char tmpl[] = "/tmp/olbenchXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::printf("%8s %12s %12s %12s %10s\n", "rows", "fill+save", "one more", "open", "file KiB");
  int day = 1;
  for (int rows : sizes) {
    CoreTestWorkbook wb;
    if (!wb.Open(dir, 2026, 1, day).ok()) return 1;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 2; r <= rows + 1; ++r) {
      wb.AddRecord(r, 1, "'2026121200001                   '");
      wb.AddRecord(r, 2, "14:03:09");
      wb.AddRecord(r, 3, "内存测试通过");
      wb.AddRecord(r, 4, "Info 30 HW V2.1");
    }
    if (!wb.WritePending().ok()) return 1;
    const auto t1 = std::chrono::steady_clock::now();
    // One more event on a full day: what each report costs.
    wb.AddRecord(rows + 2, 3, "下装序列号成功!");
    if (!wb.WritePending().ok()) return 1;
    const auto t2 = std::chrono::steady_clock::now();
    wb.Close();
    CoreTestWorkbook again;
    const auto t3 = std::chrono::steady_clock::now();
    if (!again.Open(dir, 2026, 1, day).ok()) return 1;
    const auto t4 = std::chrono::steady_clock::now();
    const auto size = std::filesystem::file_size(again.Path());
    again.Close();
    std::printf("%8d %10.1f ms %10.1f ms %10.1f ms %10.1f\n", rows, Ms(t1 - t0), Ms(t2 - t1), Ms(t4 - t3),
                static_cast<double>(size) / 1024.0);
    ++day;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
