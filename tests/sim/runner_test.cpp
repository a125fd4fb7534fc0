// orchardline-sim as a program: first line, link, echo through it, clean stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/sim/SlaveEnd.h"
#include "tests/support/ChildProcess.h"

namespace ol::sim {
namespace {

// Returns the built simulator's path, or an empty string when no such file exists, so each test
// can fail with a readable message instead of a failed launch.
std::string RunnerPath() {
  const std::string p = ol::test::BuiltProgram("orchardline-sim");
  return std::filesystem::exists(p) ? p : std::string();
}

using ol::test::ChildProcess;

TEST(Runner, EchoOnComLinkUntilSigterm) {
  const std::string runner = RunnerPath();
  ASSERT_FALSE(runner.empty()) << "orchardline-sim is not built beside the tests";
  test::TempFolder dir;
  // The link goes into a temporary folder, so the run never touches a shared ports directory.
  ChildProcess c({runner, "echo", "--com", "7", "--ports-dir", dir.Path()}, {});
  ASSERT_TRUE(c.Started());
  const std::string line = c.ReadLine();
  char slave[256], link[256];
  // The first output line must hold two whitespace-separated tokens, the slave device path and
  // then the link path, and sscanf must fill both.
  ASSERT_EQ(sscanf(line.c_str(), "%255s %255s", slave, link), 2) << line;
  EXPECT_EQ(std::string(link), dir.Path() + "/COM7");
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), slave);
  {
    test::SlaveEnd tool(link);
    ASSERT_TRUE(tool.Write({1, 2, 3}));
    EXPECT_EQ(tool.Read(3, 2000), (std::vector<uint8_t>{1, 2, 3}));
  }
  // SIGTERM must end the run with exit status 0 and remove the link.
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(3000), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

TEST(Runner, UsageErrorsExitWith2) {
  const std::string runner = RunnerPath();
  ASSERT_FALSE(runner.empty()) << "orchardline-sim is not built beside the tests";
  // Each list is a usage error: no mode, an unknown mode, no --com, COM 0, an unknown flag, and a
  // flag without its value; every one must exit with status 2.
  const std::vector<std::vector<std::string>> cases = {
      {runner},
      {runner, "toaster", "--com", "3"},
      {runner, "echo"},
      {runner, "echo", "--com", "0"},
      {runner, "echo", "--com", "3", "--bogus"},
      {runner, "terminal", "--com", "3", "--frame-size"},
  };
  for (const auto& args : cases) {
    ChildProcess c(args, {});
    ASSERT_TRUE(c.Started());
    // The argument count is streamed so a failing case can be told apart.
    EXPECT_EQ(c.Wait(3000), 2) << args.size();
  }
}

}  // namespace
}  // namespace ol::sim
