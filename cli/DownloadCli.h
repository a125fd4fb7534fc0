// Shared by the download and eeprom commands: a view that prints status texts and
// takes the operator's stop request from SIGINT.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>

#include "download/DownloadConfig.h"
#include "download/DownloadView.h"
#include "download/TerminalLink.h"

namespace ol::cli {

// Set by SIGINT; the worker sees it at its next check point.
inline volatile std::sig_atomic_t g_stopRequested = 0;

inline void OnInterrupt(int) { g_stopRequested = 1; }

// Installs the handler without SA_RESTART, so a wait in progress returns early and
// the worker reaches its next check point promptly.
inline void InstallStopHandler() {
  g_stopRequested = 0;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Opens the named port as the page's Start does, makes it the link's current port and
// arms SIGINT. Prints the page's message and returns false when the port cannot be
// opened.
inline bool BeginPortRun(SerialComm& port, const std::string& name) {
  std::string error;
  if (!OpenDownloadPort(port, name, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  InstallStopHandler();
  currentPort = &port;
  return true;
}

inline void EndPortRun(SerialComm& port) {
  currentPort = nullptr;
  port.Close();
}

// Prints each status text once per change, one per line ("\r\n" inside a text
// becomes a line break). Progress is not printed.
class PrintingView : public DownloadView {
 public:
  void SetStatus(const std::string& text) override {
    if (text == last_) return;
    previous_ = last_;
    last_ = text;
    if (text.rfind("下装成功!", 0) == 0) sawSuccess_ = true;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += text[i];
    }
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }
  void SetProgressRange(int, int) override {}
  void SetProgressPos(int) override {}
  bool StopRequested() override { return g_stopRequested != 0; }
  void RunEnded() override {}
  void StopPortRefresh() override {}

  const std::string& LastStatus() const { return last_; }
  const std::string& PreviousStatus() const { return previous_; }
  // A countdown after a completed download was shown.
  bool SawSuccess() const { return sawSuccess_; }

 private:
  std::string last_;
  std::string previous_;
  bool sawSuccess_ = false;
};

}  // namespace ol::cli
