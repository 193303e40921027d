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

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include "platform/platform.h"
#include "test_support/scratch_dir.h"

namespace {

// Without a lock, for a fork may come while a sync thread is in fsync, and
// trivially destroyed, for one may still be in it as the program ends.
struct Seen {
  std::atomic<uint64_t> dev, ino;
};
constexpr size_t MOST_SEEN = 4096;
Seen seen[MOST_SEEN];
std::atomic<size_t> seenCount{0};

bool synced(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  const size_t n = std::min(seenCount.load(), MOST_SEEN);
  for (size_t i = 0; i < n; ++i)
    if (seen[i].dev == static_cast<uint64_t>(st.st_dev) && seen[i].ino == static_cast<uint64_t>(st.st_ino)) return true;
  return false;
}

void forget() { seenCount = 0; }

// Looked up before main, while no other thread runs.
using Fsync = int (*)(int);
const Fsync libraryFsync = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));

}  // namespace

extern "C" int fsync(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    Seen& s = seen[seenCount++ % MOST_SEEN];
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
  }
  return libraryFsync(fd);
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
