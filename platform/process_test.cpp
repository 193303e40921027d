// The process's own descriptors, each case in a child of its own: a test
// closes and limits what the whole process has.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "test_support/scratch_dir.h"

namespace platform {
namespace {

// Runs `body` in a child and returns its exit status: 0 when every check of
// the body held, else the number of the first that failed.
int inChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool isDevNull(int fd) {
  struct stat st, null;
  return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == null.st_rdev;
}

class ClosedStandardFiles : public testing::TestWithParam<std::vector<int>> {};

// Each closed one is /dev/null afterwards, open for reading and writing; the
// open ones are left as they are; the next file opened gets a number above 2.
TEST_P(ClosedStandardFiles, GetDevNullAndTheNextFileANumberAbove2) {
  const std::vector<int> closed = GetParam();
  testsupport::ScratchDir dir;
  const std::string file = dir / "f";
  EXPECT_EQ(inChild([&] {
              const int keep = ::fcntl(1, F_DUPFD, 10);
              for (int fd : closed) ::close(fd);
              if (!openClosedStandardFiles()) return 1;
              for (int fd : closed) {
                if (!isDevNull(fd)) return 2;
                if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) return 3;
              }
              // Standard output, where it stayed open, is what it was.
              struct stat a, b;
              if (::fstat(1, &a) != 0 || ::fstat(keep, &b) != 0) return 4;
              const bool same = a.st_dev == b.st_dev && a.st_ino == b.st_ino;
              if (!same && std::find(closed.begin(), closed.end(), 1) == closed.end()) return 5;
              const int next = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
              return next > 2 ? 0 : 6;
            }),
            0);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedStandardFiles,
                         testing::Values(std::vector<int>{0}, std::vector<int>{1}, std::vector<int>{2},
                                         std::vector<int>{0, 2}, std::vector<int>{0, 1, 2}));

TEST(ClosedStandardFiles, NoneClosedChangesNothing) {
  EXPECT_EQ(inChild([] {
              struct stat before[3], after[3];
              for (int fd = 0; fd < 3; ++fd)
                if (::fstat(fd, &before[fd]) != 0) return 1;
              const int free = ::open("/dev/null", O_RDONLY);
              ::close(free);
              if (!openClosedStandardFiles()) return 2;
              for (int fd = 0; fd < 3; ++fd)
                if (::fstat(fd, &after[fd]) != 0 || after[fd].st_ino != before[fd].st_ino) return 3;
              // Nothing was left open.
              return ::open("/dev/null", O_RDONLY) == free ? 0 : 4;
            }),
            0);
}

// The soft limit goes up to the hard one; a hard limit is never passed.
TEST(DescriptorLimit, SoftRaisedToHard) {
  EXPECT_EQ(inChild([] {
              struct rlimit l;
              if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 1;
              if (l.rlim_max != RLIM_INFINITY && l.rlim_max < 128) return 0;  // nothing to raise here
              const rlim_t hard = l.rlim_max;
              l.rlim_cur = 64;
              if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return 2;
              const size_t raised = raiseDescriptorLimit();
              if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 3;
              if (l.rlim_max != hard) return 4;
              if (raised != static_cast<size_t>(l.rlim_cur)) return 5;
              return l.rlim_cur > 64 ? 0 : 6;
            }),
            0);
  EXPECT_EQ(inChild([] {
              struct rlimit l{48, 48};
              if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return 1;
              return raiseDescriptorLimit() == 48 ? 0 : 2;
            }),
            0);
}

// Counted by directory, the standard three apart, with the limit in force.
TEST(DescriptorLimit, SummaryCountsTheOpenFilesByDirectory) {
  testsupport::ScratchDir dir;
  const std::string sub = dir / "news";
  ASSERT_TRUE(testsupport::makeDirectory(sub));
  EXPECT_EQ(inChild([&] {
              struct rlimit l{40, 40};
              if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return 1;
              // Whatever the test runner left open above 2 goes first.
              for (int fd = 3; fd < 40; ++fd) ::close(fd);
              for (int i = 0; i < 5; ++i)
                if (::open((sub + "/" + std::to_string(i)).c_str(), O_CREAT | O_RDONLY, 0600) < 0) return 2;
              if (::open((dir / "history.pag").c_str(), O_CREAT | O_RDONLY, 0600) < 0) return 3;
              const std::string want = "9 open (limit 40): 3 standard, 5 in " + sub + ", 1 in " + dir.path();
              if (openDescriptorSummary() != want) {
                std::fprintf(stderr, "summary: %s\nwanted:  %s\n", openDescriptorSummary().c_str(), want.c_str());
                return 4;
              }
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace platform
