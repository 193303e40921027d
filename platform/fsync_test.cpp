// Every sync the platform answers 0 has called fsync on the file or the
// directory it was asked for: the power-loss model above the seam takes a
// sync that answered 0 as durable, so only this can tell a platform whose
// fsync does nothing.
//
// This program's own fsync stands in for the C library's (the platform is
// linked in statically), notes what it was called on and passes the call on.
#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "test_support/scratch_dir.h"

namespace {

// Never destroyed: a sync thread may still call fsync while the program
// ends.
std::mutex& seenMutex = *new std::mutex;
std::set<std::pair<dev_t, ino_t>>& seen = *new std::set<std::pair<dev_t, ino_t>>;

std::pair<dev_t, ino_t> idOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

bool synced(const std::string& path) {
  std::lock_guard<std::mutex> lock(seenMutex);
  return seen.count(idOf(path)) == 1;
}

void forget() {
  std::lock_guard<std::mutex> lock(seenMutex);
  seen.clear();
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const Fsync next = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.emplace(st.st_dev, st.st_ino);
  }
  return next(fd);
}

namespace platform {
namespace {

using ::testsupport::ScratchDir;

struct SyncPath {
  const char* name;
  int flags;   // of the file's open
  int share;
  bool ahead;  // the sync started ahead first
};

void PrintTo(const SyncPath& c, std::ostream* os) { *os << c.name; }

class FsyncTest : public ::testing::TestWithParam<SyncPath> {};

TEST_P(FsyncTest, AFileSyncReachesTheDisk) {
  const SyncPath& c = GetParam();
  ScratchDir dir;
  const std::string path = dir / "f";
  Platform& p = posix();
  const Handle h = p.open(path.c_str(), ACCESS_READWRITE, c.share, OPEN_CREATE | c.flags);
  ASSERT_NE(h, BAD_HANDLE);
  ASSERT_EQ(p.writeAt(h, "bytes", 5, 0), 5);
  forget();
  if (c.ahead) p.syncAhead(h);
  ASSERT_EQ(p.sync(h), 0);
  EXPECT_TRUE(synced(path));
  EXPECT_EQ(p.close(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, FsyncTest,
                         ::testing::Values(SyncPath{"Plain", 0, SHARE_COMPAT, false},
                                           SyncPath{"StartedAhead", 0, SHARE_COMPAT, true},
                                           SyncPath{"Mapped", OPEN_MAPPED, SHARE_DENY_ALL, false},
                                           SyncPath{"MappedStartedAhead", OPEN_MAPPED, SHARE_DENY_ALL, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Fsync, ADirectorySyncReachesTheDisk) {
  ScratchDir dir;
  forget();
  ASSERT_EQ(posix().syncDirectory(dir.path().c_str()), 0);
  EXPECT_TRUE(synced(dir.path()));
}

TEST(Fsync, ADirectorySyncStartedAheadReachesTheDiskByItsFinish) {
  ScratchDir dir;
  forget();
  posix().syncDirectoryAhead(dir.path().c_str());
  ASSERT_EQ(posix().finishDirectorySync(dir.path().c_str()), 0);
  EXPECT_TRUE(synced(dir.path()));
}

}  // namespace
}  // namespace platform
