// What the board test commands share: the workers' console texts on standard output
// (line ends "\r\n" and lone "\r" printed as "\n"), failures in red on standard error too.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "cli/ProgressLine.h"
#include "console/BoardTestView.h"

namespace ol::cli {

class CliBoardView : public console::BoardTestView {
 public:
  // okAnswers: how many "go on" answers the run gets in all (the devices to test); the
  // failure question is answered "quit".
  explicit CliBoardView(int okAnswers) : okLeft_(okAnswers) {}

  void Append(const std::string& utf8) override {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string t = PrintConsoleText(utf8);
    if (red_) std::fwrite(t.data(), 1, t.size(), stderr);
  }
  void SetColour(console::Colour colour) override {
    std::lock_guard<std::mutex> lock(mu_);
    red_ = colour == console::Colour::Red;
  }
  // The workers' status texts are not shown: the console texts say the same.
  void SetStatus(const std::string&) override {}
  bool Ask(console::BoardQuestion question) override {
    if (question == console::BoardQuestion::Failed) return false;
    return --okLeft_ > 0;
  }

 private:
  std::mutex mu_;
  bool red_ = false;
  int okLeft_;
};

}  // namespace ol::cli
