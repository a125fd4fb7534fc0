// A built program run by a test, with standard output and standard error kept apart
// (standard error optionally on a pseudo-terminal, as an operator's shell gives it),
// every wait bounded by its own deadline, and the child killed and reaped when dropped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace ol::test {

class Program {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> env;  // set in the child ("" unsets)
    bool stderrTty = false;                                 // standard error on a pty
  };

  Program(const std::vector<std::string>& args, const Options& options) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) return;
    int slave = -1;
    if (options.stderrTty) {
      if (openpty(&errFd_, &slave, nullptr, nullptr, nullptr) != 0) return;
      fcntl(errFd_, F_SETFD, FD_CLOEXEC);
    } else {
      if (pipe2(err, O_CLOEXEC) != 0) return;
      errFd_ = err[0];
    }
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : options.env) {
        if (value.empty())
          unsetenv(name.c_str());
        else
          setenv(name.c_str(), value.c_str(), 1);
      }
      dup2(out[1], 1);
      dup2(options.stderrTty ? slave : err[1], 2);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    outFd_ = out[0];
    if (options.stderrTty)
      close(slave);
    else
      close(err[1]);
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void Signal(int sig) const {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
  }
  // Reads until `text` is in standard output (or standard error); false at the deadline
  // or at the end of the output.
  bool WaitFor(const std::string& text, int timeoutMs, bool inStderr = false) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if ((inStderr ? err_ : out_).find(text) != std::string::npos) return true;
      if (!Pump(deadline)) return (inStderr ? err_ : out_).find(text) != std::string::npos;
    }
  }
  // Reads both streams to their end and waits for the exit; -1 when the program did not
  // end within timeoutMs (it is killed then).
  int Finish(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Pump(deadline)) {
    }
    while (!reaped_ && Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return -1;
    }
    return code_;
  }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  // The first line of standard output that begins with prefix ("" when none).
  std::string LineStarting(const std::string& prefix) const {
    size_t at = 0;
    while (at < out_.size()) {
      size_t nl = out_.find('\n', at);
      if (nl == std::string::npos) nl = out_.size();
      if (out_.compare(at, prefix.size(), prefix) == 0) return out_.substr(at, nl - at);
      at = nl + 1;
    }
    return {};
  }

 private:
  using Clock = std::chrono::steady_clock;

  // One poll of both streams; false when both ended or the deadline passed.
  bool Pump(Clock::time_point deadline) {
    if (outFd_ < 0 && errFd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left)) <= 0) return Clock::now() < deadline;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {  // a pty reports the end as EIO
        close(fds[i].fd);
        (i == 0 ? outFd_ : errFd_) = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  bool reaped_ = false;
  int code_ = -1;
};

}  // namespace ol::test
