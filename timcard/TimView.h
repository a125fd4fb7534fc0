// What the TIM card workers report to: the page (queued to the UI thread), the command
// line (printed) or a test (recorded). Rows are counted from 0 here (row 1 on screen).
#pragma once

#include <cstddef>
#include <string>

namespace ol::tim {

class TimView {
 public:
  virtual ~TimView() = default;
  virtual void Status(const std::string& text) = 0;
  // Empties the path column (and the button column's contents) of the first 32 rows.
  virtual void ClearPaths() = 0;
  virtual void SetRowPath(size_t row, const std::string& path) = 0;
  // A new row after the last one, for an FID the table did not know.
  virtual void AppendRow(const std::string& fid) = 0;
};

}  // namespace ol::tim
