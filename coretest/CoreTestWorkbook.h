// The daily core board test workbook: "History/YYYYMMDD.xls", one per day on which the
// port was opened.
//
// The file is an xlsx workbook (libxlsxwriter writes it, liborcus reads it back; a
// spreadsheet program opens it by its content whatever the name says). Its first
// worksheet "Local" carries the header row A1..D1 with the column widths 25, 8, 20 and
// 58; rows from 2 on hold one recorded event each.
//
// The workbook keeps every cell of the file in memory. Records wait in a list until
// WritePending moves them into the cells and saves; a save writes the whole workbook to
// "<name>.tmp" and renames it over the file, so a crash or a full disk leaves the
// previous file whole. A failed save keeps the cells: the next save writes them too.
//
// Unusable workbook (the history folder cannot be created, an existing file cannot be
// read, a new file cannot be written): Open fails, the caller shows kTextNoWorkbook once,
// and until the next Open every record is discarded and every write does nothing.
//
// Threads: AddRecord may be called from the monitor thread while the UI thread writes;
// every member takes the workbook's lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "coretest/CoreBoardReport.h"
#include "platform/Result.h"

namespace ol::coretest {

// Shown once when the workbook cannot be used (the text as the operators know it).
inline constexpr const char* kTextNoWorkbook = "Can\u2019t start Excel server! ";

inline constexpr const char* kSheetName = "Local";

struct HeaderColumn {
  const char* text;
  double width;
};
inline constexpr HeaderColumn kHeader[kColumns] = {
    {"Core板序列号", 25}, {"检测时间", 8}, {"测试结果", 20}, {"Core板信息", 58}};

// "YYYYMMDD.xls" for a local date.
std::string WorkbookFileName(int year, int month, int day);

// One cell of a workbook as read back or about to be written. Rows and columns count from 1.
struct WorkbookCell {
  bool isNumber = false;
  double number = 0;
  std::string text;  // UTF-8
};

struct WorkbookSheet {
  std::string name;
  std::map<std::pair<int32_t, int32_t>, WorkbookCell> cells;  // (row, column)
  std::map<int32_t, double> widths;                           // column -> width in characters
  // The last row holding a cell (0 for an empty sheet).
  int32_t LastRow() const;
  // The cell's text ("" when empty; numbers in their shortest form).
  std::string Text(int32_t row, int32_t col) const;
};

struct WorkbookContent {
  std::vector<WorkbookSheet> sheets;
  // The sheet named "Local", else the first; -1 when there is none.
  int RecordSheet() const;
};

// Reads an xlsx file. Fails (content untouched) when the file is missing, not a
// workbook, or has a sheet larger than the reader accepts.
Result ReadWorkbookFile(const std::string& path, WorkbookContent& content);
// Writes content to path + ".tmp", flushes it to disk and renames it over path.
// On failure the file at path is as it was and no temporary file is left.
Result WriteWorkbookFile(const std::string& path, const WorkbookContent& content);

class CoreTestWorkbook {
 public:
  using Record = CellRecord;

  CoreTestWorkbook() = default;
  ~CoreTestWorkbook();
  CoreTestWorkbook(const CoreTestWorkbook&) = delete;
  CoreTestWorkbook& operator=(const CoreTestWorkbook&) = delete;

  // Prepares and opens the day's workbook in historyDir (created when missing): a missing
  // file is created with the header row at once; an existing one is read back. The used
  // row count (1 for a new workbook) becomes UsedRows(). Any earlier workbook is closed
  // first. Failure: the workbook is unusable until the next Open.
  Result Open(const std::string& historyDir, int year, int month, int day);
  bool Usable() const;
  std::string Path() const;
  int32_t UsedRows() const;

  // Appends a record (row >= 1, column 1..4); discarded when the workbook is unusable or
  // the cell lies outside the sheet. Nothing is written yet.
  void AddRecord(int32_t row, int32_t col, std::string text);
  size_t PendingCount() const;

  // Moves the pending records into the cells in their order and saves. Nothing pending
  // (or no workbook): success without touching the file.
  Result WritePending();

  // Writes the pending records and forgets the workbook. Returns the result of that write.
  Result Close();

 private:
  Result WriteLocked();

  mutable std::mutex mu_;
  bool usable_ = false;
  std::string path_;
  int32_t usedRows_ = 0;
  WorkbookContent content_;
  int sheet_ = -1;
  std::vector<Record> pending_;
  bool dirty_ = false;  // cells differ from the file (a save failed)
};

}  // namespace ol::coretest
