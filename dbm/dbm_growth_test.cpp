// The page file grows ahead of its pages: what reaches the disk by close, a
// full disk, and a length the file had before the session, are all as if
// every new page had been appended on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dbm/dbm.h"
#include "test_support/dbm_fixture.h"
#include "platform/fault_platform.h"
#include "platform/platform.h"

namespace {

using dbm::Dbm;
using namespace dbmtest;

constexpr uint16_t PAGE = 256;
constexpr int RW = platform::ACCESS_READWRITE;

// Where the file cannot be grown ahead: every new page is its own append.
class NoGrowth : public platform::PlatformWrapper {
 public:
  NoGrowth() : PlatformWrapper(platform::posix()) {}
  int resize(platform::Handle, int64_t) override {
    errno = ENOSPC;
    return -1;
  }
};

std::string keyOf(int i) { return "<" + std::to_string(i * 7919) + "." + std::to_string(i) + "@host.example>"; }
std::string valueOf(int i) { return std::string(8, static_cast<char>('a' + i % 26)); }

struct Outcome {
  std::string dir, pag;
  int refusedAt = -1;  // the first store that was not STORED
  dbm::StoreResult refusal = dbm::StoreResult::STORED;
  bool closed = false;
  int64_t largestMidSession = 0;
};

// Fills a fresh database (or the given files) with `n` keys under platform p
// (null: the POSIX one), `plan` applied to p before the first store.
Outcome fill(platform::Platform* p, int n, const std::string& dir = "", const std::string& pag = "",
             std::function<void()> plan = nullptr) {
  DbFiles f;
  Outcome out;
  std::unique_ptr<platform::ScopedPlatform> use;
  if (p != nullptr) use = std::make_unique<platform::ScopedPlatform>(*p);
  Dbm db(PAGE);
  if (dir.empty()) {
    EXPECT_EQ(db.create(f.base.c_str(), platform::SHARE_DENY_WRITE), dbm::OpenResult::OK);
  } else {
    writeFile(f.dirPath(), dir);
    writeFile(f.pagPath(), pag);
    EXPECT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
  }
  if (plan) plan();
  for (int i = 0; i < n; ++i) {
    const dbm::StoreResult r = db.store(datum(keyOf(i)), datum(valueOf(i)));
    if (r != dbm::StoreResult::STORED) {
      out.refusedAt = i;
      out.refusal = r;
      break;
    }
    if (i % 97 == 0)
      out.largestMidSession =
          std::max<int64_t>(out.largestMidSession, static_cast<int64_t>(std::filesystem::file_size(f.pagPath())));
  }
  out.closed = db.close();
  out.dir = f.dirBytes();
  out.pag = f.pagBytes();
  return out;
}

void expectSame(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.refusedAt, b.refusedAt);
  EXPECT_EQ(a.refusal, b.refusal);
  EXPECT_EQ(a.closed, b.closed);
  EXPECT_TRUE(a.dir == b.dir) << "directory files differ";
  EXPECT_EQ(a.pag.size(), b.pag.size());
  EXPECT_TRUE(a.pag == b.pag) << "page files differ";
}

TEST(DbmGrowth, TheFilesAfterCloseAreThoseOfOneAppendPerPage) {
  NoGrowth none;
  const Outcome plain = fill(&none, 3000);
  const Outcome grown = fill(nullptr, 3000);
  ASSERT_EQ(plain.refusedAt, -1);
  const size_t pages = wordAt(plain.dir, 0);
  ASSERT_GT(pages, 200u);
  EXPECT_EQ(plain.pag.size(), pages * PAGE);
  expectSame(plain, grown);
  // It did grow ahead, or this shows nothing.
  EXPECT_GT(grown.largestMidSession, plain.largestMidSession);
}

// Bytes past the last page, left by an earlier session that ended without
// closing, are kept where no new page covers them.
TEST(DbmGrowth, BytesPastTheLastPageStay) {
  NoGrowth none;
  const Outcome base = fill(&none, 1500);
  ASSERT_EQ(base.refusedAt, -1);
  const std::string tail = std::string(5 * PAGE + 17, 'x');
  for (int more : {0, 1, 3000}) {
    SCOPED_TRACE(more);
    const Outcome plain = fill(&none, 1500 + more, base.dir, base.pag + tail);
    const Outcome grown = fill(nullptr, 1500 + more, base.dir, base.pag + tail);
    EXPECT_GE(plain.pag.size(), base.pag.size() + tail.size());
    expectSame(plain, grown);
  }
}

// A full disk shows at the same store with the same error, and what was
// stored before reaches the files as it would have.
TEST(DbmGrowth, AFullDiskIsReportedAtTheSamePageWrite) {
  NoGrowth bare;
  const Outcome base = fill(&bare, 1500);
  ASSERT_GT(wordAt(base.dir, 0), 64u);
  for (uint64_t budget : {0u, 1000u, 40000u, 123457u}) {
    SCOPED_TRACE(budget);
    NoGrowth none;
    platform::FaultPlatform noneFaults(none), grownFaults(platform::posix());
    const Outcome plain = fill(&noneFaults, 6000, base.dir, base.pag,
                               [&] { noneFaults.diskFullAfter(noneFaults.bytesWritten() + budget); });
    const Outcome grown = fill(&grownFaults, 6000, base.dir, base.pag,
                               [&] { grownFaults.diskFullAfter(grownFaults.bytesWritten() + budget); });
    EXPECT_EQ(plain.refusal, dbm::StoreResult::IO_ERROR);
    EXPECT_FALSE(plain.closed);
    expectSame(plain, grown);
  }
}

// Appends past a length fail as on a full disk; writes below it succeed.
class FullPast : public platform::PlatformWrapper {
 public:
  explicit FullPast(int64_t limit) : PlatformWrapper(platform::posix()), limit_(limit) {}
  long writeAt(platform::Handle h, const void* buf, size_t n, int64_t offset) override {
    if (offset + static_cast<int64_t>(n) > limit_) {
      errno = ENOSPC;
      return -1;
    }
    return target().writeAt(h, buf, n, offset);
  }

 private:
  int64_t limit_;
};

// A split whose new page cannot be written leaves the file as long as it was.
TEST(DbmGrowth, AFailedSplitLeavesTheLengthAlone) {
  const Outcome base = fill(nullptr, 1500);
  DbFiles f;
  writeFile(f.dirPath(), base.dir);
  writeFile(f.pagPath(), base.pag);
  FullPast full(static_cast<int64_t>(base.pag.size()));
  platform::ScopedPlatform use(full);
  Dbm db(PAGE);
  ASSERT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
  const int pages = db.pageCount();
  ASSERT_GT(pages, 64);
  int i = 1500;
  dbm::StoreResult r;
  while ((r = db.store(datum(keyOf(i)), datum(valueOf(i)))) == dbm::StoreResult::STORED) ++i;
  EXPECT_EQ(r, dbm::StoreResult::IO_ERROR);
  EXPECT_EQ(db.ioErrno(), ENOSPC);
  EXPECT_EQ(db.pageCount(), pages);
  EXPECT_EQ(std::filesystem::file_size(f.pagPath()), base.pag.size());
  EXPECT_FALSE(db.close());
  EXPECT_EQ(f.pagBytes().size(), base.pag.size());
  EXPECT_EQ(f.dirBytes(), base.dir);
}

// A session that ends without closing leaves the old directory file over a
// page file that may have grown ahead: the pages are those a session without
// growth would have left, then zeros, which open accepts and the next
// session keeps.
TEST(DbmGrowth, ASessionCutShortLeavesThePagesOfOneAppendPerPage) {
  const Outcome base = fill(nullptr, 1500);
  for (uint64_t after : {10u, 200u, 2000u}) {
    SCOPED_TRACE(after);
    std::string pag[2];
    std::vector<std::string> found[2];
    for (int grow = 0; grow < 2; ++grow) {
      DbFiles f;
      writeFile(f.dirPath(), base.dir);
      writeFile(f.pagPath(), base.pag);
      EXPECT_EXIT(
          {
            NoGrowth none;
            platform::FaultPlatform faults(grow ? platform::posix() : none);
            platform::ScopedPlatform use(faults);
            Dbm db(PAGE);
            if (db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL) != dbm::OpenResult::OK) std::_Exit(1);
            faults.crashAfter(faults.operations() + after);
            for (int i = 1500; i < 20000; ++i) db.store(datum(keyOf(i)), datum(valueOf(i)));
            std::_Exit(2);
          },
          ::testing::ExitedWithCode(platform::FaultPlatform::CRASH_STATUS), "");
      pag[grow] = f.pagBytes();
      Dbm db(PAGE);
      ASSERT_EQ(db.open(f.base.c_str(), RW, platform::SHARE_DENY_ALL), dbm::OpenResult::OK);
      for (int i = 0; i < 1500; i += 7) found[grow].push_back(fetchText(db, keyOf(i)));
      ASSERT_EQ(db.store(datum(keyOf(0)), datum("replaced")), dbm::StoreResult::STORED);
      EXPECT_TRUE(db.close());
      EXPECT_EQ(f.pagBytes().size(), pag[grow].size());
    }
    ASSERT_GE(pag[1].size(), pag[0].size());
    if (after == 2000) {
      EXPECT_GT(pag[1].size(), pag[0].size());  // it did grow ahead
    }
    EXPECT_TRUE(pag[1].compare(0, pag[0].size(), pag[0]) == 0);
    EXPECT_EQ(pag[1].find_first_not_of('\0', pag[0].size()), std::string::npos);
    EXPECT_EQ(found[0], found[1]);
  }
}

}  // namespace
