// orchardline-sim as a program: first line, link, echo through it, clean stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "tests/sim/SlaveEnd.h"

namespace ol::sim {
namespace {

std::string RunnerPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto p = self.parent_path().parent_path() / "orchardline-sim";  // <build>/tests/test_sim -> <build>/orchardline-sim
  return std::filesystem::exists(p) ? p.string() : std::string();
}

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child Spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);  // usage texts are not the test's output
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fdopen(fds[0], "r")};
}

int WaitExit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

TEST(Runner, EchoOnComLinkUntilSigterm) {
  const std::string runner = RunnerPath();
  if (runner.empty()) GTEST_SKIP() << "orchardline-sim is not built beside the tests";
  test::TempFolder dir;
  Child c = Spawn({runner, "echo", "--com", "7", "--ports-dir", dir.Path()});
  ASSERT_GT(c.pid, 0);
  char line[512] = {0};
  ASSERT_NE(fgets(line, sizeof(line), c.out), nullptr);
  char slave[256], link[256];
  ASSERT_EQ(sscanf(line, "%255s %255s", slave, link), 2) << line;
  EXPECT_EQ(std::string(link), dir.Path() + "/COM7");
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), slave);
  {
    test::SlaveEnd tool(link);
    ASSERT_TRUE(tool.Write({1, 2, 3}));
    EXPECT_EQ(tool.Read(3, 2000), (std::vector<uint8_t>{1, 2, 3}));
  }
  kill(c.pid, SIGTERM);
  EXPECT_EQ(WaitExit(c.pid), 0);
  fclose(c.out);
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

TEST(Runner, UsageErrorsExitWith2) {
  const std::string runner = RunnerPath();
  if (runner.empty()) GTEST_SKIP() << "orchardline-sim is not built beside the tests";
  const std::vector<std::vector<std::string>> cases = {
      {runner},
      {runner, "toaster", "--com", "3"},
      {runner, "echo"},
      {runner, "echo", "--com", "0"},
      {runner, "echo", "--com", "3", "--bogus"},
      {runner, "terminal", "--com", "3", "--frame-size"},
  };
  for (const auto& args : cases) {
    Child c = Spawn(args);
    ASSERT_GT(c.pid, 0);
    EXPECT_EQ(WaitExit(c.pid), 2) << args.size();
    fclose(c.out);
  }
}

}  // namespace
}  // namespace ol::sim
