// The daily workbook: the file as a spreadsheet program sees it, read back with liborcus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "coretest/CoreTestWorkbook.h"
#include "tests/platform/temp_dir.h"

namespace ol::coretest {
namespace {

// Reads a written workbook back through ReadWorkbookFile. The failure check is non-fatal, so after
// a failed read the test goes on with whatever the content holds, its cell checks fail as well,
// and the reader's detail is printed.
WorkbookContent ReadBack(const std::string& path) {
  WorkbookContent c;
  Result r = ReadWorkbookFile(path, c);
  EXPECT_TRUE(r.ok()) << r.detail;
  return c;
}

// Returns the sheet that RecordSheet picks, or a function-local static empty sheet when it reports
// a negative index. A file lacking that sheet then fails the cell checks instead of indexing out
// of range, and the returned reference stays valid for the whole run.
const WorkbookSheet& Local(const WorkbookContent& c) {
  static const WorkbookSheet empty;
  const int i = c.RecordSheet();
  return i < 0 ? empty : c.sheets[static_cast<size_t>(i)];
}

TEST(CoreTestWorkbook, FileNameIsTheDate) {
  // Year, month and day are each written with zero-padding: 2027, 1, 5 gives "20270105", not
  // "202715".
  EXPECT_EQ(WorkbookFileName(2026, 12, 12), "20261212.xls");
  EXPECT_EQ(WorkbookFileName(2027, 1, 5), "20270105.xls");
}

TEST(CoreTestWorkbook, FirstOpeningCreatesHeaderSheetNameAndWidths) {
  test::TempDir tmp;
  CoreTestWorkbook wb;
  const std::string history = tmp / "History";  // created by Open
  ASSERT_TRUE(wb.Open(history, 2026, 12, 12).ok());
  // Open puts the dated file directly inside the folder it was given, here History plus
  // "/20261212.xls".
  EXPECT_EQ(wb.Path(), history + "/20261212.xls");
  // On a fresh file UsedRows counts only the header row, so the first record row is 2.
  EXPECT_EQ(wb.UsedRows(), 1);
  // The file exists at once, before any record.
  const WorkbookContent c = ReadBack(wb.Path());
  ASSERT_EQ(c.sheets.size(), 1u);
  const WorkbookSheet& s = c.sheets[0];
  EXPECT_EQ(s.name, "Local");
  EXPECT_EQ(s.Text(1, 1), "Core板序列号");
  EXPECT_EQ(s.Text(1, 2), "检测时间");
  EXPECT_EQ(s.Text(1, 3), "测试结果");
  EXPECT_EQ(s.Text(1, 4), "Core板信息");
  EXPECT_EQ(s.LastRow(), 1);
  // Stored widths carry the writer's padding for the default font (under one character).
  const double want[] = {25, 8, 20, 58};
  // Each stored width must lie in [want, want + 1). Column 1 is asked for as 25, so a stored 25.7
  // passes and 26 fails.
  for (int col = 1; col <= 4; ++col) {
    ASSERT_TRUE(s.widths.count(col)) << "column " << col;
    EXPECT_GE(s.widths.at(col), want[col - 1]) << "column " << col;
    EXPECT_LT(s.widths.at(col), want[col - 1] + 1) << "column " << col;
  }
  // No temporary file is left behind.
  EXPECT_FALSE(std::filesystem::exists(wb.Path() + ".tmp"));
}

TEST(CoreTestWorkbook, RecordsWaitForWriteAndReadBackExactly) {
  test::TempDir tmp;
  CoreTestWorkbook wb;
  ASSERT_TRUE(wb.Open(tmp.dir(), 2026, 12, 12).ok());
  // The quotes and the 29 trailing spaces check that a serial reaches the file without trimming.
  const std::string serial = "'ABC" + std::string(29, ' ') + "'";
  wb.AddRecord(2, 1, serial);
  wb.AddRecord(2, 2, "09:05:07");
  wb.AddRecord(2, 3, "下装序列号成功!");
  wb.AddRecord(3, 4, "\r\n节电模式失败!\tend");
  // Row 3 gets column 4 before column 3. "1.005" looks numeric but must be stored as text.
  wb.AddRecord(3, 3, "1.005");
  // PendingCount counts each AddRecord call, and all five records are held in memory so far.
  EXPECT_EQ(wb.PendingCount(), 5u);
  // Nothing is written before WritePending.
  EXPECT_EQ(Local(ReadBack(wb.Path())).LastRow(), 1);
  ASSERT_TRUE(wb.WritePending().ok());
  EXPECT_EQ(wb.PendingCount(), 0u);
  const WorkbookSheet s = Local(ReadBack(wb.Path()));
  EXPECT_EQ(s.Text(2, 1), serial);
  EXPECT_EQ(s.Text(2, 2), "09:05:07");
  EXPECT_EQ(s.Text(2, 3), "下装序列号成功!");
  EXPECT_EQ(s.Text(3, 4), "\r\n节电模式失败!\tend");
  EXPECT_EQ(s.Text(3, 3), "1.005");  // a text, not a number
  EXPECT_FALSE(s.cells.at({3, 3}).isNumber);
  EXPECT_EQ(s.LastRow(), 3);
}

TEST(CoreTestWorkbook, LaterRecordOnTheSameCellWins) {
  test::TempDir tmp;
  CoreTestWorkbook wb;
  ASSERT_TRUE(wb.Open(tmp.dir(), 2026, 12, 12).ok());
  // Both records address row 2, column 3, and the write keeps only the later one.
  wb.AddRecord(2, 3, "first");
  wb.AddRecord(2, 3, "second");
  ASSERT_TRUE(wb.WritePending().ok());
  EXPECT_EQ(Local(ReadBack(wb.Path())).Text(2, 3), "second");
}

TEST(CoreTestWorkbook, ReopeningTheSameDayAppendsAndKeepsEveryCell) {
  test::TempDir tmp;
  {
    CoreTestWorkbook wb;
    ASSERT_TRUE(wb.Open(tmp.dir(), 2026, 12, 12).ok());
    wb.AddRecord(2, 1, "'one'");
    wb.AddRecord(3, 3, "结果");
    // Close writes what is pending.
    ASSERT_TRUE(wb.Close().ok());
  }
  CoreTestWorkbook wb;
  ASSERT_TRUE(wb.Open(tmp.dir(), 2026, 12, 12).ok());
  // After reopening, UsedRows is the last used row found in the file: 3 here, because rows 2 and 3
  // were written before Close. The test then adds row 4 below them.
  EXPECT_EQ(wb.UsedRows(), 3);
  wb.AddRecord(4, 1, "'two'");
  ASSERT_TRUE(wb.WritePending().ok());
  const WorkbookSheet s = Local(ReadBack(wb.Path()));
  EXPECT_EQ(s.Text(1, 1), "Core板序列号");
  EXPECT_EQ(s.Text(2, 1), "'one'");
  EXPECT_EQ(s.Text(3, 3), "结果");
  EXPECT_EQ(s.Text(4, 1), "'two'");
  EXPECT_EQ(s.LastRow(), 4);
}

TEST(CoreTestWorkbook, NewDateStartsANewFile) {
  test::TempDir tmp;
  CoreTestWorkbook wb;
  ASSERT_TRUE(wb.Open(tmp.dir(), 2026, 12, 31).ok());
  wb.AddRecord(2, 1, "'old day'");
  ASSERT_TRUE(wb.Close().ok());
  // The same object is reopened for a new date after Close. Path then names the new day's file,
  // and UsedRows is back to the header row alone.
  ASSERT_TRUE(wb.Open(tmp.dir(), 2027, 1, 1).ok());
  EXPECT_EQ(wb.Path(), tmp.dir() + "20270101.xls");
  EXPECT_EQ(wb.UsedRows(), 1);
  wb.AddRecord(2, 1, "'new day'");
  ASSERT_TRUE(wb.Close().ok());
  EXPECT_EQ(Local(ReadBack(tmp / "20261231.xls")).Text(2, 1), "'old day'");
  EXPECT_EQ(Local(ReadBack(tmp / "20270101.xls")).Text(2, 1), "'new day'");
  EXPECT_EQ(Local(ReadBack(tmp / "20270101.xls")).LastRow(), 2);
}

TEST(CoreTestWorkbook, FailedSaveLeavesThePreviousFileAndKeepsTheCellsForTheNextSave) {
  test::TempDir tmp;
  CoreTestWorkbook wb;
  ASSERT_TRUE(wb.Open(tmp.dir(), 2026, 12, 12).ok());
  wb.AddRecord(2, 1, "'kept'");
  ASSERT_TRUE(wb.WritePending().ok());
  // A byte snapshot of the saved file, compared after the failed save.
  const std::string before = tmp.Read("20261212.xls");
  // A folder in the place of the temporary file: the writer cannot create it.
  tmp.Mkdir("20261212.xls.tmp");
  wb.AddRecord(3, 1, "'later'");
  // The save fails because the temporary file cannot be created. The saved file must stay
  // byte-identical and still end at row 2.
  EXPECT_FALSE(wb.WritePending().ok());
  EXPECT_EQ(tmp.Read("20261212.xls"), before);
  EXPECT_EQ(Local(ReadBack(wb.Path())).LastRow(), 2);
  // Once the way is clear, the next save carries the cells of the failed one.
  std::filesystem::remove(tmp / "20261212.xls.tmp");
  // No new AddRecord is made before this retry, yet the row-3 cell reaches the file. A failed save
  // therefore keeps its cells pending.
  ASSERT_TRUE(wb.WritePending().ok());
  EXPECT_EQ(Local(ReadBack(wb.Path())).Text(3, 1), "'later'");
}

TEST(CoreTestWorkbook, UnusableWorkbookFailsOnceAndDiscardsRecords) {
  test::TempDir tmp;
  // Each case breaks the workbook a different way before Open: History as a plain file, a
  // non-workbook under the dated name, or a folder where the temporary file would go.
  struct Case {
    const char* name;
    void (*prepare)(test::TempDir&);
  };
  const Case cases[] = {
      {"history folder is a file", [](test::TempDir& t) { t.Write("History", "x"); }},
      {"existing file is not a workbook", [](test::TempDir& t) {
         t.Mkdir("History");
         t.Write("History/20261212.xls", "not a workbook at all");
       }},
      {"new file cannot be written", [](test::TempDir& t) {
         t.Mkdir("History/20261212.xls.tmp");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh TempDir for each case, so the preparations do not mix.
    test::TempDir t;
    c.prepare(t);
    // The dated file's contents before Open, compared at the end to show that the failed Open, the
    // AddRecord and the Close left them as they were.
    const std::string before = t.Read("History/20261212.xls");
    CoreTestWorkbook wb;
    Result r = wb.Open(t / "History", 2026, 12, 12);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.detail.empty());
    EXPECT_FALSE(wb.Usable());
    // On an unusable workbook AddRecord drops the record at once. PendingCount stays 0, so
    // WritePending and Close have nothing to do and report success.
    wb.AddRecord(2, 1, "'lost'");
    EXPECT_EQ(wb.PendingCount(), 0u);
    EXPECT_TRUE(wb.WritePending().ok());  // nothing to do, no error
    EXPECT_TRUE(wb.Close().ok());
    // A file that was there is never overwritten.
    EXPECT_EQ(t.Read("History/20261212.xls"), before);
  }
}

TEST(CoreTestWorkbook, CellsOutsideTheSheetAreDiscarded) {
  test::TempDir tmp;
  CoreTestWorkbook wb;
  ASSERT_TRUE(wb.Open(tmp.dir(), 2026, 12, 12).ok());
  // Valid cells are rows 1 to kMaxRow and columns 1 to 4. Each of these four lies just past one
  // bound and is dropped without becoming pending.
  wb.AddRecord(0, 1, "row 0");
  wb.AddRecord(2, 0, "column 0");
  wb.AddRecord(2, 5, "column 5");
  wb.AddRecord(kMaxRow + 1, 1, "past the last row");
  EXPECT_EQ(wb.PendingCount(), 0u);
  wb.AddRecord(kMaxRow, 4, "last row");
  ASSERT_TRUE(wb.WritePending().ok());
  EXPECT_EQ(Local(ReadBack(wb.Path())).Text(kMaxRow, 4), "last row");
}

TEST(CoreTestWorkbook, TextsAreMadeFitForTheFile) {
  // Bytes that are not UTF-8 would make the file unreadable for a spreadsheet program.
  EXPECT_EQ(CellText("ok \xff\xfe end"), "ok ?? end");
  // An embedded NUL is removed, not replaced: the three bytes "a\0b" become "ab".
  EXPECT_EQ(CellText(std::string("a\0b", 3)), "ab");
  // The three bytes of an encoded surrogate are rejected one by one, giving three '?'.
  EXPECT_EQ(CellText("\xed\xa0\x80"), "???");  // a surrogate
  EXPECT_EQ(CellText("中文"), "中文");
  const std::string longText(40000, 'x');
  // The limit counts characters, not bytes. 40000 ASCII characters come back as kMaxCellChars
  // bytes, while 33000 three-byte characters come back as exactly kMaxCellChars × 3 bytes, all
  // whole characters. Both checks need kMaxCellChars below 33000.
  EXPECT_EQ(CellText(longText).size(), kMaxCellChars);
  std::string longChinese;
  for (int i = 0; i < 33000; ++i) longChinese += "中";
  EXPECT_EQ(CellText(longChinese).size(), kMaxCellChars * 3);

  test::TempDir tmp;
  CoreTestWorkbook wb;
  ASSERT_TRUE(wb.Open(tmp.dir(), 2026, 12, 12).ok());
  wb.AddRecord(2, 4, "bad \xff byte\x01\x1f");
  wb.AddRecord(3, 4, longText);
  ASSERT_TRUE(wb.WritePending().ok());
  const WorkbookSheet s = Local(ReadBack(wb.Path()));
  // Read back through the file, the 0xFF byte has become '?', while the control bytes 0x01 and
  // 0x1F come back as written.
  EXPECT_EQ(s.Text(2, 4), "bad ? byte\x01\x1f");
  EXPECT_EQ(s.Text(3, 4).size(), kMaxCellChars);
}

TEST(CoreTestWorkbook, OtherSheetsAndCellsOfAnEditedFileAreKept) {
  test::TempDir tmp;
  WorkbookContent c;
  // The file is built as another program might leave it. "Local" is the second sheet, and it holds
  // a text outside the four columns and a numeric cell.
  c.sheets.resize(2);
  c.sheets[0].name = "Notes";
  c.sheets[0].cells[{1, 1}].text = "operator note";
  c.sheets[1].name = "Local";
  c.sheets[1].cells[{1, 1}].text = "Core板序列号";
  c.sheets[1].cells[{5, 6}].text = "beside the table";
  c.sheets[1].cells[{6, 2}].isNumber = true;
  c.sheets[1].cells[{6, 2}].number = 42.5;
  // Written under the day's file name, so Open finds an existing workbook and works on it.
  ASSERT_TRUE(WriteWorkbookFile(tmp / "20261212.xls", c).ok());

  CoreTestWorkbook wb;
  ASSERT_TRUE(wb.Open(tmp.dir(), 2026, 12, 12).ok());
  EXPECT_EQ(wb.UsedRows(), 6);  // rows of "Local", not of the first sheet
  wb.AddRecord(7, 1, "'next'");
  ASSERT_TRUE(wb.Close().ok());
  // After Close, the other sheet, the extra text and the number must all survive the rewrite. The
  // number keeps isNumber, and Text renders it as "42.5".
  const WorkbookContent back = ReadBack(tmp / "20261212.xls");
  ASSERT_EQ(back.sheets.size(), 2u);
  EXPECT_EQ(back.sheets[0].Text(1, 1), "operator note");
  EXPECT_EQ(back.sheets[1].Text(5, 6), "beside the table");
  EXPECT_TRUE(back.sheets[1].cells.at({6, 2}).isNumber);
  EXPECT_EQ(back.sheets[1].Text(6, 2), "42.5");
  EXPECT_EQ(back.sheets[1].Text(7, 1), "'next'");
}

}  // namespace
}  // namespace ol::coretest
