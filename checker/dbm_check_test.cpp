// The checker over bytes in memory: limits, the problem cap and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/fault_platform.h"
#include "platform/platform.h"
#include "checker/dbm_check.h"
#include "test_support/db_pairs.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace {

using dbmtest::Bytes;
using dbmtest::byteVector;
using dbmtest::concat;
using dbmtest::page;

// Runs the checker on bytes in memory and hands back its report. The names are set before the call
// because the expected problem lines begin with them. Each call also checks that the boolean
// result agrees with the problem list, so the tests need to look only at the report.
dbmcheck::Report check(const Bytes& dir, const Bytes& pag, uint32_t pageSize = 2048,
                       dbmcheck::Values values = dbmcheck::Values::ANY) {
  dbmcheck::Report report;
  report.dirName = "t.dir";
  report.pagName = "t.pag";
  bool sound = dbmcheck::checkDatabase(dir, pag, pageSize, report, values);
  EXPECT_EQ(sound, report.problems.empty());
  return report;
}

// Gives an empty string for a report without problems, so comparing with "" tests for soundness
// and shows the unexpected problem line on failure.
std::string firstProblem(const dbmcheck::Report& r) {
  return r.problems.empty() ? "" : r.problems.front();
}

TEST(DbmdumpCheck, SoundPairsListedInPageThenPairOrder) {
  dbmtest::Pair db = dbmtest::splitDb();
  dbmcheck::Report r = check(db.dir, db.pag);
  ASSERT_TRUE(r.problems.empty()) << firstProblem(r);
  EXPECT_EQ(r.pageCount, 2);
  EXPECT_EQ(r.freePages, 0u);
  ASSERT_EQ(r.pairs.size(), 3u);
  EXPECT_EQ(r.pairs[0].page, 0);
  EXPECT_EQ(r.pairs[0].key, "a");
  EXPECT_EQ(r.pairs[0].value, dbmtest::VALUE_A);
  // Page 1 stores "c" ahead of "b", so this order shows that pairs come out as stored and are not
  // sorted by key.
  EXPECT_EQ(r.pairs[1].page, 1);
  EXPECT_EQ(r.pairs[1].key, "c");
  EXPECT_EQ(r.pairs[2].key, "b");
  EXPECT_EQ(r.pairs[2].value, dbmtest::VALUE_B);
}

// The key-bit rule: bit n is bit n%8 of byte n/8, and bits past the key read 0.
struct RouteCase {
  const char* name;
  uint16_t bitNo;
  // leftKey must have bit bitNo clear and rightKey must have it set; the test takes this for
  // granted when it puts them on pages 0 and 1.
  std::string leftKey;
  std::string rightKey;
};

// googletest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class DbmdumpCheckRoute : public testing::TestWithParam<RouteCase> {};

TEST_P(DbmdumpCheckRoute, KeysOnTheSideTheirBitNames) {
  const RouteCase& c = GetParam();
  // Two pages, an empty free list (0xFFFF), then the trie in pre-order: a root at offset 4, still
  // zero here, and the leaves for pages 0 and 1.
  Bytes dir = byteVector({0x02, 0x00, 0xFF, 0xFF, 0, 0, 0x00, 0x00, 0x01, 0x00});
  // The top bit marks an internal node and the low bits hold the bit number: 2039 is 0x07F7, so
  // the root becomes 0x87F7, stored as F7 87.
  dbmtest::put16(dir, 4, static_cast<uint16_t>(0x8000 | c.bitNo));
  Bytes good = concat({page({{c.leftKey, "L"}}), page({{c.rightKey, "R"}})});
  EXPECT_EQ(firstProblem(check(dir, good)), "");

  Bytes swapped = concat({page({{c.rightKey, "R"}}), page({{c.leftKey, "L"}})});
  dbmcheck::Report r = check(dir, swapped);
  // Both pages now hold a key of the other side, and each is reported by itself, in page order.
  ASSERT_EQ(r.problems.size(), 2u);
  EXPECT_EQ(r.problems[0], "t.pag: page 0: key " + dbmcheck::escapeBytes(c.rightKey) +
                               " leads to page 1");
  EXPECT_EQ(r.problems[1], "t.pag: page 1: key " + dbmcheck::escapeBytes(c.leftKey) +
                               " leads to page 0");
}

// Traced by the key-bit rule: 'a' is 0x61 with bit 1 clear, 'c' is 0x63 with it set. Bit 9 is bit
// 1 of the second byte: "a" has none and reads 0, while the 'b' (0x62) of "ab" has it set. Bit
// 2039 is bit 7 of byte 254, the last bit of a 255-byte key.
INSTANTIATE_TEST_SUITE_P(
    Bits, DbmdumpCheckRoute,
    testing::Values(RouteCase{"LowBitOfFirstByte", 1, "a", "c"},
                    RouteCase{"PrefixKeyReadsZeroPastItsEnd", 9, "a", "ab"},
                    RouteCase{"MostSignificantBit", 7, "\x7f", "\x80"},
                    RouteCase{"LastBitOfLongKey", 2039, std::string(255, 'x'),
                              std::string(254, 'x') + "\x80"}),
    [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// Builds a complete trie of the given depth over bits 0.. in pre-order,
// leaves numbered left to right.
void completeTrie(Bytes& dir, int depth, int bit, uint16_t& nextPage) {
  // A leaf is the bare page number, low byte first. Numbers up to 32767 leave the top bit clear,
  // which is what tells a leaf from an internal node.
  if (depth == 0) {
    dir.push_back(static_cast<uint8_t>(nextPage));
    dir.push_back(static_cast<uint8_t>(nextPage >> 8));
    ++nextPage;
    return;
  }
  dir.push_back(static_cast<uint8_t>(bit));
  dir.push_back(static_cast<uint8_t>(0x80 | (bit >> 8)));
  // nextPage is shared by reference, so the right subtree goes on numbering where the left one
  // ended. Both subtrees test the same next bit.
  completeTrie(dir, depth - 1, bit + 1, nextPage);
  completeTrie(dir, depth - 1, bit + 1, nextPage);
}

TEST(DbmdumpCheckLimits, FullTrieOf32768PagesIsSound) {
  Bytes dir = byteVector({0x00, 0x80, 0xFF, 0xFF});
  uint16_t pages = 0;
  // Depth 15 gives 32768 leaves and 32767 internal nodes, 65535 in all. At two bytes each after
  // the 4-byte header that is 131074 bytes, which the next line holds against the limit.
  completeTrie(dir, 15, 0, pages);
  ASSERT_EQ(dir.size(), dbmcheck::MAX_DIR_BYTES);
  // Four bytes is the smallest page size the checker takes. An all-zero page has a used count of 0
  // and so holds no pairs.
  Bytes pag(32768 * 4, 0);
  dbmcheck::Report r = check(dir, pag, 4);
  EXPECT_EQ(firstProblem(r), "");
  EXPECT_EQ(r.pageCount, 32768);
}

TEST(DbmdumpCheckLimits, MoreNodesThanAFullTrieAreRefused) {
  // Internal nodes without end: the count limit, not the file end, stops it.
  Bytes dir = byteVector({0x00, 0x80, 0xFF, 0xFF});
  // The bound is inclusive, so the trie gets one node more than MAX_NODES. Each is 0x8000, an
  // internal node on bit 0, and no leaf ever closes the trie.
  for (uint32_t i = 0; i <= dbmcheck::MAX_NODES; ++i) {
    dir.push_back(0x00);
    dir.push_back(0x80);
  }
  dbmcheck::Report r = check(dir, Bytes(32768 * 4, 0), 4);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0], "t.dir: trie has more than 65535 nodes");
}

TEST(DbmdumpCheckLimits, DeepChainIsReadWithoutRecursion) {
  // Each internal node's left child is a leaf and its right child the next
  // internal node: depth 32767, far beyond what a recursive reader survives
  // under a sanitizer's stack.
  Bytes dir = byteVector({0x00, 0x80, 0xFF, 0xFF});
  for (uint16_t p = 0; p < 32767; ++p) {
    // The bit number wraps at 2040, the number of bits in a 255-byte key. Beyond that, bits would
    // read 0 and the all-ones key below would turn left.
    uint16_t bit = p % 2040;
    dir.push_back(static_cast<uint8_t>(bit));
    dir.push_back(static_cast<uint8_t>(0x80 | (bit >> 8)));
    dir.push_back(static_cast<uint8_t>(p));
    dir.push_back(static_cast<uint8_t>(p >> 8));
  }
  dir.push_back(0xFF);
  dir.push_back(0x7F);  // leaf for page 32767
  // A key with every bit set goes right at every node, down to the last leaf.
  const uint32_t ps = 512;
  // The pair needs 258 bytes (two length bytes, 255 of key, one of value) and the page 2 more for
  // its used count, so 512 is large enough.
  Bytes pag(32768 * ps, 0);
  Bytes last = page({{std::string(255, '\xff'), "v"}}, ps);
  std::copy(last.begin(), last.end(), pag.begin() + 32767L * ps);
  dbmcheck::Report r = check(dir, pag, ps);
  EXPECT_EQ(firstProblem(r), "");
  ASSERT_EQ(r.pairs.size(), 1u);
  EXPECT_EQ(r.pairs[0].page, 32767);

  // The same key one page early is found out at the bottom of the chain.
  std::fill(pag.begin() + 32767L * ps, pag.end(), 0);
  // Page 32766 is the left leaf of the last internal node, so the key's path parts from this page
  // only at the very last step.
  std::copy(last.begin(), last.end(), pag.begin() + 32766L * ps);
  r = check(dir, pag, ps);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0], "t.pag: page 32766: key " + dbmcheck::escapeBytes(std::string(255, '\xff')) +
                               " leads to page 32767");
}

TEST(DbmdumpCheckLimits, PageCountBounds) {
  struct Case {
    uint16_t pageCount;
    std::string problem;
  };
  for (const Case& c : {Case{0, "t.dir: pageCount 0 outside 1..32768"},
                        Case{32769, "t.dir: pageCount 32769 outside 1..32768"},
                        Case{0xFFFF, "t.dir: pageCount 65535 outside 1..32768"}}) {
    Bytes dir = byteVector({0, 0, 0xFF, 0xFF, 0x00, 0x00});
    dbmtest::put16(dir, 0, c.pageCount);
    dbmcheck::Report r = check(dir, Bytes(2048, 0));
    // A page count out of range must end the check: the 2048-byte page file would not fit these
    // counts either, yet only one problem may be listed.
    ASSERT_EQ(r.problems.size(), 1u) << c.pageCount;
    EXPECT_EQ(r.problems[0], c.problem);
  }
}

TEST(DbmdumpCheckLimits, PageSizeOutsideRangeIsAProblemNotACrash) {
  dbmtest::Pair db = dbmtest::freshDb();
  // 3 and 65536 lie just outside the two ends of the range. The message names no file, since the
  // page size comes from the caller and not from the pair.
  EXPECT_EQ(firstProblem(check(db.dir, db.pag, 3)), "page size 3 outside 4..65535");
  EXPECT_EQ(firstProblem(check(db.dir, db.pag, 65536)), "page size 65536 outside 4..65535");
}

TEST(DbmdumpCheckLimits, StopsAfterTwentyProblems) {
  // 100 pages, a single leaf: 99 pages reached by nothing.
  Bytes dir = byteVector({100, 0x00, 0xFF, 0xFF, 0x00, 0x00});
  dbmcheck::Report r = check(dir, Bytes(100 * 2048, 0));
  ASSERT_EQ(r.problems.size(), dbmcheck::MAX_PROBLEMS);
  EXPECT_TRUE(r.stopped);
  // Page 0 is the leaf, so the unreached pages start at 1 and the twentieth problem is about page
  // 20; the other 79 are cut off.
  EXPECT_EQ(r.problems[0], "t.dir: page 1 is named by no leaf and is not on the free list");
  EXPECT_EQ(r.problems[19], "t.dir: page 20 is named by no leaf and is not on the free list");

  // Exactly twenty is not "stopped".
  Bytes dir21 = byteVector({21, 0x00, 0xFF, 0xFF, 0x00, 0x00});
  // 21 pages less the one leaf leave 20 problems, which just fills the list. stopped may be set
  // only when there was more to report.
  dbmcheck::Report r21 = check(dir21, Bytes(21 * 2048, 0));
  EXPECT_EQ(r21.problems.size(), 20u);
  EXPECT_FALSE(r21.stopped);
}

TEST(DbmdumpCheckLimits, ShortPageFileDoesNotBlameTheFreeListItCannotRead) {
  // Page 2 is on the free list but lies beyond the page file.
  Bytes dir = byteVector({0x03, 0x00, 0x01, 0x00, 0x00, 0x00});
  // The free list starts at page 1, whose link leads to page 2. The file ends after 4096 of the
  // 6144 bytes needed, so following that link would run past it; the short file must be the only
  // problem listed.
  Bytes pag = concat({page({{"a", "1"}}), dbmtest::freePage(2)});
  dbmcheck::Report r = check(dir, pag);
  ASSERT_EQ(r.problems.size(), 1u) << r.problems[1];
  EXPECT_EQ(r.problems[0], "t.pag: 4096 bytes, less than pageCount 3 times page size 2048");
}

TEST(DbmdumpCheckValues, HistoryModeWantsEightByteValues) {
  Bytes dir = dbmtest::freshDb().dir;
  Bytes pag = page({{"<a@b>", dbmtest::VALUE_A}, {"<c@d>", "abc"}});
  // The 3-byte value is no fault while values may be anything; only the HISTORY run below objects
  // to it.
  EXPECT_EQ(firstProblem(check(dir, pag)), "");
  dbmcheck::Report r = check(dir, pag, 2048, dbmcheck::Values::HISTORY);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0], "t.pag: page 0: key <c@d>: value of 3 bytes, not a history entry");
}

TEST(DbmdumpFormat, EscapesEverythingThatCouldBlurALine) {
  // The explicit length of 11 is the full count of characters. The backslash is escaped as well,
  // so an escape in the output can't be mistaken for key text, while space and ~ stay as they are.
  EXPECT_EQ(dbmcheck::escapeBytes(std::string("a b\t\\\n\x01\x7f\x80\xff~", 11)),
            "a b\\x09\\x5c\\x0a\\x01\\x7f\\x80\\xff~");
  // Without the length, the string would end at the NUL and be empty.
  EXPECT_EQ(dbmcheck::escapeBytes(std::string("\0", 1)), "\\x00");
  EXPECT_EQ(dbmcheck::hexBytes(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(DbmdumpFormat, HistoryLineAndItsFallback) {
  struct Case {
    std::string value;
    std::string line;
  };
  for (const Case& c : {
           // The line is key, day number, position, where the day is the stamp divided by 86400
           // with the rest dropped: 86400 * 19000 + 5 gives 19000 and 86399 gives 0. The stamp is
           // unsigned, so 0xFFFFFFFF gives 49710, while the position is signed. A value that isn't
           // 8 bytes long is shown in hex, and an empty one leaves nothing after the tab.
           Case{dbmtest::historyValue(100, 86400u * 19000 + 5), "k\t19000\t100"},
           Case{dbmtest::historyValue(-5, 0xFFFFFFFF), "k\t49710\t-5"},
           Case{dbmtest::historyValue(-2147483647 - 1, 86399), "k\t0\t-2147483648"},
           Case{"abc", "k\t616263"},
           Case{"", "k\t"},
       }) {
    dbmcheck::Pair pair{0, "k", c.value};
    EXPECT_EQ(dbmcheck::formatPair(pair, dbmcheck::Values::HISTORY), c.line);
  }
  dbmcheck::Pair pair{0, "k", dbmtest::historyValue(1, 2)};
  // Outside history mode even an 8-byte value is dumped in hex, in stored order: 1 and then 2,
  // each with its low byte first.
  EXPECT_EQ(dbmcheck::formatPair(pair, dbmcheck::Values::ANY), "k\t0100000002000000");
}

// Every truncation and many single-byte changes of small sound pairs: the
// checker must finish without reading outside its input (the sanitizer
// build catches that).
void forEachMutation(const Bytes& original, const std::function<void(const Bytes&)>& use) {
  for (size_t i = 0; i < original.size(); ++i) {
    for (int v : {0x00, 0x01, 0x02, 0x03, 0x07, 0x0C, 0x7F, 0x80, 0x81, 0xFE, 0xFF}) {
      // Each change starts from a fresh copy, so changes never add up. The new value may equal the
      // old byte, so use can also receive an unchanged, sound input and must not expect damage.
      Bytes m = original;
      m[i] = static_cast<uint8_t>(v);
      use(m);
    }
  }
}

TEST(DbmdumpCheckRobust, MutatedInputNeverEscapesItsBytes) {
  const uint32_t ps = 16;
  // Three pages: a root on bit 1 with leaves 0 and 1, and page 2 as the whole free list. "a" and
  // "e" have bit 1 clear, "c" has it set, and "e" carries an empty value.
  Bytes dir = byteVector({0x03, 0x00, 0x02, 0x00, 0x01, 0x80, 0x00, 0x00, 0x01, 0x00});
  Bytes pag = concat({page({{"a", "xyz"}, {"e", ""}}, ps), page({{"c", "12"}}, ps),
                      dbmtest::freePage(0xFFFF, ps)});
  // The pair must be sound to begin with, or the truncation checks below would pass whatever the
  // truncation did.
  ASSERT_EQ(firstProblem(check(dir, pag, ps)), "");
  // Any truncation is damage; any other change must just come back.
  for (size_t len = 0; len < dir.size(); ++len) {
    dbmcheck::Report r;
    EXPECT_FALSE(dbmcheck::checkDatabase(Bytes(dir.begin(), dir.begin() + long(len)), pag, ps, r))
        << len;
  }
  for (size_t len = 0; len < pag.size(); ++len) {
    dbmcheck::Report r;
    EXPECT_FALSE(dbmcheck::checkDatabase(dir, Bytes(pag.begin(), pag.begin() + long(len)), ps, r))
        << len;
  }
  forEachMutation(dir, [&](const Bytes& d) {
    dbmcheck::Report r;
    dbmcheck::checkDatabase(d, pag, ps, r);
    // Whether a changed byte counts as damage depends on the byte, so only the cap on the list is
    // checked.
    EXPECT_LE(r.problems.size(), dbmcheck::MAX_PROBLEMS);
  });
  forEachMutation(pag, [&](const Bytes& p) {
    dbmcheck::Report r;
    dbmcheck::checkDatabase(dir, p, ps, r);
    EXPECT_LE(r.problems.size(), dbmcheck::MAX_PROBLEMS);
  });
}

// Records how files are opened and refuses every write.
class WatchingPlatform : public platform::PlatformWrapper {
 public:
  using PlatformWrapper::PlatformWrapper;
  struct Open {
    std::string path;
    int access;
    int share;
    int flags;
  };
  platform::Handle open(const char* path, int access, int share, int flags) override {
    // Recorded before the call is passed on, so an open that fails is listed too.
    opens.push_back({path, access, share, flags});
    return target().open(path, access, share, flags);
  }
  long write(platform::Handle, const void*, size_t) override { return refuse(); }
  long writeAt(platform::Handle, const void*, size_t, int64_t) override { return refuse(); }
  int remove(const char*) override { return static_cast<int>(refuse()); }
  int renameReplace(const char*, const char*) override { return static_cast<int>(refuse()); }
  int renameNoReplace(const char*, const char*) override { return static_cast<int>(refuse()); }

  std::vector<Open> opens;
  int refused = 0;

 private:
  long refuse() {
    // Counting here shows an attempted write even if the caller ignores the error it gets back.
    ++refused;
    errno = EROFS;
    return -1;
  }
};

class DbmdumpFiles : public testing::Test {
 protected:
  // Every test starts with a sound three-pair database on disk; tests that need another state
  // overwrite it.
  void SetUp() override { ASSERT_TRUE(dbmtest::writePair(base(), dbmtest::splitDb())); }
  std::string base() const { return dir_ / "db"; }

  testsupport::ScratchDir dir_{"dbmcheck-test"};
};

TEST_F(DbmdumpFiles, OpensBothFilesReadOnlyDenyingWritersAndWritesNothing) {
  WatchingPlatform watch(platform::posix());
  platform::ScopedPlatform use(watch);
  dbmcheck::Report report;
  std::string error;
  ASSERT_EQ(dbmcheck::checkFiles(base(), 2048, report, error), dbmcheck::FileStatus::SOUND)
      << error;
  EXPECT_EQ(report.pairs.size(), 3u);
  ASSERT_EQ(watch.opens.size(), 2u);
  // The order matters: the page file is opened first, so its lock already holds when the directory
  // file is opened. The test with a writer between the opens relies on this.
  EXPECT_EQ(watch.opens[0].path, base() + ".pag");
  EXPECT_EQ(watch.opens[1].path, base() + ".dir");
  for (const WatchingPlatform::Open& o : watch.opens) {
    EXPECT_EQ(o.access, platform::ACCESS_READ) << o.path;
    EXPECT_EQ(o.share, platform::SHARE_DENY_WRITE) << o.path;
    EXPECT_EQ(o.flags, 0) << o.path;
  }
  EXPECT_EQ(watch.refused, 0);
}

// A writer that ends between the checker's two opens, as the engine does:
// it takes the page file's lock, writes the pages, renames a new directory
// file in and lets go. Refused that lock, it writes nothing.
class WriterBetweenOpens : public platform::PlatformWrapper {
 public:
  WriterBetweenOpens(platform::Platform& target, std::string base, dbmtest::Pair next)
      : PlatformWrapper(target), base_(std::move(base)), next_(std::move(next)) {}

  platform::Handle open(const char* path, int access, int share, int flags) override {
    const platform::Handle h = target().open(path, access, share, flags);
    // The writer runs once, after the first open that succeeds and before the checker gets its
    // handle. ran is set first so that an open made during write() could not start it again.
    if (h != platform::BAD_HANDLE && !ran) {
      ran = true;
      wrote = write();
    }
    return h;
  }

  bool ran = false;
  bool wrote = false;

 private:
  bool write() {
    platform::Platform& os = target();
    const std::string pagPath = base_ + ".pag";
    // This goes to the wrapped platform, past the override above. pag stays in scope until the
    // function returns, so the rename is done while the page file is still open.
    platform::File pag(os.open(pagPath.c_str(), platform::ACCESS_READWRITE,
                               platform::SHARE_DENY_WRITE, 0));
    if (!pag.isOpen()) return false;
    EXPECT_EQ(os.writeAt(pag.get(), next_.pag.data(), next_.pag.size(), 0),
              static_cast<long>(next_.pag.size()));
    const std::string tmp = base_ + ".dtm";
    EXPECT_TRUE(testsupport::writeFile(tmp, dbmtest::asChars(next_.dir)));
    EXPECT_EQ(os.renameReplace(tmp.c_str(), (base_ + ".dir").c_str()), 0);
    return true;
  }

  std::string base_;
  dbmtest::Pair next_;
};

TEST_F(DbmdumpFiles, AWriterEndingBetweenTheOpensNeverMixesTwoPairs) {
  // The old pair has one page; the new one splits it, so an old trie over
  // the new pages would find one page of keys and call it sound.
  ASSERT_TRUE(dbmtest::writePair(base(), dbmtest::freshDb()));
  WriterBetweenOpens writer(platform::posix(), base(), dbmtest::splitDb());
  dbmcheck::Report report;
  std::string error;
  {
    platform::ScopedPlatform use(writer);
    ASSERT_EQ(dbmcheck::checkFiles(base(), 2048, report, error), dbmcheck::FileStatus::SOUND)
        << error;
  }
  // Without this, wrote would also be false if the writer had never been started, and the next
  // check would prove nothing.
  ASSERT_TRUE(writer.ran);
  // Our lock on the page file kept the writer out: the old pair, whole.
  EXPECT_FALSE(writer.wrote);
  // One page and no pairs is the old state; the new one has two pages and three pairs.
  EXPECT_EQ(report.pageCount, 1);
  EXPECT_TRUE(report.pairs.empty());
}

TEST_F(DbmdumpFiles, ReadFailureIsUnreadableNotDamage) {
  for (const char* which : {"db.dir", "db.pag"}) {
    platform::FaultPlatform faults(platform::posix());
    // Only one of the two files fails in each round, so both read paths are covered, and the error
    // must name the file that failed.
    faults.onlyPaths(which);
    faults.failRead(1, EIO);
    platform::ScopedPlatform use(faults);
    dbmcheck::Report report;
    std::string error;
    EXPECT_EQ(dbmcheck::checkFiles(base(), 2048, report, error), dbmcheck::FileStatus::UNREADABLE)
        << which;
    EXPECT_EQ(error, dir_ / which + ": Input/output error");
    EXPECT_TRUE(report.problems.empty());
  }
}

TEST_F(DbmdumpFiles, ProblemLinesNameTheFilesAsGiven) {
  Bytes bad = dbmtest::splitDb().pag;
  // Offset 2048 is the used count of page 1. A page has 2048 - 2 = 2046 bytes for pairs, so 2047
  // is the smallest value that is too large.
  dbmtest::put16(bad, 2048, 2047);
  ASSERT_TRUE(testsupport::writeFile(base() + ".pag", dbmtest::asChars(bad)));
  dbmcheck::Report report;
  std::string error;
  EXPECT_EQ(dbmcheck::checkFiles(base(), 2048, report, error), dbmcheck::FileStatus::DAMAGED);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0], base() + ".pag: page 1: used 2047 exceeds 2046");
}

}  // namespace
