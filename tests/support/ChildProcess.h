// A program started by a test: standard output (and, when asked, standard error) on one
// pipe, killed and reaped when dropped. Programs are found beside the test binaries.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ol::test {

// <build>/<name> for a test binary at <build>/tests/<test>.
inline std::string BuiltProgram(const char* name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / name).string();
}

class ChildProcess {
 public:
  struct Options {
    std::string home;            // ORCHARDLINE_HOME of the child, when not empty
    bool captureStderr = false;  // otherwise standard error goes to /dev/null
  };

  ChildProcess(const std::vector<std::string>& args, const Options& options) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (!options.home.empty()) setenv("ORCHARDLINE_HOME", options.home.c_str(), 1);
      dup2(fds[1], 1);
      if (options.captureStderr) {
        dup2(fds[1], 2);
      } else {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
      }
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGTERM);
      Wait(5000);
      if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (out_) fclose(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  void Signal(int sig) const {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
  }
  // One line without its line end; "" at the end of the output.
  std::string ReadLine() {
    char buf[4096];
    if (!out_ || !fgets(buf, sizeof buf, out_)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string ReadAll() {
    std::string all;
    char buf[4096];
    size_t n;
    while (out_ && (n = fread(buf, 1, sizeof buf, out_)) > 0) all.append(buf, n);
    return all;
  }
  // Exit code (128 + signal for a killed child), or -1 when it did not end within timeoutMs.
  int Wait(int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool reaped_ = false;
};

}  // namespace ol::test
