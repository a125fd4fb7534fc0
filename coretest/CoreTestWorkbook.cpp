/*
 * Keeps the day's record workbook in memory and on disk. ReadWorkbookFile loads the string, number
 * and boolean cells of an xlsx file through liborcus. WriteWorkbookFile writes content with
 * libxlsxwriter to a temporary file, flushes it and renames it over the real one. CoreTestWorkbook
 * holds the content under its mutex: Open loads or creates the file and AddRecord queues cells.
 * WriteLocked, reached from WritePending and Close, merges the queue and saves the whole workbook.
 */
#include "coretest/CoreTestWorkbook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ixion/address.hpp>
#include <ixion/cell_access.hpp>
#include <ixion/model_context.hpp>
#include <orcus/measurement.hpp>
#include <orcus/orcus_xlsx.hpp>
#include <orcus/spreadsheet/document.hpp>
#include <orcus/spreadsheet/factory.hpp>
#include <orcus/spreadsheet/sheet.hpp>

#include "platform/DataDir.h"

namespace ol::coretest {
namespace {

// A sheet whose used area is larger than this is refused rather than walked cell by cell
// (a day of tests fills a few thousand rows of four columns).
constexpr uint64_t kMaxReadCells = 4u * 1024u * 1024u;

// libxlsxwriter writes control characters as "_xHHHH_"; the reader hands them back as
// they stand. Turn those escapes back into their characters.
std::string UnescapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Only a 7-character escape with four hex digits whose value is below 0x20 is turned back:
    // "_x000D_" gives a carriage return (13), while "_x0041_" is copied as it stands.
    if (s[i] == '_' && i + 7 <= s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      unsigned v = 0;
      bool hex = true;
      for (size_t k = i + 2; k < i + 6; ++k) {
        const char c = s[k];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
        else hex = false;
      }
      if (hex && v < 0x20) {
        out += static_cast<char>(v);
        i += 7;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// At most 15 significant digits with no trailing zeros: 2.5 gives "2.5" and 3.0 gives "3".
std::string NumberText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// Writes the file's bytes to disk, then the folder entry that names it.
bool SyncFile(const std::string& path) {
  // Opened read-only just to fsync it; the caller reads errno after a false result.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

void SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The folder is the path up to its last slash, else ".": "History/x.xls" gives "History/".
  // Failures are ignored because the rename is already done.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

WorkbookContent NewWorkbook() {
  WorkbookContent c;
  WorkbookSheet s;
  s.name = kSheetName;
  // Header texts go in row 1, each with its column width.
  for (int32_t col = 1; col <= kColumns; ++col) {
    s.cells[{1, col}].text = kHeader[col - 1].text;
    s.widths[col] = kHeader[col - 1].width;
  }
  c.sheets.push_back(std::move(s));
  return c;
}

}  // namespace

std::string WorkbookFileName(int year, int month, int day) {
  char buf[48];
  // The year is unpadded, month and day take two digits, and 48 bytes hold any three ints in this
  // form.
  std::snprintf(buf, sizeof buf, "%d%02d%02d.xls", year, month, day);
  return buf;
}

// Keys are ordered by row first, so the last key holds the largest row.
int32_t WorkbookSheet::LastRow() const { return cells.empty() ? 0 : cells.rbegin()->first.first; }

std::string WorkbookSheet::Text(int32_t row, int32_t col) const {
  const auto it = cells.find({row, col});
  if (it == cells.end()) return {};
  return it->second.isNumber ? NumberText(it->second.number) : it->second.text;
}

int WorkbookContent::RecordSheet() const {
  for (size_t i = 0; i < sheets.size(); ++i)
    if (sheets[i].name == kSheetName) return static_cast<int>(i);
  // Without a sheet named kSheetName the first sheet is used; -1 only when there are no sheets.
  return sheets.empty() ? -1 : 0;
}

Result ReadWorkbookFile(const std::string& path, WorkbookContent& content) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Result(RcFromErrno(errno), path + ": " + std::strerror(errno));
  // stat follows links; anything but a regular file is refused before parsing.
  if (!S_ISREG(st.st_mode)) return Result(Rc::InvalidArgument, path + ": not a file");
  // Parsed into a copy that is moved out only on success, so every failure leaves content
  // untouched.
  WorkbookContent read;
  try {
    namespace ss = orcus::spreadsheet;
    ss::document doc(ss::range_size_t{kMaxRow, 16384});
    ss::import_factory factory(doc);
    orcus::orcus_xlsx reader(&factory);
    reader.read_file(path);
    const auto& cx = doc.get_model_context();
    const double twipsPerChar =
        orcus::convert(1.0, orcus::length_unit_t::xlsx_column_digit, orcus::length_unit_t::twip);
    for (size_t si = 0; si < doc.get_sheet_count(); ++si) {
      const auto sheetIndex = static_cast<ss::sheet_t>(si);
      const ss::sheet* sh = doc.get_sheet(sheetIndex);
      if (!sh) continue;
      WorkbookSheet out;
      out.name = std::string(doc.get_sheet_name(sheetIndex));
      const ixion::abs_range_t range = sh->get_data_range();
      // An empty sheet keeps its name and widths but no cells.
      if (range.valid() && range.last.row >= 0 && range.last.column >= 0) {
        // The walk covers A1 to the last used cell, so the area is checked first: a sheet ending
        // at row 10000, column D is 10000 × 4 = 40000 cells, far under the cap of 4194304.
        const uint64_t area = static_cast<uint64_t>(range.last.row + 1) * static_cast<uint64_t>(range.last.column + 1);
        if (area > kMaxReadCells)
          return Result(Rc::InvalidArgument, path + ": sheet \"" + out.name + "\" is too large");
        for (ixion::row_t r = 0; r <= range.last.row; ++r) {
          for (ixion::col_t c = 0; c <= range.last.column; ++c) {
            const ixion::abs_address_t at(sheetIndex, r, c);
            const ixion::cell_access cell = cx.get_cell_access(at);
            WorkbookCell wc;
            switch (cell.get_value_type()) {
              case ixion::cell_value_t::string:
                wc.text = UnescapeControls(cell.get_string_value());
                break;
              case ixion::cell_value_t::numeric:
                wc.isNumber = true;
                wc.number = cell.get_numeric_value();
                break;
              case ixion::cell_value_t::boolean:
                wc.isNumber = true;
                wc.number = cell.get_boolean_value() ? 1 : 0;
                break;
              // Empty cells and other value types leave no entry.
              default:
                continue;
            }
            // Stored rows and columns count from 1, while ixion's count from 0.
            out.cells[{static_cast<int32_t>(r + 1), static_cast<int32_t>(c + 1)}] = std::move(wc);
          }
        }
      }
      // Widths are kept only for the first kColumns columns and only when not the default,
      // converted from twips to characters.
      for (ss::col_t c = 0; c < kColumns; ++c) {
        ss::col_t first = 0, last = 0;
        const ss::col_width_t w = sh->get_col_width(c, &first, &last);
        if (w != ss::get_default_column_width() && twipsPerChar > 0)
          out.widths[static_cast<int32_t>(c + 1)] = w / twipsPerChar;
      }
      read.sheets.push_back(std::move(out));
    }
  } catch (const std::exception& e) {
    // Any reader exception becomes Io, with the exception's text when it has one.
    return Result(Rc::Io, path + ": not a readable workbook" + (*e.what() ? std::string(" (") + e.what() + ")" : ""));
  } catch (...) {
    return Result(Rc::Io, path + ": not a readable workbook");
  }
  content = std::move(read);
  return Result::Success();
}

Result WriteWorkbookFile(const std::string& path, const WorkbookContent& content) {
  const std::string tmp = path + ".tmp";
  // A leftover of an earlier crash is replaced; anything else by that name is not ours.
  struct stat st {};
  // lstat does not follow links, so a link or folder at the temporary name is refused, while a
  // regular file there is overwritten.
  if (lstat(tmp.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Result(Rc::Io, tmp + ": in the way (not a file)");
  lxw_workbook* wb = workbook_new(tmp.c_str());
  if (!wb) return Result(Rc::Io, tmp + ": cannot start the workbook");
  lxw_error err = LXW_NO_ERROR;
  const int recordSheet = content.RecordSheet();
  for (size_t si = 0; si < content.sheets.size() && err == LXW_NO_ERROR; ++si) {
    const WorkbookSheet& s = content.sheets[si];
    // An empty name gets the writer's default name.
    lxw_worksheet* ws = workbook_add_worksheet(wb, s.name.empty() ? nullptr : s.name.c_str());
    if (!ws) ws = workbook_add_worksheet(wb, nullptr);  // a name the writer refuses: its default
    if (!ws) {
      err = LXW_ERROR_MEMORY_MALLOC_FAILED;
      break;
    }
    // Widths are set only on the record sheet and come from kHeader; widths read back are not
    // written.
    if (static_cast<int>(si) == recordSheet) {
      for (int32_t col = 1; col <= kColumns; ++col)
        worksheet_set_column(ws, static_cast<lxw_col_t>(col - 1), static_cast<lxw_col_t>(col - 1),
                             kHeader[col - 1].width, nullptr);
    }
    for (const auto& [at, cell] : s.cells) {
      const auto row = static_cast<lxw_row_t>(at.first - 1);
      const auto col = static_cast<lxw_col_t>(at.second - 1);
      const lxw_error e = cell.isNumber ? worksheet_write_number(ws, row, col, cell.number, nullptr)
                                        : worksheet_write_string(ws, row, col, CellText(cell.text).c_str(), nullptr);
      if (e != LXW_NO_ERROR) {
        err = e;
        break;
      }
    }
  }
  // Called even after an error so the workbook is freed; the first error wins.
  const lxw_error closed = workbook_close(wb);  // writes the file and frees the workbook
  if (err == LXW_NO_ERROR) err = closed;
  if (err != LXW_NO_ERROR) {
    unlink(tmp.c_str());
    return Result(Rc::Io, tmp + ": " + lxw_strerror(err));
  }
  if (!SyncFile(tmp)) {
    // errno is saved before unlink can change it; every failure removes the temporary file.
    const int e = errno;
    unlink(tmp.c_str());
    return Result(RcFromErrno(e), tmp + ": " + std::strerror(e));
  }
  // rename replaces path in one step, so the path holds either the old file or the complete new
  // one.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    return Result(RcFromErrno(e), path + ": " + std::strerror(e));
  }
  SyncFolderOf(path);
  return Result::Success();
}

CoreTestWorkbook::~CoreTestWorkbook() { Close(); }

Result CoreTestWorkbook::Open(const std::string& historyDir, int year, int month, int day) {
  // Close saves any earlier workbook and leaves usable_ false, so each early return below leaves
  // this one unusable.
  Close();
  std::lock_guard<std::mutex> lock(mu_);
  std::string dir = historyDir;
  // An empty historyDir becomes "/".
  if (dir.empty() || dir.back() != '/') dir += '/';
  path_ = dir + WorkbookFileName(year, month, day);
  if (!MakeDirs(dir)) return Result(Rc::Io, dir + ": cannot create the folder");
  WorkbookContent content;
  struct stat st {};
  // A path that lstat cannot see is taken as missing, and a header-only workbook is written at
  // once.
  if (lstat(path_.c_str(), &st) != 0) {
    content = NewWorkbook();
    Result r = WriteWorkbookFile(path_, content);
    if (!r) return r;
  } else {
    Result r = ReadWorkbookFile(path_, content);
    if (!r) return r;
    // A file with no sheets is replaced in memory and saved only with the next records.
    if (content.sheets.empty()) content = NewWorkbook();
  }
  content_ = std::move(content);
  sheet_ = content_.RecordSheet();
  // The used rows start at the header: a sheet whose top rows are empty still counts them.
  usedRows_ = std::max<int32_t>(1, content_.sheets[static_cast<size_t>(sheet_)].LastRow());
  usable_ = true;
  dirty_ = false;
  return Result::Success();
}

bool CoreTestWorkbook::Usable() const {
  std::lock_guard<std::mutex> lock(mu_);
  return usable_;
}

std::string CoreTestWorkbook::Path() const {
  std::lock_guard<std::mutex> lock(mu_);
  return path_;
}

int32_t CoreTestWorkbook::UsedRows() const {
  std::lock_guard<std::mutex> lock(mu_);
  return usedRows_;
}

void CoreTestWorkbook::AddRecord(int32_t row, int32_t col, std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  // Records outside the sheet, or made while unusable, are dropped silently.
  if (!usable_ || row < 1 || row > kMaxRow || col < 1 || col > kColumns) return;
  pending_.push_back(Record{row, col, std::move(text)});
}

size_t CoreTestWorkbook::PendingCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

Result CoreTestWorkbook::WritePending() {
  std::lock_guard<std::mutex> lock(mu_);
  return WriteLocked();
}

Result CoreTestWorkbook::WriteLocked() {
  // Saves only when records are queued or an earlier save failed; otherwise the file is untouched.
  if (!usable_ || (pending_.empty() && !dirty_)) return Result::Success();
  auto& cells = content_.sheets[static_cast<size_t>(sheet_)].cells;
  // Records apply in queue order, so a later record for the same cell replaces an earlier one,
  // always as text.
  for (Record& r : pending_) {
    WorkbookCell c;
    c.text = CellText(r.text);
    cells[{r.row, r.col}] = std::move(c);
  }
  // Cleared before saving: a failed save keeps the records in the cells, and dirty_ forces the
  // next save.
  pending_.clear();
  Result res = WriteWorkbookFile(path_, content_);
  dirty_ = !res.ok();
  return res;
}

Result CoreTestWorkbook::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // The last save's result is returned; afterwards records are dropped until the next Open.
  Result r = WriteLocked();
  usable_ = false;
  pending_.clear();
  content_ = {};
  sheet_ = -1;
  dirty_ = false;
  return r;
}

}  // namespace ol::coretest
