// What the board test commands share: the workers' console texts on standard output
// (line ends "\r\n" and lone "\r" printed as "\n"), failures in red on standard error too.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "cli/ProgressLine.h"
#include "console/BoardTestView.h"

namespace ol::cli {

inline std::string ConsoleLines(const std::string& text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      t += '\n';
    } else {
      t += text[i];
    }
  }
  return t;
}

class CliBoardView : public console::BoardTestView {
 public:
  // okAnswers: how many "go on" answers the run gets in all (the devices to test); the
  // failure question is answered "quit".
  CliBoardView(ProgressLine& line, int okAnswers) : line_(line), okLeft_(okAnswers) {}

  void Append(const std::string& utf8) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string t = ConsoleLines(utf8);
    std::fwrite(t.data(), 1, t.size(), stdout);
    std::fflush(stdout);
    if (red_) std::fwrite(t.data(), 1, t.size(), stderr);
  }
  void SetColour(console::Colour colour) override {
    std::lock_guard<std::mutex> lock(mu_);
    red_ = colour == console::Colour::Red;
  }
  void SetStatus(const std::string& utf8) override { line_.Step(0, utf8); }
  bool Ask(console::BoardQuestion question) override {
    if (question == console::BoardQuestion::Failed) return false;
    return --okLeft_ > 0;
  }

 private:
  ProgressLine& line_;
  std::mutex mu_;
  bool red_ = false;
  int okLeft_;
};

}  // namespace ol::cli
