// The rules of the download file list that the page and the command line both apply:
// at most 40 files, one file per module identity, and a download in download mode needs
// at least one file ("请先打开下装文件!").
//
// Offering a path runs the checks in the page's order and says what to do with it,
// with the message to show; the list changes only in Accept. The page asks the operator
// about a duplicate identity; the command line takes the later file, as the operator's
// OK would.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "download/DownloadSession.h"
#include "download/TerminalFiles.h"

namespace ol {

inline constexpr size_t kMaxListedFiles = 40;

// Texts (UTF-8).
inline constexpr const char* kTextNoFilesOpened = "请先打开下装文件!";
inline constexpr const char* kTextTooManyListedFiles = "超过一次下装最多40个文件的限制!";
inline constexpr const char* kTextRecoveryIgnoresFiles = "恢复模式下，文件列表中打开的文件无效!";
inline constexpr const char* kCaptionFileError = "错误";
inline constexpr const char* kCaptionDuplicate = "警告!";

// "模块名为<name>的文件已经存在，是否覆盖？!\n\n确认－覆盖 取消－不覆盖" (the module name as
// text, GBK converted).
std::string DuplicateQuestionText(const FileListRecord& record);

// A download in download mode needs at least one listed file.
inline bool NeedsFiles(bool downloadMode, size_t listedFiles) { return downloadMode && listedFiles == 0; }

struct FileOffer {
  enum Step {
    kAdd,        // list it
    kDuplicate,  // a listed file has the same identity (duplicateIndex): ask, then Accept or skip
    kSkip,       // refused; show the message and go on with the next path
    kStop,       // show the message and take no further path of this selection
  };
  Step step = kStop;
  std::string path;
  FileListRecord record;     // kAdd, kDuplicate
  size_t duplicateIndex = 0; // kDuplicate
  FileRefusal message;       // kSkip, kStop: what to show; kDuplicate: the question
};

class DownloadFileList {
 public:
  size_t Count() const { return files_.size(); }
  bool Empty() const { return files_.empty(); }
  const std::vector<DownloadFile>& Files() const { return files_; }

  // What to do with path: the 40-file limit, the file read and classified, the identity
  // compared with the listed files. Changes nothing.
  FileOffer Offer(const std::string& path) const;
  // Lists an offer of kind kAdd or kDuplicate at the end (a duplicate's earlier file is
  // removed first). False, and nothing changes, for any other offer or a full list.
  bool Accept(const FileOffer& offer);

  // False, and nothing changes, for an index out of range.
  bool Remove(size_t index);
  bool Move(size_t from, size_t to);
  void Clear() { files_.clear(); }

 private:
  std::vector<DownloadFile> files_;
};

}  // namespace ol
