// A sync started ahead answers exactly as the sync it stands in for, to the
// handle it was started for and to no later holder of the same number.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fault_platform.h"
#include "platform/platform.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace platform {
namespace {

using testsupport::readFile;
using ::testsupport::ScratchDir;

struct Outcome {
  int status;
  int err;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << o.status << " errno " << o.err; }

Outcome syncOf(Handle h) {
  errno = 0;
  const int r = posix().sync(h);
  return {r, r == 0 ? 0 : errno};
}

class SyncAheadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

  Handle createWith(const std::string& name, const std::string& bytes) {
    Handle h = posix().open((dir / name).c_str(), ACCESS_READWRITE, SHARE_COMPAT, OPEN_CREATE | OPEN_TRUNCATE);
    if (h != BAD_HANDLE) {
      EXPECT_EQ(posix().write(h, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
    }
    return h;
  }

  ScratchDir dir;
};

// What each kind of handle's sync reports, with the hint and without.
struct SubjectCase {
  const char* name;
  bool pipe;  // fsync refuses a pipe: the failure must come back as it is
  Outcome expected;
};

void PrintTo(const SubjectCase& c, std::ostream* os) { *os << c.name; }

class SyncAheadSubjects : public SyncAheadTest, public ::testing::WithParamInterface<SubjectCase> {
 protected:
  // A fresh handle of the case's kind; the other end of a pipe in *other.
  Handle subject(int* other) {
    if (!GetParam().pipe) return createWith("file", "some bytes");
    int ends[2];
    if (::pipe(ends) != 0) return BAD_HANDLE;
    *other = ends[0];
    return ends[1];
  }
};

TEST_P(SyncAheadSubjects, AnswerIsTheSyncsOwn) {
  for (const bool ahead : {false, true}) {
    int other = -1;
    Handle h = subject(&other);
    ASSERT_NE(h, BAD_HANDLE);
    if (ahead) posix().syncAhead(h);
    EXPECT_EQ(syncOf(h), GetParam().expected) << (ahead ? "ahead" : "plain");
    // Asked again, it is a sync of its own, not the answer kept.
    EXPECT_EQ(syncOf(h), GetParam().expected) << (ahead ? "ahead" : "plain");
    EXPECT_EQ(posix().close(h), 0);
    if (other >= 0) ::close(other);
  }
  if (!GetParam().pipe) {
    EXPECT_EQ(readFile(dir / "file"), "some bytes");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncAheadSubjects,
                         ::testing::Values(SubjectCase{"RegularFile", false, {0, 0}},
                                           SubjectCase{"PipeIsRefused", true, {-1, EINVAL}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncAheadTest, ManyHandlesAheadEachGetTheirOwnAnswer) {
  std::vector<Handle> handles;
  std::vector<int> readEnds;
  for (int i = 0; i < 40; ++i) {
    if (i % 3 == 2) {
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      readEnds.push_back(ends[0]);
      handles.push_back(ends[1]);
    } else {
      handles.push_back(createWith("f" + std::to_string(i), std::string(static_cast<size_t>(i) * 1000, 'x')));
      ASSERT_NE(handles.back(), BAD_HANDLE);
    }
    posix().syncAhead(handles.back());
  }
  posix().syncAhead(handles.front());  // twice: still one answer
  // Answered in an order other than the one started in.
  for (size_t k = handles.size(); k-- > 0;) {
    const Outcome expected = k % 3 == 2 ? Outcome{-1, EINVAL} : Outcome{0, 0};
    EXPECT_EQ(syncOf(handles[k]), expected) << "handle " << k;
    EXPECT_EQ(posix().close(handles[k]), 0);
  }
  for (int fd : readEnds) ::close(fd);
}

// A handle closed with its sync outstanding: the number's next holder is
// answered for itself.
TEST_F(SyncAheadTest, CloseForgetsTheSyncStartedAhead) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const Handle number = ends[1];
  posix().syncAhead(number);
  EXPECT_EQ(posix().close(number), 0);
  const Handle file = createWith("file", "abc");
  ASSERT_NE(file, BAD_HANDLE);
  if (file != number) {
    ASSERT_EQ(::dup2(file, number), number);
    ::close(file);
  }
  EXPECT_EQ(syncOf(number), (Outcome{0, 0}));
  EXPECT_EQ(posix().close(number), 0);
  ::close(ends[0]);
}

// A child forked while a sync runs ahead gets its answer and can start more,
// without the thread that stayed behind in the parent.
TEST_F(SyncAheadTest, ForkedChildFinishesWhatWasStarted) {
  for (int round = 0; round < 20; ++round) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    Handle file = createWith("file", std::string(4 << 20, 'y'));
    ASSERT_NE(file, BAD_HANDLE);
    posix().syncAhead(file);
    posix().syncAhead(ends[1]);
    // Forks land before, during and after the syncs.
    ::usleep(static_cast<useconds_t>(round * 150));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(10);  // a wait that never ends fails the test instead of hanging it
      int code = 0;
      if (!(syncOf(file) == Outcome{0, 0})) code |= 1;
      if (!(syncOf(ends[1]) == Outcome{-1, EINVAL})) code |= 2;
      posix().syncAhead(file);
      if (!(syncOf(file) == Outcome{0, 0})) code |= 4;
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    EXPECT_EQ(syncOf(file), (Outcome{0, 0}));
    EXPECT_EQ(syncOf(ends[1]), (Outcome{-1, EINVAL}));
    EXPECT_EQ(posix().close(file), 0);
    ::close(ends[0]);
    EXPECT_EQ(posix().close(ends[1]), 0);
  }
}

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

Outcome finishOf(Platform& p, const std::string& path) {
  errno = 0;
  const int r = p.finishDirectorySync(path.c_str());
  return {r, r == 0 ? 0 : errno};
}

struct DirectoryCase {
  const char* name;
  const char* path;  // under the scratch directory
  int aheads;        // syncDirectoryAhead calls before the first finish
  Outcome first, second;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class DirectorySyncAhead : public SyncAheadTest, public ::testing::WithParamInterface<DirectoryCase> {};

// Each finish answers once for what was started and then syncs afresh;
// nothing stays open behind it.
TEST_P(DirectorySyncAhead, FinishAnswersForTheStartAndLetsGo) {
  const DirectoryCase& c = GetParam();
  ASSERT_EQ(::mkdir((dir / "Overview").c_str(), 0777), 0);
  const std::string path = dir / c.path;
  const size_t before = openDescriptors();
  for (int i = 0; i < c.aheads; ++i) posix().syncDirectoryAhead(path.c_str());
  EXPECT_EQ(finishOf(posix(), path), c.first);
  EXPECT_EQ(finishOf(posix(), path), c.second);
  EXPECT_EQ(openDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectorySyncAhead,
    ::testing::Values(DirectoryCase{"Started", "Overview", 1, {0, 0}, {0, 0}},
                      DirectoryCase{"StartedTwiceIsOneSync", "Overview", 2, {0, 0}, {0, 0}},
                      DirectoryCase{"NotStartedIsAPlainSync", "Overview", 0, {0, 0}, {0, 0}},
                      DirectoryCase{"FoundByCase", "OVERVIEW", 1, {0, 0}, {0, 0}},
                      DirectoryCase{"MissingIsReportedByTheFinish", "gone", 1, {-1, ENOENT}, {-1, ENOENT}}),
    [](const auto& info) { return std::string(info.param.name); });

// A fault planned on the finish fires there, and what was started is let go.
TEST_F(SyncAheadTest, FaultOnTheDirectoryFinishReleasesTheStart) {
  FaultPlatform faults(posix());
  faults.failSync(1, EIO);
  const size_t before = openDescriptors();
  faults.syncDirectoryAhead(dir.path().c_str());
  EXPECT_EQ(faults.syncs(), 0u);
  EXPECT_EQ(finishOf(faults, dir.path()), (Outcome{-1, EIO}));
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(finishOf(faults, dir.path()), (Outcome{0, 0}));
  EXPECT_EQ(faults.syncs(), 2u);
}

// The hint is a call a crash can land on; the sync after it is the one a
// planned fault hits.
TEST_F(SyncAheadTest, FaultsArePlannedOnTheSyncNotTheHint) {
  FaultPlatform faults(posix());
  faults.failSync(1, EIO);
  Handle h = faults.open((dir / "out").c_str(), ACCESS_READWRITE, SHARE_COMPAT, OPEN_CREATE | OPEN_TRUNCATE);
  ASSERT_NE(h, BAD_HANDLE);
  const uint64_t before = faults.operations();
  faults.syncAhead(h);
  EXPECT_EQ(faults.operations(), before + 1);
  EXPECT_EQ(faults.syncs(), 0u);
  errno = 0;
  EXPECT_EQ(faults.sync(h), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(faults.faultsFired(), 1u);
  EXPECT_EQ(faults.close(h), 0);
}

// ---- closes and reads ahead ----------------------------------------------------

// Polls until done() holds, for up to ten seconds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    ::usleep(1000);
  }
  return done();
}

// A handle closed ahead lets its lock and descriptor go soon after, though
// the caller never waits; its file, renamed over meanwhile, is released then.
TEST_F(SyncAheadTest, AHandleClosedAheadIsClosedSoon) {
  ASSERT_NE(createWith("old", std::string(100000, 'o')), BAD_HANDLE);
  const size_t before = openDescriptors();
  Handle held = posix().open((dir / "old").c_str(), ACCESS_READ, SHARE_DENY_WRITE, 0);
  ASSERT_NE(held, BAD_HANDLE);
  ASSERT_EQ(posix().open((dir / "old").c_str(), ACCESS_READWRITE, SHARE_DENY_WRITE, 0), BAD_HANDLE);
  Handle fresh = createWith("new", "new bytes");
  ASSERT_NE(fresh, BAD_HANDLE);
  ASSERT_EQ(posix().close(fresh), 0);
  ASSERT_EQ(posix().renameReplace((dir / "new").c_str(), (dir / "old").c_str()), 0);
  posix().closeAhead(held);
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; }));
  Handle writer = posix().open((dir / "old").c_str(), ACCESS_READWRITE, SHARE_DENY_WRITE, 0);
  EXPECT_NE(writer, BAD_HANDLE);
  EXPECT_EQ(posix().close(writer), 0);
  EXPECT_EQ(readFile(dir / "old"), "new bytes");
}

// Whether resident pages of the file are all in memory (mincore).
bool resident(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  bool all = false;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const long page = ::sysconf(_SC_PAGESIZE);
      std::vector<unsigned char> in((size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page));
      all = ::mincore(map, size, in.data()) == 0;
      for (unsigned char c : in) all = all && (c & 1) != 0;
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return all;
}

// A file read ahead comes into memory while the caller goes on, under its
// name in any letter case; a FIFO, a directory and a missing name are left
// alone without blocking, and nothing stays open.
TEST_F(SyncAheadTest, AFileReadAheadComesIntoMemory) {
  ASSERT_NE(::mkfifo((dir / "fifo").c_str(), 0600), -1);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  const std::string data(4 << 20, 'd');
  Handle h = createWith("DAY", data);
  ASSERT_NE(h, BAD_HANDLE);
  ASSERT_EQ(posix().sync(h), 0);
  // Written out, its pages can be let go, and are read in again only if asked.
  ASSERT_EQ(::posix_fadvise(h, 0, 0, POSIX_FADV_DONTNEED), 0);
  ASSERT_EQ(posix().close(h), 0);
  // Where the file system keeps every page (tmpfs) this shows nothing.
  const bool letGo = !resident(dir / "DAY");
  const size_t before = openDescriptors();
  for (const char* name : {"fifo", "sub", "missing", "day"}) posix().readAhead((dir / name).c_str());
  EXPECT_TRUE(eventually([&] { return resident(dir / "DAY"); })) << (letGo ? "let go first" : "");
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; }));
  EXPECT_EQ(readFile(dir / "DAY"), data);
}

// Both count as calls a crash can land on, neither as an open or a close
// that a planned fault could hit.
TEST_F(SyncAheadTest, ClosesAndReadsAheadAreCallsNotOpensOrCloses) {
  ASSERT_NE(createWith("file", "bytes"), BAD_HANDLE);
  FaultPlatform faults(posix());
  faults.failClose(1, EIO);
  Handle h = faults.open((dir / "file").c_str(), ACCESS_READ, SHARE_COMPAT, 0);
  ASSERT_NE(h, BAD_HANDLE);
  const uint64_t before = faults.operations();
  faults.readAhead((dir / "file").c_str());
  faults.closeAhead(h);
  EXPECT_EQ(faults.operations(), before + 2);
  EXPECT_EQ(faults.opens(), 1u);
  EXPECT_EQ(faults.closes(), 0u);
  EXPECT_EQ(faults.faultsFired(), 0u);
}

}  // namespace
}  // namespace platform
