/*
 * Implements the download file list. Offer turns a path into a decision (stop, skip, add, or ask
 * about a duplicate) together with the message to show, and it leaves the list unchanged. Accept
 * then applies an add or duplicate offer, so the caller can ask the operator between the two
 * calls. Remove and Move edit the list by index and refuse positions that are out of range.
 */
#include "download/FileList.h"

#include <algorithm>

#include "platform/Gbk.h"

namespace ol {

std::string DuplicateQuestionText(const FileListRecord& record) {
  return "模块名为" + GbkToUtf8(FieldText(record.moduleName)) +
         "的文件已经存在，是否覆盖？!\n\n确认－覆盖 取消－不覆盖";
}

FileOffer DownloadFileList::Offer(const std::string& path) const {
  FileOffer offer;
  offer.path = path;
  // The limit is checked before the file is opened, so a full list stops the selection without
  // reading anything.
  if (files_.size() >= kMaxListedFiles) {
    offer.step = FileOffer::kStop;
    offer.message = {kTextTooManyListedFiles, kCaptionFileError, MessageIcon::Error};
    return offer;
  }
  Classification c;
  if (!ClassifyPath(path, c)) {
    offer.step = FileOffer::kStop;
    offer.message = {ReadFileFailedText(path), kCaptionFileError, MessageIcon::Error};
    return offer;
  }
  if (!c.Accepted()) {
    // A refused file is skipped; a file shorter than its image ends the selection.
    offer.step = c.kind == FileKind::BadProgramFile ? FileOffer::kStop : FileOffer::kSkip;
    offer.message = c.refusal;
    return offer;
  }
  offer.record = c.record;
  offer.step = FileOffer::kAdd;
  for (size_t i = 0; i < files_.size(); ++i) {
    if (SameModule(files_[i].record, c.record)) {
      offer.step = FileOffer::kDuplicate;
      offer.duplicateIndex = i;
      offer.message = {DuplicateQuestionText(c.record), kCaptionDuplicate, MessageIcon::Exclamation};
      break;
    }
  }
  return offer;
}

bool DownloadFileList::Accept(const FileOffer& offer) {
  if (offer.step == FileOffer::kDuplicate) {
    // The list may have changed since the offer: the earlier file is found again.
    if (offer.duplicateIndex >= files_.size() || !SameModule(files_[offer.duplicateIndex].record, offer.record))
      return false;
    // The old entry is erased and the new one appended, so a replaced file moves to the end of the
    // list.
    files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(offer.duplicateIndex));
  } else if (offer.step != FileOffer::kAdd || files_.size() >= kMaxListedFiles) {
    return false;
  }
  files_.push_back({offer.path, offer.record});
  return true;
}

bool DownloadFileList::Remove(size_t index) {
  if (index >= files_.size()) return false;
  files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

bool DownloadFileList::Move(size_t from, size_t to) {
  if (from >= files_.size() || to >= files_.size()) return false;
  const auto at = [this](size_t i) { return files_.begin() + static_cast<std::ptrdiff_t>(i); };
  if (from < to) {
    // Example: with [A,B,C,D], from=1 and to=3 give [A,C,D,B]. The other branch, with from=3 and
    // to=1, gives [A,D,B,C]. When from equals to, the rotation leaves the list unchanged.
    std::rotate(at(from), at(from + 1), at(to + 1));
  } else {
    std::rotate(at(to), at(from), at(from + 1));
  }
  return true;
}

}  // namespace ol
