// The dbmdump program, run as a child process over pairs built in a
// scratch directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "test_support/child.h"
#include "test_support/db_pairs.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"

namespace {

namespace fs = std::filesystem;
using dbmtest::Bytes;
using dbmtest::byteVector;
using dbmtest::concat;
using dbmtest::page;
using testsupport::readFile;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;

  std::string firstErr() const { return err.substr(0, err.find('\n')); }
};

class DbmdumpCli : public testing::Test {
 protected:
  fs::path work() const { return dir_.path(); }

  void writeFile(const std::string& name, const Bytes& b) {
    ASSERT_TRUE(testsupport::writeFile(dir_ / name, dbmtest::asChars(b)));
  }
  void writeDb(const dbmtest::Pair& db, const std::string& base = "history") {
    ASSERT_TRUE(dbmtest::writePair(dir_ / base, db));
  }

  // Runs dbmdump in the scratch directory, so problem lines name the files
  // as the user typed them.
  Outcome run(const std::string& args) {
    const testsupport::RunResult r = testsupport::run(
        "/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" " + args, dir_.path(), testsupport::DBMDUMP.program()});
    return {r.status, r.out, r.err};
  }

  testsupport::ScratchDir dir_{"dbmdump-test"};
};

TEST_F(DbmdumpCli, FreshDatabaseIsSoundAndEmpty) {
  writeDb(dbmtest::freshDb());
  Outcome r = run("history");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  r = run("--check history");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ok: 1 page, 0 free, 0 keys\n");
}

TEST_F(DbmdumpCli, DumpsKeysInPageThenPairOrderAsHex) {
  writeDb(dbmtest::splitDb());
  Outcome r = run("history");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "a\t6400000005d4d861\n"
            "c\tfbffffffffffffff\n"
            "b\tffffff7f7f510100\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(DbmdumpCli, HistoryDecodesDayAndSignedPosition) {
  writeDb(dbmtest::splitDb());
  Outcome r = run("--history history");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "a\t19000\t100\n"
            "c\t49710\t-5\n"
            "b\t0\t2147483647\n");
}

TEST_F(DbmdumpCli, HistoryRefusesValuesThatAreNotEntries) {
  writeDb({dbmtest::freshDb().dir, page({{"<x@y>", dbmtest::VALUE_A}, {"<short@y>", "1234"}})});
  Outcome r = run("--history history");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "history.pag: page 0: key <short@y>: value of 4 bytes, not a history entry\n");
  // Without --history the same values are just bytes.
  r = run("history");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "<x@y>\t6400000005d4d861\n<short@y>\t31323334\n");
}

TEST_F(DbmdumpCli, CheckSummaryCountsFreePages) {
  writeDb(dbmtest::freedDb());
  Outcome r = run("--check history");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok: 2 pages, 1 free, 1 key\n");
  r = run("--history --check history");
  EXPECT_EQ(r.out, "ok: 2 pages, 1 free, 1 key\n");
}

TEST_F(DbmdumpCli, KeysAreEscapedSoLinesStayUnambiguous) {
  writeDb({dbmtest::freshDb().dir, page({{std::string("a\tb\\c\x01\xff d", 9), "\t"}})});
  Outcome r = run("history");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a\\x09b\\x5cc\\x01\\xff d\t09\n");
}

TEST_F(DbmdumpCli, PageSizeOption) {
  Bytes dir = byteVector({0x02, 0x00, 0xFF, 0xFF, 0x01, 0x80, 0x00, 0x00, 0x01, 0x00});
  writeDb({dir, concat({page({{"a", "1"}}, 64), page({{"c", "2"}}, 64)})});
  Outcome r = run("--page-size 64 history");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a\t31\nc\t32\n");
  // Read as 2048-byte pages the same file is far too short.
  r = run("history");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.firstErr(), "history.pag: 128 bytes, less than pageCount 2 times page size 2048");
}

TEST_F(DbmdumpCli, StalePagesPastPageCountAreAllowed) {
  // An engine that ended without closing leaves pages the directory never
  // heard of.
  dbmtest::Pair db = dbmtest::freshDb();
  db.pag = concat({db.pag, page({{"zz", "1"}})});
  writeDb(db);
  Outcome r = run("--check history");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok: 1 page, 0 free, 0 keys\n");
}

TEST_F(DbmdumpCli, NamesResolveIgnoringCase) {
  writeDb(dbmtest::splitDb(), "HISTORY");
  Outcome r = run("--check history");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok: 2 pages, 0 free, 3 keys\n");
}

TEST_F(DbmdumpCli, NeverWritesTheFiles) {
  dbmtest::Pair db = dbmtest::splitDb();
  db.pag[0] = 0xFF;  // damaged too, so both paths are covered
  writeDb(db);
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(work() / "history.dir", old);
  fs::last_write_time(work() / "history.pag", old);
  for (const char* args : {"history", "--check history", "--history history"}) {
    run(args);
  }
  db.pag[0] = 0x0B;
  writeFile("ok.dir", db.dir);
  writeFile("ok.pag", db.pag);
  fs::last_write_time(work() / "ok.dir", old);
  fs::last_write_time(work() / "ok.pag", old);
  EXPECT_EQ(run("ok").status, 0);
  db.pag[0] = 0xFF;

  EXPECT_EQ(readFile(work() / "history.dir"), std::string(db.dir.begin(), db.dir.end()));
  EXPECT_EQ(readFile(work() / "history.pag"), std::string(db.pag.begin(), db.pag.end()));
  for (const char* name : {"history.dir", "history.pag", "ok.dir", "ok.pag"}) {
    EXPECT_EQ(fs::last_write_time(work() / name), old) << name;
  }
  // Nothing new either.
  EXPECT_EQ(std::distance(fs::directory_iterator(work()), fs::directory_iterator()), 4);
}

TEST_F(DbmdumpCli, RefusesToReadUnderAWriter) {
  writeDb(dbmtest::freshDb());
  // A writer holding the page file, denying everyone: we must not read
  // under it.
  std::string pag = (work() / "history.pag").string();
  platform::File writer(platform::current().open(pag.c_str(), platform::ACCESS_READWRITE,
                                                 platform::SHARE_DENY_ALL, 0));
  ASSERT_TRUE(writer.isOpen()) << std::strerror(errno);
  Outcome r = run("history");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tavo-dbmdump: history.pag: locked by another program\n");
  writer.reset();
  // A plain reader holding it open does not stop us.
  platform::File reader(platform::current().open(pag.c_str(), platform::ACCESS_READ,
                                                 platform::SHARE_DENY_WRITE, 0));
  ASSERT_TRUE(reader.isOpen());
  EXPECT_EQ(run("--check history").status, 0);
}

TEST_F(DbmdumpCli, MissingFiles) {
  Outcome r = run("history");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavo-dbmdump: history.dir: No such file or directory\n");
  writeFile("history.dir", dbmtest::freshDb().dir);
  r = run("history");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tavo-dbmdump: history.pag: No such file or directory\n");
}

TEST_F(DbmdumpCli, OutputThatCannotBeWrittenIsStatusTwo) {
  writeDb(dbmtest::splitDb());
  for (const char* args : {"history >/dev/full", "--check history >/dev/full"}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.err, "tavo-dbmdump: cannot write the standard output\n") << args;
  }
}

TEST_F(DbmdumpCli, NeverWritesIntoThePairThroughItsOwnOutput) {
  struct Case {
    const char* rule;
    const char* args;
    bool damaged;  // so that there are problems for standard error
    int status;
    std::string err;
    bool emptied = false;  // by the shell's `>`, before the program runs
  };
  const std::string refused = "tavo-dbmdump: standard output is ";
  const Case cases[] = {
      {"listing appended to the page file", "history >>history.pag", false, 2,
       refused + "history.pag; nothing written into it\n"},
      {"summary appended to the directory file", "--check history >>history.dir", false, 2,
       refused + "history.dir; nothing written into it\n"},
      {"the file reached in another letter case", "--check HISTORY >>history.pag", false, 2,
       refused + "HISTORY.pag; nothing written into it\n"},
      {"the file reached through a link", "history >>link", false, 2,
       refused + "history.pag; nothing written into it\n"},
      {"problems appended to the page file", "history 2>>history.pag", true, 2, ""},
      {"the page file emptied by the shell", "history >history.pag", false, 2,
       refused + "history.pag, which is empty; nothing written into it\n", true},
      {"a file beside the pair is fine", "--check history >>listing", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    dbmtest::Pair db = dbmtest::splitDb();
    if (c.damaged) db.pag[0] = 0xFF;
    writeDb(db);
    fs::remove(work() / "link");
    fs::create_symlink("history.pag", work() / "link");
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(readFile(work() / "history.dir"), std::string(db.dir.begin(), db.dir.end()));
    EXPECT_EQ(readFile(work() / "history.pag"), c.emptied ? "" : std::string(db.pag.begin(), db.pag.end()));
  }
  EXPECT_EQ(readFile(work() / "listing"), "ok: 2 pages, 0 free, 3 keys\n");
}

TEST_F(DbmdumpCli, APairTooLargeForMemoryIsStatusTwoNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory alone exceeds the limit";
#endif
  // 32768 pages of 2048 bytes: 64 MiB to read, twice the limit below.
  writeFile("history.dir", byteVector({0x00, 0x80, 0xFF, 0xFF, 0x00, 0x00}));
  writeFile("history.pag", {});
  fs::resize_file(work() / "history.pag", 32768u * 2048u);
  const testsupport::RunResult r = testsupport::run(
      "/bin/sh", {"-c", "cd \"$0\" && ulimit -v 32768 && exec \"$1\" --check history", dir_.path(),
                  testsupport::DBMDUMP.program()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavo-dbmdump: out of memory\n");
  // With the memory it needs, the same pair is judged.
  EXPECT_EQ(run("--check history").status, 1);
}

TEST_F(DbmdumpCli, UsageErrors) {
  writeDb(dbmtest::freshDb());
  const std::string usage = "Usage: tavo-dbmdump [--history] [--check] [--page-size N] BASE";
  struct Case {
    const char* args;
    std::string firstErr;
  };
  for (const Case& c : {
           Case{"", usage},
           Case{"history history", usage},
           Case{"--page-size", usage},
           Case{"--verbose history", "tavo-dbmdump: unknown option '--verbose'"},
           Case{"--page-size 3 history", "tavo-dbmdump: page size '3' is not a number in 4..65535"},
           Case{"--page-size 65536 history",
                "tavo-dbmdump: page size '65536' is not a number in 4..65535"},
           Case{"--page-size 2k history", "tavo-dbmdump: page size '2k' is not a number in 4..65535"},
       }) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.firstErr(), c.firstErr) << c.args;
  }
  // "--" lets a base name start with a dash.
  writeDb(dbmtest::freshDb(), "-odd");
  Outcome r = run("--check -- -odd");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(DbmdumpCli, StopsAfterTwentyProblems) {
  writeDb({byteVector({40, 0x00, 0xFF, 0xFF, 0x00, 0x00}), Bytes(40 * 2048, 0)});
  Outcome r = run("history");
  EXPECT_EQ(r.status, 1);
  std::string expected;
  for (int p = 1; p <= 20; ++p) {
    expected += "history.dir: page " + std::to_string(p) +
                " is named by no leaf and is not on the free list\n";
  }
  expected += "tavo-dbmdump: stopped after 20 problems\n";
  EXPECT_EQ(r.err, expected);
}

// Damaged pairs: exit 1, nothing on stdout, the first problem exactly.
struct Damage {
  const char* name;
  std::function<dbmtest::Pair()> build;
  std::string firstErr;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

dbmtest::Pair withDir(Bytes dir, Bytes pag) { return {std::move(dir), std::move(pag)}; }

const Damage DAMAGES[] = {
    {"RebuildMarker",
     [] {
       Bytes marker = byteVector({0x00, 0x00, 0xFF, 0xFF});
       for (char c : std::string("rebuild in progress\n")) marker.push_back(static_cast<uint8_t>(c));
       return withDir(marker, page({{"a", dbmtest::VALUE_A}}));
     },
     "history.dir: rebuild in progress or interrupted: no database until a rebuild completes"},
    {"DirShorterThanHeader", [] { return withDir(byteVector({0x01, 0x00, 0xFF}), Bytes(2048, 0)); },
     "history.dir: 3 bytes, shorter than the 4-byte header"},
    {"DirEndsBeforeTrie", [] { return withDir(byteVector({0x01, 0x00, 0xFF, 0xFF}), Bytes(2048, 0)); },
     "history.dir: ends at byte 4 inside the trie"},
    {"DirEndsInsideTrie",
     [] {
       dbmtest::Pair db = dbmtest::splitDb();
       db.dir.resize(8);
       return db;
     },
     "history.dir: ends at byte 8 inside the trie"},
    {"DirEndsInsideAWord",
     [] {
       dbmtest::Pair db = dbmtest::splitDb();
       db.dir.resize(9);
       return db;
     },
     "history.dir: ends at byte 9 inside the trie"},
    {"DirTrailingBytes",
     [] {
       dbmtest::Pair db = dbmtest::freshDb();
       db.dir.push_back(0x00);
       return db;
     },
     "history.dir: trailing bytes after the trie, which ends at byte 6"},
    {"PageCountZero", [] { return withDir(byteVector({0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}), Bytes()); },
     "history.dir: pageCount 0 outside 1..32768"},
    {"LeafPageBeyondPageCount",
     [] { return withDir(byteVector({0x01, 0x00, 0xFF, 0xFF, 0x01, 0x00}), Bytes(2048, 0)); },
     "history.dir: leaf names page 1, pageCount is 1"},
    {"LeafPageFarBeyond",
     [] { return withDir(byteVector({0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F}), Bytes(2048, 0)); },
     "history.dir: leaf names page 32767, pageCount is 1"},
    {"PageNamedByTwoLeaves",
     [] {
       return withDir(byteVector({0x02, 0x00, 0xFF, 0xFF, 0x01, 0x80, 0x00, 0x00, 0x00, 0x00}),
                      Bytes(4096, 0));
     },
     "history.dir: page 0 is named by more than one leaf"},
    {"PageReachedByNothing",
     [] { return withDir(byteVector({0x02, 0x00, 0xFF, 0xFF, 0x00, 0x00}), Bytes(4096, 0)); },
     "history.dir: page 1 is named by no leaf and is not on the free list"},
    {"PagFileTooShort",
     [] {
       dbmtest::Pair db = dbmtest::freshDb();
       db.pag.pop_back();
       return db;
     },
     "history.pag: 2047 bytes, less than pageCount 1 times page size 2048"},
    {"PagFileEmpty", [] { return withDir(dbmtest::freshDb().dir, Bytes()); },
     "history.pag: 0 bytes, less than pageCount 1 times page size 2048"},
    {"UsedTooLarge",
     [] {
       dbmtest::Pair db = dbmtest::freshDb();
       dbmtest::put16(db.pag, 0, 2047);
       return db;
     },
     "history.pag: page 0: used 2047 exceeds 2046"},
    {"UsedAtCapacityIsFineButPairsMustTile",
     [] {
       dbmtest::Pair db = dbmtest::freshDb();
       dbmtest::put16(db.pag, 0, 2046);
       return db;
     },
     // 2046 zero bytes: 1023 empty-key pairs, the first one reported.
     "history.pag: page 0: empty key at offset 0"},
    {"ValueRunsPastUsed",
     [] {
       dbmtest::Pair db = dbmtest::splitDb();
       dbmtest::put16(db.pag, 0, 10);  // the pair needs 11
       return db;
     },
     "history.pag: page 0: pair at offset 0 runs past used 10"},
    {"ValueLengthByteBeyondUsed",
     [] {
       dbmtest::Pair db = dbmtest::splitDb();
       dbmtest::put16(db.pag, 0, 2);  // key length and key, no value length
       return db;
     },
     "history.pag: page 0: pair at offset 0 runs past used 2"},
    {"KeyRunsPastUsed",
     [] {
       dbmtest::Pair db = dbmtest::freshDb();
       db.pag[0] = 1;
       db.pag[2] = 200;
       return db;
     },
     "history.pag: page 0: pair at offset 0 runs past used 1"},
    {"SecondPairRunsPastUsed",
     [] {
       dbmtest::Pair db = dbmtest::splitDb();
       dbmtest::put16(db.pag, 2048, 22 - 1);  // c then b: 11 + 11 bytes
       return db;
     },
     "history.pag: page 1: pair at offset 11 runs past used 21"},
    {"UsedStopsShortOfAPair",
     [] {
       dbmtest::Pair db = dbmtest::splitDb();
       dbmtest::put16(db.pag, 2048, 12);  // one whole pair and one stray byte
       return db;
     },
     "history.pag: page 1: pair at offset 11 runs past used 12"},
    {"KeyOnWrongPage",
     [] {
       dbmtest::Pair db = dbmtest::splitDb();
       db.pag = concat({page({{"a", "1"}, {"c", "2"}}), page({{"b", "3"}})});
       return db;
     },
     "history.pag: page 0: key c leads to page 1"},
    {"DuplicateKeyOnOnePage",
     [] { return withDir(dbmtest::freshDb().dir, page({{"a", "1"}, {"b", "2"}, {"a", "3"}})); },
     "history.pag: page 0: key a already on page 0"},
    {"DuplicateKeyAcrossPages",
     [] {
       // Two leaves can both hold a key only if one of them is wrong; the
       // trie's verdict comes first.
       dbmtest::Pair db = dbmtest::splitDb();
       db.pag = concat({page({{"a", "1"}}), page({{"c", "2"}, {"a", "3"}})});
       return db;
     },
     "history.pag: page 1: key a leads to page 0"},
    {"EmptyKey",
     [] { return withDir(dbmtest::freshDb().dir, page({{"a", "1"}, {"", "2"}})); },
     "history.pag: page 0: empty key at offset 4"},
    {"FreeHeadBeyondPageCount",
     [] {
       dbmtest::Pair db = dbmtest::freedDb();
       dbmtest::put16(db.dir, 2, 2);
       return db;
     },
     "history.dir: freeHead 2 is not a page (pageCount 2)"},
    {"FreeLinkBeyondPageCount",
     [] {
       dbmtest::Pair db = dbmtest::freedDb();
       dbmtest::put16(db.pag, 2048 + 2, 7);
       return db;
     },
     "history.pag: page 1: free-list link 7 is not a page (pageCount 2)"},
    {"FreeListSelfCycle",
     [] {
       dbmtest::Pair db = dbmtest::freedDb();
       dbmtest::put16(db.pag, 2048 + 2, 1);
       return db;
     },
     "history.pag: page 1: free-list link 1 closes a cycle"},
    {"FreeListLongCycle",
     [] {
       return withDir(byteVector({0x04, 0x00, 0x01, 0x00, 0x00, 0x00}),
                      concat({page({{"a", "1"}}), dbmtest::freePage(2), dbmtest::freePage(3),
                              dbmtest::freePage(2)}));
     },
     "history.pag: page 3: free-list link 2 closes a cycle"},
    {"FreePageWithPairs",
     [] {
       dbmtest::Pair db = dbmtest::freedDb();
       dbmtest::put16(db.pag, 2048, 12);
       return db;
     },
     "history.pag: page 1: free but used 12"},
    {"FreePageNamedByLeaf",
     [] {
       return withDir(byteVector({0x01, 0x00, 0x00, 0x00, 0x00, 0x00}), dbmtest::freePage(0xFFFF));
     },
     "history.dir: page 0 is named by a leaf and is on the free list"},
    {"FreedPageStillNamed",
     [] {
       dbmtest::Pair db = dbmtest::splitDb();
       dbmtest::put16(db.dir, 2, 1);
       return db;
     },
     "history.pag: page 1: free but used 22"},
};

class DbmdumpDamage : public DbmdumpCli, public testing::WithParamInterface<Damage> {};

TEST_P(DbmdumpDamage, ReportedWithExitOne) {
  writeDb(GetParam().build());
  for (const char* args : {"history", "--check history"}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.firstErr(), GetParam().firstErr) << args;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DbmdumpDamage, testing::ValuesIn(DAMAGES),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
