// One PC/SC test at a time on the whole machine: pcscd and its virtual readers (fixed TCP
// ports) are shared by every build folder's test run, and CTest's resource lock only
// keeps the tests of one run apart. Each PC/SC test program registers this environment,
// which holds an exclusive lock on a file in /tmp while its tests run.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace ol::test {

inline constexpr const char* kPcscLockPath = "/tmp/orchardline-pcsc-tests.lock";

class PcscMachineLock : public ::testing::Environment {
 public:
  void SetUp() override {
    fd_ = ::open(kPcscLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd_, 0) << "cannot open " << kPcscLockPath;
    // Bounded by the test's own time-out; another run's test holds it for seconds.
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline ::testing::Environment* const kPcscMachineLock =
    ::testing::AddGlobalTestEnvironment(new PcscMachineLock);

}  // namespace ol::test
