// rehist run as a child on temporary stores: the rebuilt database checked by
// the independent reader, its messages and exit statuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support/child.h"
#include "test_support/db_pairs.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "checker/dbm_check.h"
#include "tools/storegen/storegen.h"

namespace {

namespace fs = std::filesystem;
using dbmtest::EMPTY_DIR;
using dbmtest::EMPTY_PAG;
using testsupport::faultRunnerProgram;
using testsupport::hex;
using testsupport::le32;
using testsupport::readFaultCounts;
using testsupport::readFile;
using testsupport::REHIST;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::writeFile;

// The 8-byte history value for an article at `position` in day file `day`.
std::string entry(int32_t position, uint32_t day) {
  return le32(static_cast<uint32_t>(position)) + le32(day * 86400u);
}

// A day file under construction: records appended, offsets of their length
// prefixes handed back.
struct Day {
  std::string bytes;
  int32_t add(const std::string& text) {
    const auto at = static_cast<int32_t>(bytes.size());
    bytes += le32(static_cast<uint32_t>(text.size())) + text;
    return at;
  }
};

std::string article(const std::string& idLine) {
  std::string text = "Path: news!not-for-mail\nFrom: someone@example.org\n";
  if (!idLine.empty()) text += idLine + "\n";
  return text + "Subject: test\n\nBody line.\nMessage-ID: <in.the.body@x>\n";
}

RunResult rehist(const std::string& home) {
  return testsupport::run(REHIST.program(), {}, {{"TAVO", home}});
}

RunResult rehistWithFaults(const std::string& home, const std::string& plan, const ScratchDir& scratch) {
  return testsupport::run(faultRunnerProgram(), {plan, scratch / "counts", "rehist"}, {{"TAVO", home}});
}

// Every pair of the history database, key -> value; fails the test when
// the files are not sound.
std::map<std::string, std::string> historyPairs(const std::string& home) {
  dbmcheck::Report report;
  std::string error;
  const dbmcheck::FileStatus status =
      dbmcheck::checkFiles(home + "/history", 2048, report, error, dbmcheck::Values::HISTORY);
  EXPECT_EQ(status, dbmcheck::FileStatus::SOUND) << error;
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  std::map<std::string, std::string> pairs;
  for (const dbmcheck::Pair& p : report.pairs) {
    EXPECT_TRUE(pairs.emplace(p.key, p.value).second) << "key twice: " << p.key;
  }
  return pairs;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

struct FileState {
  std::string bytes;
  fs::file_time_type mtime;
  bool operator==(const FileState&) const = default;
};

FileState stateOf(const std::string& path) { return {readFile(path), fs::last_write_time(path)}; }

// ---------------------------------------------------------------------------
// A generated spool: the manifest knows every article rehist must index.

struct GeneratedCase {
  const char* name;
  storegen::GenOptions options;
};

void PrintTo(const GeneratedCase& c, std::ostream* os) { *os << c.name; }

class RehistGenerated : public testing::TestWithParam<GeneratedCase> {};

TEST_P(RehistGenerated, IndexesExactlyTheWinningArticles) {
  ScratchDir dir;
  const std::string home = dir / "store";
  storegen::Manifest manifest;
  std::string error;
  ASSERT_TRUE(storegen::generateStore(GetParam().options, home, &manifest, &error)) << error;

  // A stale history with an entry that the spool no longer has, and a
  // supersedes database rehist must leave alone.
  {
    ScratchDir other;
    Day d;
    d.add(article("Message-ID: <stale@example>"));
    ASSERT_TRUE(fs::create_directories(other / "news"));
    writeFile(other / "news/5", d.bytes);
    ASSERT_EQ(rehist(other.path()).status, 0);
    fs::copy_file(other / "history.dir", home + "/history.dir");
    fs::copy_file(other / "history.pag", home + "/history.pag");
  }
  writeFile(home + "/supersed.dir", EMPTY_DIR);
  writeFile(home + "/supersed.pag", EMPTY_PAG);
  const FileState supDir = stateOf(home + "/supersed.dir");
  const FileState supPag = stateOf(home + "/supersed.pag");

  const RunResult r = rehist(home);

  std::map<std::string, std::string> expected;
  std::string expectedErr;
  const std::string news = home + "/" + manifest.newsDirName;
  for (const std::string& stray : manifest.strayNewsEntries) {
    if (stray[0] >= '0' && stray[0] <= '9') expectedErr += news + "/" + stray + ": Is a directory\n";
  }
  size_t winners = 0;
  for (const storegen::ArticleInfo& a : manifest.articles) {
    const std::string where = news + "/" + std::to_string(a.day) + ": offset " + std::to_string(a.offset);
    if (a.idForm == storegen::IdForm::EMPTY_KEY) expectedErr += where + ": empty Message-ID, article skipped\n";
    if (a.idForm == storegen::IdForm::LONG_KEY)
      expectedErr += where + ": Message-ID longer than 255 bytes, article skipped\n";
    if (!a.winner) continue;
    ++winners;
    expected[a.key] = storegen::historyValue(a);
  }
  ASSERT_EQ(winners, expected.size());
  // The spool must exercise reposts, or "the last one wins" is not tested.
  size_t indexed = 0;
  for (const storegen::ArticleInfo& a : manifest.articles) indexed += a.indexed ? 1 : 0;
  ASSERT_LT(winners, indexed);

  EXPECT_EQ(r.err, expectedErr);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(historyPairs(home), expected);
  EXPECT_EQ(stateOf(home + "/supersed.dir"), supDir);
  EXPECT_EQ(stateOf(home + "/supersed.pag"), supPag);
  EXPECT_FALSE(testsupport::exists(home + "/history.dtm"));
}

storegen::GenOptions plainSpool() {
  storegen::GenOptions o;
  o.seed = 7;
  o.articles = 3000;
  o.groups = 6;
  o.days = 14;  // from day 9990: crosses 10000
  return o;
}

storegen::GenOptions nastySpool() {
  storegen::GenOptions o = plainSpool();
  o.seed = 11;
  o.cutDayFile = storegen::CutMode::IN_BODY;
  o.strayNewsEntries = true;
  o.badMessageIds = true;
  return o;
}

storegen::GenOptions cutPrefixSpool() {
  storegen::GenOptions o = plainSpool();
  o.seed = 12;
  o.articles = 800;
  o.cutDayFile = storegen::CutMode::IN_PREFIX;
  return o;
}

INSTANTIATE_TEST_SUITE_P(Rehist, RehistGenerated,
                         testing::Values(GeneratedCase{"Plain", plainSpool()},
                                         GeneratedCase{"StrayEntriesBadIdsCutBody", nastySpool()},
                                         GeneratedCase{"CutInPrefix", cutPrefixSpool()}),
                         [](const testing::TestParamInfo<GeneratedCase>& i) { return i.param.name; });

// ---------------------------------------------------------------------------
// Hand-made spools, one behaviour each.

struct NewsEntry {
  std::string name;
  std::string bytes;
  bool directory = false;
};

struct SpoolCase {
  std::string name;
  std::vector<NewsEntry> news;  // made in this order
  std::map<std::string, std::string> links;  // symbolic links in the spool: name -> target
  std::map<std::string, std::string> expected;
  std::string err;  // $NEWS stands for the news directory
  int status = 0;
};

void PrintTo(const SpoolCase& c, std::ostream* os) { *os << c.name; }

std::vector<SpoolCase> spoolCases() {
  std::vector<SpoolCase> cases;
  {
    SpoolCase c;
    c.name = "EmptyNewsDirectory";
    cases.push_back(c);
  }
  {
    SpoolCase c;
    c.name = "NamesNotStartingWithADigitSkipped";
    Day d;
    d.add(article("Message-ID: <skipped@x>"));
    c.news = {{"readme", d.bytes}, {".hidden", d.bytes}, {"x123", d.bytes}, {"-5", d.bytes}};
    cases.push_back(c);
  }
  {
    SpoolCase c;
    c.name = "LeadingDigitsGiveTheDay";
    Day d;
    d.add(article("Message-ID: <one@x>"));
    const int32_t p = d.add(article("Message-ID: <two@x>"));
    c.news = {{"123abc", d.bytes}};
    c.expected = {{"one@x", entry(0, 123)}, {"two@x", entry(p, 123)}};
    cases.push_back(c);
  }
  {
    SpoolCase c;
    c.name = "DayStampWrapsAt32Bits";
    Day d;
    d.add(article("Message-ID: <late@x>"));
    c.news = {{"50000", d.bytes}};
    c.expected = {{"late@x", le32(0) + le32(static_cast<uint32_t>(50000ull * 86400ull))}};
    cases.push_back(c);
  }
  {
    SpoolCase c;
    c.name = "DigitNamedSubdirectoryReported";
    Day d;
    d.add(article("Message-ID: <after@x>"));
    c.news = {{"77", "", true}, {"78", d.bytes}, {"76", d.bytes}};
    c.expected = {{"after@x", entry(0, 78)}};
    c.err = "$NEWS/77: Is a directory\n";
    cases.push_back(c);
  }
  {
    // The day file's articles are somewhere the run could not reach: the
    // history lacks them, so the rebuild did not complete.
    SpoolCase c;
    c.name = "DanglingLinkAsDayFileFails";
    Day d;
    d.add(article("Message-ID: <after@x>"));
    c.news = {{"78", d.bytes}};
    c.links = {{"77", "gone/77"}};
    c.expected = {{"after@x", entry(0, 78)}};
    c.err = "$NEWS/77: No such file or directory\n";
    c.status = 255;
    cases.push_back(c);
  }
  {
    SpoolCase c;
    c.name = "LinkLoopAsDayFileFails";
    Day d;
    d.add(article("Message-ID: <after@x>"));
    c.news = {{"78", d.bytes}};
    c.links = {{"77", "77"}};
    c.expected = {{"after@x", entry(0, 78)}};
    c.err = "$NEWS/77: Too many levels of symbolic links\n";
    c.status = 255;
    cases.push_back(c);
  }
  {
    SpoolCase c;
    c.name = "CutInsideLengthPrefix";
    Day d;
    d.add(article("Message-ID: <whole@x>"));
    c.news = {{"300", d.bytes + std::string("\x10\x00", 2)}};
    c.expected = {{"whole@x", entry(0, 300)}};
    cases.push_back(c);
  }
  {
    SpoolCase c;
    c.name = "LengthPastTheEnd";
    Day d;
    d.add(article("Message-ID: <first@x>"));
    const int32_t p = static_cast<int32_t>(d.bytes.size());
    const std::string last = article("Message-ID: <cut@x>");
    d.bytes += le32(static_cast<uint32_t>(last.size() + 5000)) + last;
    c.news = {{"301", d.bytes}};
    // The header is all there: the cut article is indexed too.
    c.expected = {{"first@x", entry(0, 301)}, {"cut@x", entry(p, 301)}};
    cases.push_back(c);
  }
  {
    SpoolCase c;
    c.name = "KeyForms";
    Day d;
    const int32_t noClose = d.add(article("Message-ID: <open.ended@x (no close"));
    const int32_t before = d.add(article("Message-ID: Article <after.text@x> (comment)"));
    const int32_t caseName = d.add(article("message-id:\t<lower@x>"));
    const int32_t folded = d.add(article("Message-ID: <folded@x>\n\tcontinued"));
    d.add(article("Message-ID: no.brackets@x"));
    d.add(article(""));
    d.add(article("Message-IDs: <not.this@x>"));
    d.add(article("Message-ID:<no.blank@x>"));
    d.add("Subject: header only\n\nMessage-ID: <body@x>\n");
    const int32_t twice = d.add(article("Message-ID: <first.of.two@x>\nMessage-ID: <second.of.two@x>"));
    c.news = {{"400", d.bytes}};
    c.expected = {{"open.ended@x (no close", entry(noClose, 400)},
                  {"after.text@x", entry(before, 400)},
                  {"lower@x", entry(caseName, 400)},
                  {"folded@x", entry(folded, 400)},
                  {"first.of.two@x", entry(twice, 400)}};
    cases.push_back(c);
  }
  {
    // Name order would scan 10000 before 9999; the later day wins, whichever
    // file readdir lists first.
    SpoolCase c;
    c.name = "SameIdOnTwoDaysLaterDayWins";
    Day later, earlier, same;
    const int32_t p = later.add(article("Message-ID: <dup@x>"));
    earlier.add(article("Message-ID: <other@x>"));
    earlier.add(article("Message-ID: <dup@x>"));
    same.add(article("Message-ID: <twice@x>"));
    const int32_t second = same.add(article("Message-ID: <twice@x>"));
    c.news = {{"10000", later.bytes}, {"9999", earlier.bytes}, {"20", same.bytes}};
    c.expected = {{"dup@x", entry(p, 10000)}, {"other@x", entry(0, 9999)}, {"twice@x", entry(second, 20)}};
    cases.push_back(c);
  }
  {
    SpoolCase c;
    c.name = "EmptyAndOverlongIdsSkipped";
    Day d;
    const int32_t empty = d.add(article("Message-ID: <>"));
    const int32_t good = d.add(article("Message-ID: <good@x>"));
    const int32_t longOne = d.add(article("Message-ID: <" + std::string(300, 'k') + "@x>"));
    const int32_t longest = d.add(article("Message-ID: <" + std::string(253, 'm') + "@x>"));
    c.news = {{"500", d.bytes}};
    c.expected = {{"good@x", entry(good, 500)}, {std::string(253, 'm') + "@x", entry(longest, 500)}};
    c.err = "$NEWS/500: offset " + std::to_string(empty) + ": empty Message-ID, article skipped\n" +
            "$NEWS/500: offset " + std::to_string(longOne) +
            ": Message-ID longer than 255 bytes, article skipped\n";
    cases.push_back(c);
  }
  {
    // What a sparse or preallocated download leaves: empty records, no
    // header in any of them.
    SpoolCase c;
    c.name = "ZeroBytesAreEmptyRecords";
    Day before, tail;
    before.add(article("Message-ID: <before@x>"));
    const int32_t p = tail.add(article("Message-ID: <whole@x>"));
    c.news = {{"700", before.bytes}, {"701", std::string(4096, '\0')},
              {"702", tail.bytes + std::string(4096, '\0')}};
    c.expected = {{"before@x", entry(0, 700)}, {"whole@x", entry(p, 702)}};
    cases.push_back(c);
  }
  {
    // The article after an empty record is indexed at its own place only.
    SpoolCase c;
    c.name = "EmptyRecordBeforeAnArticle";
    Day d;
    d.add("");
    const int32_t p = d.add(article("Message-ID: <after.empty@x>"));
    c.news = {{"703", d.bytes}};
    c.expected = {{"after.empty@x", entry(p, 703)}};
    cases.push_back(c);
  }
  {
    // Text behind a bad length is never a record: an empty record before it
    // does not take the key it holds from the article that has it.
    SpoolCase c;
    c.name = "EmptyRecordBeforeABadLengthTakesNoKey";
    Day d;
    d.add(article("Message-ID: <one@x>"));
    d.add("");
    const int32_t bad = static_cast<int32_t>(d.bytes.size());
    d.bytes += le32(0xFFFFFFFFu) + "\nMessage-ID: <one@x>\n\n";
    c.news = {{"704", d.bytes}};
    c.expected = {{"one@x", entry(0, 704)}};
    c.err = "$NEWS/704: offset " + std::to_string(bad) + ": bad article length -1, rest of file skipped\n";
    cases.push_back(c);
  }
  {
    SpoolCase c;
    c.name = "NegativeLengthEndsTheFile";
    Day d, next;
    d.add(article("Message-ID: <kept@x>"));
    const int32_t bad = static_cast<int32_t>(d.bytes.size());
    d.bytes += le32(0xFFFFFFF0u);
    d.add(article("Message-ID: <lost@x>"));
    next.add(article("Message-ID: <next.file@x>"));
    c.news = {{"600", d.bytes}, {"601", next.bytes}};
    c.expected = {{"kept@x", entry(0, 600)}, {"next.file@x", entry(0, 601)}};
    c.err = "$NEWS/600: offset " + std::to_string(bad) + ": bad article length -16, rest of file skipped\n";
    cases.push_back(c);
  }
  return cases;
}

class RehistSpool : public testing::TestWithParam<SpoolCase> {};

TEST_P(RehistSpool, BuildsTheHistoryAndReports) {
  const SpoolCase& c = GetParam();
  ScratchDir dir;
  const std::string news = dir / "news";
  ASSERT_TRUE(fs::create_directory(news));
  for (const NewsEntry& e : c.news) {
    if (e.directory)
      ASSERT_TRUE(fs::create_directory(news + "/" + e.name));
    else
      writeFile(news + "/" + e.name, e.bytes);
  }
  for (const auto& [name, target] : c.links) fs::create_symlink(target, news + "/" + name);
  const RunResult r = rehist(dir.path());
  std::string err = c.err;
  replaceAll(err, "$NEWS", news);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(historyPairs(dir.path()), c.expected);
  if (c.expected.empty()) {
    EXPECT_EQ(hex(readFile(dir / "history.dir")), hex(EMPTY_DIR));
    EXPECT_EQ(readFile(dir / "history.pag"), EMPTY_PAG);
  }
  EXPECT_FALSE(testsupport::exists(dir / "supersed.dir"));
  EXPECT_FALSE(testsupport::exists(dir / "supersed.pag"));
}

INSTANTIATE_TEST_SUITE_P(Rehist, RehistSpool, testing::ValuesIn(spoolCases()),
                         [](const testing::TestParamInfo<SpoolCase>& i) { return i.param.name; });

// Found out before the history is created: the old one stays as it was.
TEST(RehistSpoolMissing, NewsThatCannotBeListedIsReportedAndTheHistoryKept) {
  ScratchDir dir;
  Day d;
  d.add(article("Message-ID: <kept@x>"));
  ASSERT_TRUE(fs::create_directory(dir / "news"));
  writeFile(dir / "news/900", d.bytes);
  ASSERT_EQ(rehist(dir.path()).status, 0);
  const FileState historyDir = stateOf(dir / "history.dir"), historyPag = stateOf(dir / "history.pag");
  fs::remove_all(dir / "news");
  writeFile(dir / "news", "not a directory");

  const RunResult r = rehist(dir.path());
  EXPECT_EQ(r.err, dir / "news" + ": Not a directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(stateOf(dir / "history.dir"), historyDir);
  EXPECT_EQ(stateOf(dir / "history.pag"), historyPag);
  EXPECT_FALSE(testsupport::exists(dir / "history.dtm"));
}

// ---------------------------------------------------------------------------
// Fatal paths.

// A store whose history already holds entries, so a test can see it replaced
// or kept.
struct FilledStore {
  ScratchDir dir;
  std::string home = dir.path();
  FilledStore() {
    Day d;
    for (int i = 0; i < 40; ++i) d.add(article("Message-ID: <old." + std::to_string(i) + "@x>"));
    fs::create_directory(dir / "news");
    writeFile(dir / "news/700", d.bytes);
    const RunResult r = rehist(home);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(historyPairs(home).size(), 40u);
  }
};

// A day file of zero bytes is read once: each empty record's header lookup
// had read the rest of the file again, so a few megabytes of them took hours.
TEST(RehistSpoolZeros, ARunOfZeroBytesIsReadOnce) {
  ScratchDir dir;
  fs::create_directory(dir / "news");
  Day d;
  const int32_t p = d.add(article("Message-ID: <real@x>"));
  writeFile(dir / "news/800", d.bytes + std::string(256 * 1024, '\0'));
  ScratchDir scratch;
  const RunResult r = rehistWithFaults(dir.path(), "-", scratch);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(historyPairs(dir.path()), (std::map<std::string, std::string>{{"real@x", entry(p, 800)}}));
  const auto counts = readFaultCounts(scratch / "counts");
  ASSERT_TRUE(counts.has_value());
  // Five scan buffers and the end of the file, with room for the rest of
  // the run's own reads.
  EXPECT_LT(counts->reads, 20u);
}

// The pages are rewritten in place: a second name of the page file (a
// backup made with links, an archive unpacked with them) would lose the
// pages it kept. Refused before anything changes, with either name inside
// the store or out of it.
TEST(RehistFatal, PageFileWithASecondNameIsLeftAsItIs) {
  for (const char* second : {"backup/history.pag", "HISTORY.PAG"}) {
    SCOPED_TRACE(second);
    FilledStore s;
    fs::create_directory(s.dir / "backup");
    fs::create_hard_link(s.dir / "history.pag", s.dir / second);
    writeFile(s.dir / "news/701", "");
    const auto before = testsupport::snapshot(s.home);
    const RunResult r = rehist(s.home);
    EXPECT_EQ(r.err, s.home + "/history: has other names (hard links), not rewritten in place\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(testsupport::snapshot(s.home), before);
    EXPECT_EQ(historyPairs(s.home).size(), 40u);
  }
}

// An emptied history would pass for a rebuilt one: the old one stays.
TEST(RehistFatal, LowFreeSpaceLeavesTheOldHistory) {
  // 0 is also what a failed query reports.
  for (const char* plan : {"free:1000", "free:65535", "free:0"}) {
    SCOPED_TRACE(plan);
    FilledStore s;
    const std::string dirBefore = readFile(s.dir / "history.dir");
    const std::string pagBefore = readFile(s.dir / "history.pag");
    ScratchDir scratch;
    const RunResult r = rehistWithFaults(s.home, plan, scratch);
    EXPECT_EQ(r.err, "Free disk space running low.  Aborting.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(hex(readFile(s.dir / "history.dir")), hex(dirBefore));
    EXPECT_EQ(readFile(s.dir / "history.pag"), pagBefore);
    EXPECT_EQ(historyPairs(s.home).size(), 40u);
  }
}

TEST(RehistFatal, FreeSpaceJustAtTheLimitIsEnough) {
  FilledStore s;
  ScratchDir scratch;
  const RunResult r = rehistWithFaults(s.home, "free:65536", scratch);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(historyPairs(s.home).size(), 40u);
}

TEST(RehistFatal, CreateRefusedWhileAnotherProgramHoldsTheHistory) {
  FilledStore s;
  const std::string dirBefore = readFile(s.dir / "history.dir");
  const std::string pagBefore = readFile(s.dir / "history.pag");
  const std::string withSlash = s.home + "/";
  for (const std::string& tavo : {s.home, withSlash}) {
    SCOPED_TRACE(tavo);
    platform::File held(platform::posix().open((s.dir / "history.pag").c_str(), platform::ACCESS_READWRITE,
                                               platform::SHARE_DENY_ALL, 0));
    ASSERT_TRUE(held.isOpen());
    const RunResult r = rehist(tavo);
    EXPECT_EQ(r.err, s.home + "/history: locked by another program\n");
    EXPECT_EQ(r.status, 255);
    // The lock is taken before the truncation: nothing of the old files is lost.
    EXPECT_EQ(readFile(s.dir / "history.dir"), dirBefore);
    EXPECT_EQ(readFile(s.dir / "history.pag"), pagBefore);
  }
}

// The first directory file written is the mark of the rebuild, the second
// the rebuilt trie.
TEST(RehistFatal, DirectoryFileThatCannotBeWrittenLeavesTheOldPairOrTheMark) {
  const std::string marker = std::string("\0\0\xFF\xFF", 4) + "rebuild in progress\n";
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    FilledStore s;
    const std::string dirBefore = readFile(s.dir / "history.dir");
    const std::string pagBefore = readFile(s.dir / "history.pag");
    ScratchDir scratch;
    const RunResult r = rehistWithFaults(s.home, "path:history.dtm,write:" + std::to_string(n) + ":ENOSPC", scratch);
    EXPECT_EQ(r.err, s.home + (n == 1 ? "/history: " : "/history: cannot write database: ") +
                         "No space left on device\n");
    EXPECT_EQ(r.status, 255);
    if (n == 1) {
      EXPECT_EQ(readFile(s.dir / "history.dir"), dirBefore);
      EXPECT_EQ(readFile(s.dir / "history.pag"), pagBefore);
    } else {
      EXPECT_EQ(hex(readFile(s.dir / "history.dir")), hex(marker));
    }
    EXPECT_FALSE(testsupport::exists(s.dir / "history.dtm"));
    const auto counts = readFaultCounts(scratch / "counts");
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->fired, 1u);
  }
}

TEST(RehistFatal, PageWriteFailureIsReported) {
  FilledStore s;
  ScratchDir scratch;
  // The first write on history.pag is the empty page of the create, the
  // second the page written back at the close.
  const RunResult r = rehistWithFaults(s.home, "path:history.pag,write:2:EIO", scratch);
  EXPECT_EQ(r.err, s.home + "/history: cannot write database: Input/output error\n");
  EXPECT_EQ(r.status, 255);
}

TEST(RehistFatal, ReadErrorInADayFileEndsWith255AfterTheRest) {
  ScratchDir dir;
  fs::create_directory(dir / "news");
  Day a, b;
  a.add(article("Message-ID: <in.a@x>"));
  b.add(article("Message-ID: <in.b@x>"));
  writeFile(dir / "news/800", a.bytes);
  writeFile(dir / "news/801", b.bytes);
  ScratchDir scratch;
  // Only day files: their paths hold "/news/", the databases' do not.
  const RunResult r = rehistWithFaults(dir.path(), "path:/news/,read:1:EIO", scratch);
  EXPECT_EQ(r.err, dir / "news/800" + ": Input/output error\n");
  EXPECT_EQ(r.status, 255);
  const std::map<std::string, std::string> expected = {{"in.b@x", entry(0, 801)}};
  EXPECT_EQ(historyPairs(dir.path()), expected);
}

// A day file the run may not open (no permission, as for a store unpacked
// with another owner) leaves its articles out of the history: never 0.
TEST(RehistFatal, DayFileThatCannotBeOpenedEndsWith255AfterTheRest) {
  struct Case {
    const char* error;
    const char* text;
  };
  for (const Case& c : {Case{"EACCES", "Permission denied"}, Case{"EMFILE", "Too many open files"},
                        Case{"EIO", "Input/output error"}}) {
    SCOPED_TRACE(c.error);
    ScratchDir dir;
    fs::create_directory(dir / "news");
    Day a, b, e;
    a.add(article("Message-ID: <in.a@x>"));
    b.add(article("Message-ID: <in.b@x>"));
    e.add(article("Message-ID: <in.e@x>"));
    writeFile(dir / "news/800", a.bytes);
    writeFile(dir / "news/801", b.bytes);
    writeFile(dir / "news/802", e.bytes);
    ScratchDir scratch;
    const RunResult r = rehistWithFaults(dir.path(), std::string("path:/news/801,open:1:") + c.error, scratch);
    EXPECT_EQ(r.err, dir / "news/801" + ": " + c.text + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 255);
    const std::map<std::string, std::string> expected = {{"in.a@x", entry(0, 800)}, {"in.e@x", entry(0, 802)}};
    EXPECT_EQ(historyPairs(dir.path()), expected);
    const auto counts = readFaultCounts(scratch / "counts");
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->fired, 1u);
  }
}

TEST(RehistFatal, ReadErrorInsideAnArticleIsReportedOnce) {
  ScratchDir dir;
  fs::create_directory(dir / "news");
  Day a;
  // Long enough that the header crosses the stream's buffer.
  a.add("X-Pad: " + std::string(40000, 'p') + "\nMessage-ID: <big@x>\n\nbody\n");
  a.add(article("Message-ID: <after.big@x>"));
  writeFile(dir / "news/810", a.bytes);
  ScratchDir scratch;
  const RunResult r = rehistWithFaults(dir.path(), "path:/news/,read:2:EIO", scratch);
  EXPECT_EQ(r.err, dir / "news/810" + ": Input/output error\n");
  EXPECT_EQ(r.status, 255);
  historyPairs(dir.path());
}

}  // namespace
