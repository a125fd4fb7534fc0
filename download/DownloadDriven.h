// What a driving page (the "其他" page) may ask of the download page. app/ hands the
// driving page this interface; it never looks the download page up.
//
//   ClearFileList(), OpenFiles(): on the UI thread, as the page's own "添加" (the file
//     dialog, then the page's checks and questions). OpenFiles is true when the list is
//     not empty at the end; LastFileNameUtf8() is the file-name part of the last path it
//     looked at (the driving page logs it). Readable from any thread.
//   RunExternalDownload(port, stop): one download over the caller's open port, run on
//     the caller's worker thread (refused, 1, on the UI thread: the window must stay
//     responsive). The caller's port stays open. The run ends early when the operator
//     stops it on the download page or when `stop` (the caller's token) is stopped; the
//     caller's port wakes on the download page's stop during the run, so a caller that
//     stops its own run calls StopExternalDownload() too, which wakes a waiting read.
//     0 success, nonzero failure (1 also when the configuration check fails or the
//     download page is busy).
//   StopExternalDownload(): from any thread; stops a download that RunExternalDownload
//     is running (the page's own runs are left alone).
#pragma once

#include <string>

#include "platform/StopToken.h"
#include "serial/Port.h"

class CDownloadDriven {
 public:
  virtual ~CDownloadDriven() = default;
  virtual void ClearFileList() = 0;
  virtual bool OpenFiles() = 0;
  virtual std::string LastFileNameUtf8() const = 0;
  virtual int RunExternalDownload(ol::Port& port, ol::StopToken stop) = 0;
  virtual void StopExternalDownload() = 0;
};
