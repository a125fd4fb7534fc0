// The download page's side of ol::DownloadView: how the download and EEPROM workers
// reach the page from their thread.
//
// Each call goes through the page's run host: queued to the UI thread in the order it
// was made, carrying copies of its values, after waiting while the operator is being
// asked whether to stop (so the worker cannot change the page while the question is
// open). The stop request is the host's: StopRequested() is the host's check point, and
// during a download run for a driving page also that page's stop token.
#pragma once

#include <mutex>
#include <string>

#include "download/DownloadView.h"
#include "platform/StopToken.h"

class CDownloadPage;
class CRunHost;

class CDownloadViewUi final : public ol::DownloadView {
 public:
  CDownloadViewUi(CDownloadPage& page, CRunHost& host);

  // ol::DownloadView, called by the worker (any thread).
  void SetStatus(const std::string& text) override;
  void SetProgressRange(int lower, int upper) override;
  void SetProgressPos(int pos) override;
  bool StopRequested() override;
  void RunEnded() override;
  void StopPortRefresh() override;

  // A second stop source for the run that starts now (a driving page's token; a default
  // token for the page's own runs).
  void SetCallerStop(ol::StopToken token);

 private:
  CDownloadPage& page_;
  CRunHost& host_;
  mutable std::mutex mu_;
  ol::StopToken callerStop_;
};
