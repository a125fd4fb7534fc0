// A BoardTestView that records what the workers show, with scripted answers.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "console/BoardTestView.h"

namespace ol::test {

// Every member works under the one mutex, since the board test may call the view from its own
// thread while the test reads what was recorded.
class BoardTestRecorder : public console::BoardTestView {
 public:
  void Append(const std::string& utf8) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += utf8;
    // Text appended while the colour is Red also goes to redText_, so a test can check exactly
    // what was shown in red, while text_ keeps all text in order.
    if (red_) redText_ += utf8;
  }
  void SetColour(console::Colour colour) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Any colour other than Red ends the red run.
    red_ = colour == console::Colour::Red;
  }
  void SetStatus(const std::string& utf8) override {
    std::lock_guard<std::mutex> lock(mu_);
    status_.push_back(utf8);
  }
  bool Ask(console::BoardQuestion question) override {
    std::lock_guard<std::mutex> lock(mu_);
    questions_.push_back(question);
    // The question is recorded even when no scripted answer is left.
    if (answers_.empty()) return false;
    bool ok = answers_.front();
    answers_.pop_front();
    return ok;
  }
  // The answers to the next questions, in order; Cancel once they run out.
  void Answer(std::initializer_list<bool> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    // New answers queue behind any not yet used.
    answers_.insert(answers_.end(), answers);
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  std::string RedText() const {
    std::lock_guard<std::mutex> lock(mu_);
    return redText_;
  }
  std::vector<std::string> Status() const {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }
  std::vector<console::BoardQuestion> Questions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return questions_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_, redText_;
  bool red_ = false;
  std::vector<std::string> status_;
  std::vector<console::BoardQuestion> questions_;
  std::deque<bool> answers_;
};

}  // namespace ol::test
