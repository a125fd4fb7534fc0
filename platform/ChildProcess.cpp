#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace ol {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Waits for the child without blocking for longer than the caller allows.
bool Reap(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

ChildRun RunChild(const std::vector<std::string>& argv, size_t outputLimit, uint32_t timeoutMs,
                  const StopToken& stop) {
  ChildRun run;
  if (argv.empty() || argv[0].empty()) {
    run.status = ChildRun::Status::StartFailed;
    run.error = "no program";
    return run;
  }
  int out[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.status = ChildRun::Status::PipeFailed;
    run.error = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  // The exec error travels back on a second pipe that closes by itself on a good exec.
  int execErr[2] = {-1, -1};
  if (::pipe2(execErr, O_CLOEXEC) != 0) {
    run.status = ChildRun::Status::PipeFailed;
    run.error = std::string("pipe: ") + std::strerror(errno);
    CloseFd(out[0]);
    CloseFd(out[1]);
    return run;
  }

  // Everything the child needs is prepared before the fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    run.status = ChildRun::Status::StartFailed;
    run.error = std::string("fork: ") + std::strerror(errno);
    CloseFd(out[0]);
    CloseFd(out[1]);
    CloseFd(execErr[0]);
    CloseFd(execErr[1]);
    return run;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    // A caller may keep SIGINT and SIGTERM blocked for a thread that waits for them; the
    // program must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    int e = errno;
    ssize_t w = ::write(execErr[1], &e, sizeof e);
    (void)w;
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill
  CloseFd(out[1]);
  CloseFd(execErr[1]);

  int childErrno = 0;
  ssize_t got;
  do {
    got = ::read(execErr[0], &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  CloseFd(execErr[0]);
  if (got == static_cast<ssize_t>(sizeof childErrno)) {
    int status = 0;
    Reap(pid, &status);
    CloseFd(out[0]);
    run.status = ChildRun::Status::StartFailed;
    run.error = std::string("exec ") + argv[0] + ": " + std::strerror(childErrno);
    return run;
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool killed = false;
  char buf[4096];
  for (;;) {
    if (stop.StopRequested()) {
      killed = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      killed = true;
      break;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {stop.WakeFd(), POLLIN, 0}};
    int n = ::poll(fds, stop.WakeFd() >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      killed = true;
      break;
    }
    if (n == 0) continue;  // the deadline is checked at the top
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(out[0], buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;  // every writer has closed: the program (and its children) ended
      size_t keep = 0;
      if (run.output.size() < outputLimit) keep = std::min(static_cast<size_t>(r), outputLimit - run.output.size());
      run.output.append(buf, keep);
      run.dropped += static_cast<size_t>(r) - keep;
    }
  }

  int status = 0;
  if (killed) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  } else {
    // The pipe closed; the program may still linger a moment after closing its output.
    auto waitUntil = deadline;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        CloseFd(out[0]);
        run.status = ChildRun::Status::Exited;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return run;
      }
      if (r < 0 && errno != EINTR) break;
      if (Clock::now() >= waitUntil || stop.StopRequested()) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      ::usleep(2000);
    }
  }
  Reap(pid, &status);
  CloseFd(out[0]);
  run.status = killed ? ChildRun::Status::Killed : ChildRun::Status::Exited;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return run;
}

}  // namespace ol
