#include "platform/fault_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace platform {
namespace {

using testsupport::readFile;
using ::testsupport::ScratchDir;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

  Handle create(Platform& p, const char* name) {
    return p.open((dir / name).c_str(), ACCESS_READWRITE, SHARE_COMPAT, OPEN_CREATE | OPEN_TRUNCATE);
  }

  ScratchDir dir;
  FaultPlatform faults{posix()};
};

TEST_F(FaultTest, NthWriteFailsAndWritesNothing) {
  faults.failWrite(3);
  Handle h = create(faults, "out");
  ASSERT_NE(h, BAD_HANDLE);
  EXPECT_EQ(faults.write(h, "a", 1), 1);
  EXPECT_EQ(faults.writeAt(h, "b", 1, 1), 1);
  errno = 0;
  EXPECT_EQ(faults.write(h, "c", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(faults.writeAt(h, "d", 1, 2), 1);
  EXPECT_EQ(faults.close(h), 0);
  EXPECT_EQ(readFile(dir / "out"), "abd");
  EXPECT_EQ(faults.writes(), 4u);
  EXPECT_EQ(faults.faultsFired(), 1u);
}

TEST_F(FaultTest, NthReadFailsWithTheGivenError) {
  ASSERT_TRUE(testsupport::writeFile(dir / "in", "xyz"));
  faults.failRead(2, EACCES);
  Handle h = faults.open((dir / "in").c_str(), ACCESS_READ, SHARE_COMPAT, 0);
  char c;
  EXPECT_EQ(faults.readAt(h, &c, 1, 0), 1);
  errno = 0;
  EXPECT_EQ(faults.read(h, &c, 1), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(faults.read(h, &c, 1), 1);
  EXPECT_EQ(c, 'x');  // the failed read moved nothing
  EXPECT_EQ(faults.reads(), 3u);
  faults.close(h);
}

TEST_F(FaultTest, DiskFullAfterABudget) {
  faults.diskFullAfter(10);
  Handle h = create(faults, "out");
  EXPECT_EQ(faults.write(h, "123456", 6), 6);
  EXPECT_EQ(faults.write(h, "789abc", 6), 4);  // crosses the budget: short
  errno = 0;
  EXPECT_EQ(faults.writeAt(h, "z", 1, 0), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(faults.bytesWritten(), 10u);
  faults.close(h);
  EXPECT_EQ(readFile(dir / "out"), "123456789a");
}

TEST_F(FaultTest, FreeSpaceIsWhatTheTestSays) {
  EXPECT_EQ(faults.freeSpace("/no/such/path"), 0u);  // passed through until planned
  faults.setFreeSpace(65535);
  EXPECT_EQ(faults.freeSpace(dir.path().c_str()), 65535u);
  EXPECT_EQ(faults.freeSpace("/no/such/path"), 65535u);
}

TEST_F(FaultTest, NthOpenFails) {
  faults.failOpen(2, EMFILE);
  Handle a = create(faults, "a");
  errno = 0;
  EXPECT_EQ(create(faults, "b"), BAD_HANDLE);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(testsupport::namesIn(dir.path()), std::vector<std::string>{"a"});
  EXPECT_EQ(faults.opens(), 2u);
  faults.close(a);
}

TEST_F(FaultTest, FailedCloseStillReleasesTheHandle) {
  faults.failClose(1, EIO);
  Handle h = create(faults, "out");
  errno = 0;
  EXPECT_EQ(faults.close(h), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(::fcntl(h, F_GETFD), -1);
}

TEST_F(FaultTest, NthSyncFails) {
  faults.failSync(1);
  Handle h = create(faults, "out");
  EXPECT_EQ(faults.sync(h), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(faults.sync(h), 0);
  faults.close(h);
}

TEST_F(FaultTest, NthWatchedRenameFailsAndRenamesNothing) {
  ASSERT_TRUE(configureFromPlan(faults, "path:convert.tmp,rename:2:ENOSPC"));
  for (const char* name : {"a", "convert.tmp"}) faults.close(create(faults, name));
  // Not watched: neither name holds the filter.
  EXPECT_EQ(faults.renameNoReplace((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_EQ(faults.renameReplace((dir / "b").c_str(), (dir / "convert.tmp").c_str()), 0);
  errno = 0;
  EXPECT_EQ(faults.renameReplace((dir / "convert.tmp").c_str(), (dir / "c").c_str()), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(posix().exists((dir / "convert.tmp").c_str()));
  EXPECT_FALSE(posix().exists((dir / "c").c_str()));
  EXPECT_EQ(faults.renameNoReplace((dir / "convert.tmp").c_str(), (dir / "c").c_str()), 0);
  EXPECT_EQ(faults.renames(), 3u);
}

TEST_F(FaultTest, PathFilterCountsOnlyMatchingHandles) {
  faults.onlyPaths("convert.tmp");
  faults.failWrite(2);
  Handle other = create(faults, "history.pag");
  Handle tmp = create(faults, "convert.tmp");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(faults.write(other, "o", 1), 1);
  EXPECT_EQ(faults.write(tmp, "1", 1), 1);
  EXPECT_EQ(faults.write(other, "o", 1), 1);
  EXPECT_EQ(faults.write(tmp, "2", 1), -1);
  EXPECT_EQ(faults.write(tmp, "3", 1), 1);
  EXPECT_EQ(faults.writes(), 3u);
  EXPECT_EQ(faults.opens(), 1u);
  faults.close(other);
  faults.close(tmp);
  // A handle number reused for another file loses the old path.
  Handle again = create(faults, "history.pag");
  EXPECT_EQ(faults.write(again, "o", 1), 1);
  EXPECT_EQ(faults.writes(), 3u);
  faults.close(again);
  EXPECT_EQ(readFile(dir / "convert.tmp"), "13");
}

TEST_F(FaultTest, WorksAsTheCurrentPlatform) {
  faults.failWrite(1, EROFS);
  ScopedPlatform use(faults);
  File f(create(current(), "out"));
  errno = 0;
  EXPECT_EQ(current().write(f.get(), "x", 1), -1);
  EXPECT_EQ(errno, EROFS);
}

// ---- plans -------------------------------------------------------------------

TEST_F(FaultTest, PlanFromText) {
  std::string error;
  ASSERT_TRUE(configureFromPlan(faults, "write:2:EIO,read:1,free:1000,path:out", &error)) << error;
  EXPECT_EQ(faults.freeSpace("/"), 1000u);
  Handle h = create(faults, "out");
  Handle ignored = create(faults, "other");
  EXPECT_EQ(faults.write(ignored, "i", 1), 1);
  EXPECT_EQ(faults.write(h, "a", 1), 1);
  EXPECT_EQ(faults.write(h, "b", 1), -1);
  EXPECT_EQ(errno, EIO);
  char c;
  EXPECT_EQ(faults.readAt(h, &c, 1, 0), -1);
  EXPECT_EQ(errno, EIO);
  faults.close(h);
  faults.close(ignored);
}

TEST_F(FaultTest, PlanErrorsByNumberAndDefaults) {
  ASSERT_TRUE(configureFromPlan(faults, "write:1:28,open:2,close:1:EDQUOT,full:3"));
  Handle h = create(faults, "out");
  EXPECT_EQ(faults.write(h, "x", 1), -1);
  EXPECT_EQ(errno, 28);
  EXPECT_EQ(faults.write(h, "yyyy", 4), 3);
  EXPECT_EQ(create(faults, "second"), BAD_HANDLE);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(faults.close(h), -1);
  EXPECT_EQ(errno, EDQUOT);
}

// Held before the third call, the process goes on where it stopped once
// continued.
TEST_F(FaultTest, PlannedStopHoldsTheProcessBeforeTheNextCall) {
  const std::string before = dir / "before", after = dir / "after";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FaultPlatform f(posix());
    if (!configureFromPlan(f, "stop:2")) ::_exit(2);
    (void)f.exists(before.c_str());
    (void)f.exists(before.c_str());
    if (!testsupport::writeFile(before, "")) ::_exit(3);
    (void)f.exists(before.c_str());
    if (!testsupport::writeFile(after, "")) ::_exit(4);
    ::_exit(f.operations() == 3 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  EXPECT_TRUE(testsupport::exists(before));
  EXPECT_FALSE(testsupport::exists(after));
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(testsupport::exists(after));
}

TEST_F(FaultTest, MalformedPlansAreRefused) {
  for (const char* plan : {"write", "write:", "write:x", "write:0", "write:1:ENOPE", "write:1:0", "write:-1",
                           "bogus:1", "free:4294967296", "full:1:EIO", "path:", "read:2:EIO,read", "stop:x",
                           "stop:1:EIO"}) {
    FaultPlatform f(posix());
    std::string error;
    EXPECT_FALSE(configureFromPlan(f, plan, &error)) << plan;
    EXPECT_NE(error.find("bad fault"), std::string::npos) << plan;
  }
  EXPECT_TRUE(configureFromPlan(faults, ""));
  EXPECT_TRUE(configureFromPlan(faults, nullptr));
  EXPECT_TRUE(configureFromPlan(faults, "free:4294967295,"));
}

TEST_F(FaultTest, PlanFromEnvironment) {
  ::unsetenv("PLATFORM_TEST_FAULTS");
  EXPECT_TRUE(configureFromEnvironment(faults, "PLATFORM_TEST_FAULTS"));
  EXPECT_EQ(faults.faultsFired(), 0u);
  ASSERT_EQ(::setenv("PLATFORM_TEST_FAULTS", "free:77", 1), 0);
  EXPECT_TRUE(configureFromEnvironment(faults, "PLATFORM_TEST_FAULTS"));
  EXPECT_EQ(faults.freeSpace("/"), 77u);
  ASSERT_EQ(::setenv("PLATFORM_TEST_FAULTS", "free", 1), 0);
  EXPECT_FALSE(configureFromEnvironment(faults, "PLATFORM_TEST_FAULTS"));
  ::unsetenv("PLATFORM_TEST_FAULTS");
}

}  // namespace
}  // namespace platform
