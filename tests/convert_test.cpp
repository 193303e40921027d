// convert run as a child process on temporary stores: generated stores
// against the generator's manifest, hand-made records and articles compared
// byte for byte, injected faults, and the interrupt key.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support/child.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "checker/dbm_check.h"
#include "tools/storegen/storegen.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::CONVERT;
using testsupport::faultRunnerProgram;
using testsupport::hex;
using testsupport::le16;
using testsupport::le32;
using testsupport::namesIn;
using testsupport::readFaultCounts;
using testsupport::readFile;
using testsupport::REHIST;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::writeFile;

// Eight bytes that stand before the first record of the hand-made overview files. Conversion has
// to carry them over unchanged, so the same constant starts both the input and the expected
// result.
const std::string FILE_HEADER = le32(0x12345678) + le32(0x9ABCDEF0);

// Builds a record as it is before conversion: the number in four bytes, the flag byte, then four
// lines that each end in a newline. An empty field still gets its newline, because a reader finds
// the fields by counting line ends.
std::string oldRecord(uint32_t number, uint8_t flag, const std::string& subject, const std::string& author,
                      const std::string& id, const std::string& references) {
  return le32(number) + static_cast<char>(flag) + subject + "\n" + author + "\n" + id + "\n" + references +
         "\n";
}

// Builds the record that conversion must make of an old one. The date goes between author and
// message id, bytes and lines follow the references, and the flag moves from behind the number to
// the very end. The casts keep the bit pattern of negative values, so a date of -1 is written as
// four 0xFF bytes.
std::string newRecord(uint32_t number, const std::string& subject, const std::string& author, int32_t date,
                      const std::string& id, const std::string& references, int32_t bytes, int16_t lines,
                      uint8_t flag) {
  return le32(number) + subject + "\n" + author + "\n" + le32(static_cast<uint32_t>(date)) + id + "\n" +
         references + "\n" + le32(static_cast<uint32_t>(bytes)) + le16(static_cast<uint16_t>(lines)) +
         static_cast<char>(flag);
}

// The length test has to come first. With a tail longer than s the subtraction would wrap to a
// huge position and compare would throw.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The base is the path without .dir or .pag. On failure the message holds the checker's error text
// and only the first problem found. The check is not fatal, so the calling test goes on with its
// other comparisons.
void expectSoundDatabase(const std::string& base, dbmcheck::Values values) {
  dbmcheck::Report report;
  std::string error;
  EXPECT_EQ(dbmcheck::checkFiles(base, dbmcheck::DEFAULT_PAGE_SIZE, report, error, values),
            dbmcheck::FileStatus::SOUND)
      << base << ": " << error << (report.problems.empty() ? "" : report.problems.front());
}

// A store under a temporary home: active, overview and news directories.
class StoreDir {
 public:
  // Makes the directories only. The tests write the active file themselves, and a database comes
  // into being only when a test runs rehist or convert.
  StoreDir() {
    fs::create_directories(home() + "/overview");
    fs::create_directories(home() + "/news");
  }
  const std::string& home() const { return dir_.path(); }
  std::string overview(const std::string& file) const { return home() + "/overview/" + file; }
  // A day file's name is the plain decimal number of its day, so news(9000) ends in /news/9000.
  std::string news(uint32_t day) const { return home() + "/news/" + std::to_string(day); }
  std::string tmp() const { return overview("convert.tmp"); }

  // Day file of length-prefixed articles; returns each prefix's offset.
  std::vector<uint32_t> dayFile(uint32_t day, const std::vector<std::string>& articles) const {
    std::string bytes;
    std::vector<uint32_t> offsets;
    for (const std::string& a : articles) {
      // The size is taken before the append and is therefore the place of the length prefix, not
      // of the text. With a first article of 10 bytes the offsets are 0 and 14, since the prefix
      // takes four bytes.
      offsets.push_back(static_cast<uint32_t>(bytes.size()));
      bytes += le32(static_cast<uint32_t>(a.size())) + a;
    }
    writeFile(news(day), bytes);
    return offsets;
  }

  // The store is handed to the programs through TAVO alone; neither run gets a path as an
  // argument.
  std::map<std::string, std::string> env() const { return {{"TAVO", home()}}; }
  RunResult rehist() const { return testsupport::run(REHIST.program(), {}, env(), {"TMP"}); }
  RunResult convert() const { return testsupport::run(CONVERT.program(), {}, env(), {"TMP"}); }
  // convert under a fault plan; `fired` gets the number of faults that hit.
  RunResult faultyConvert(const std::string& plan, uint64_t* fired = nullptr) const {
    // The counts file gets a directory of its own, so it cannot turn up among the store's files,
    // which the tests list. The directory goes when this method returns, which is why the counts
    // are read before that.
    ScratchDir countsDir;
    const std::string counts = countsDir / "counts";
    RunResult r = testsupport::run(faultRunnerProgram(), {plan, counts, "convert"}, env(), {"TMP"});
    if (fired != nullptr) {
      // Counts that could not be read become the largest uint64_t value. A caller that expects 0
      // or 1 fails then, instead of taking a lost counts file for a run without faults.
      auto c = readFaultCounts(counts);
      *fired = c ? c->fired : ~uint64_t{0};
    }
    return r;
  }

 private:
  ScratchDir dir_;
};

// The headers argument must bring its own newline after each header, because only the blank line
// that ends the header block is added here. For "a@x" and "Lines: 1\n" the result is "Message-ID:
// <a@x>\nLines: 1\n\nbody\n".
std::string article(const std::string& id, const std::string& headers, const std::string& body = "body\n") {
  return "Message-ID: <" + id + ">\n" + headers + "\n" + body;
}

// ---------------------------------------------------------------------------
// Generated stores against the manifest.

struct Generated {
  storegen::Manifest manifest;
  std::string home;
};

// What convert must print on standard error for one group: a line
// "<id> not found\n" for every complete record whose article history does
// not hold.
std::string expectedNotFound(const storegen::GroupInfo& g) {
  std::string err;
  // Without an overview file there are no records to look up, so the group adds no messages even
  // if the manifest lists records for it.
  if (!g.overviewWritten) return err;
  for (const auto& r : g.records) {
    // An incomplete record ends the expected output for the group rather than being skipped, since
    // nothing behind a cut-off record can be read.
    if (!r.complete) break;
    if (r.article < 0) err += "<" + r.messageId + "> not found\n";
  }
  return err;
}

// The same for every group.
std::string expectedNotFound(const storegen::Manifest& m) {
  std::string err;
  // The messages are joined in the order of the manifest's groups, so comparing this text with
  // standard error also checks the order in which the groups report.
  for (const auto& g : m.groups) err += expectedNotFound(g);
  return err;
}

// Each group gets a progress line whether or not it has an overview file, so this loop does not
// look at overviewWritten.
std::string expectedProgress(const storegen::Manifest& m) {
  std::string out;
  for (const auto& g : m.groups) out += "converting " + g.name + "\n";
  return out;
}

// Compares each group's file on disk with the manifest's idea of the converted file. A group that
// had no overview file must still have none, which catches a run that creates empty files for such
// groups.
void expectConverted(const storegen::Manifest& m, const std::string& home) {
  for (const auto& g : m.groups) {
    const std::string path = home + "/" + m.overviewDirName + "/" + g.diskFile;
    if (!g.overviewWritten) {
      EXPECT_FALSE(testsupport::exists(path)) << g.name;
      continue;
    }
    EXPECT_EQ(readFile(path), storegen::expectedConvertedOverview(g, m)) << g.name;
  }
}

// The parameter becomes upperCaseNames: the whole test runs once on a store with lower-case file
// names and once with capitalised ones.
class ConvertGenerated : public ::testing::TestWithParam<bool> {};

TEST_P(ConvertGenerated, EveryOverviewFileMatchesTheManifest) {
  StoreDir store;
  storegen::GenOptions options;
  options.seed = 7;
  options.articles = 3000;
  options.groups = 12;
  options.days = 14;
  options.missingFraction = 0.02;
  options.oddOverviews = true;
  options.upperCaseNames = GetParam();
  storegen::Manifest m;
  std::string error;
  const std::string home = store.home() + "/store";
  ASSERT_TRUE(storegen::generateStore(options, home, &m, &error)) << error;
  // Read before convert runs, because convert renames this file to global. The assertion that it
  // is not empty keeps the later comparison from passing on two empty strings.
  const std::string configBytes = readFile(home + "/" + m.configName);
  ASSERT_FALSE(configBytes.empty());

  const std::map<std::string, std::string> env{{"TAVO", home}};
  // rehist has to run before convert: it builds the history in which convert looks up each
  // record's article. Without it every record would be reported as not found.
  RunResult r = testsupport::run(REHIST.program(), {}, env, {"TMP"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Taken between the two programs, so a difference found at the end can only come from convert.
  const std::string historyDir = readFile(home + "/history.dir");
  const std::string historyPag = readFile(home + "/history.pag");

  r = testsupport::run(CONVERT.program(), {}, env, {"TMP"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expectedProgress(m));
  EXPECT_EQ(r.err, expectedNotFound(m));
  expectConverted(m, home);

  // Exactly the overview files that were there: no convert.tmp, no twin
  // created beside a capitalised name.
  std::vector<std::string> expectedNames;
  for (const auto& g : m.groups)
    if (g.overviewWritten) expectedNames.push_back(g.diskFile);
  // Groups come in the manifest's order, while the directory listing is compared as a sorted list.
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(namesIn(home + "/" + m.overviewDirName), expectedNames);

  // Both halves of the rename are checked: the old name is gone, and global holds the same bytes.
  EXPECT_FALSE(testsupport::exists(home + "/" + m.configName));
  EXPECT_EQ(readFile(home + "/global"), configBytes);

  // The history is only read: its files stay as rehist left them.
  EXPECT_EQ(readFile(home + "/history.dir"), historyDir);
  EXPECT_EQ(readFile(home + "/history.pag"), historyPag);
  // The history's values are checked as history entries, while the supersedes database is checked
  // with any values accepted.
  expectSoundDatabase(home + "/history", dbmcheck::Values::HISTORY);
  expectSoundDatabase(home + "/supersed", dbmcheck::Values::ANY);
}

INSTANTIATE_TEST_SUITE_P(Names, ConvertGenerated, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CapitalNames" : "LowerCaseNames"; });

// Both streams into one, as a log or a terminal takes them: each group's
// messages come after its progress line and before the next one, however
// far ahead of its writing the groups are read. A run that fails at a group
// prints nothing of the groups after it.
struct InterleavingCase {
  const char* name;
  int failingGroup;  // its overview file a directory; -1 for none
};

class ConvertInterleaving : public ::testing::TestWithParam<InterleavingCase> {};

TEST_P(ConvertInterleaving, EachGroupsMessagesFollowItsProgressLine) {
  StoreDir store;
  storegen::GenOptions options;
  options.seed = 11;
  options.articles = 4000;
  options.groups = 30;
  options.days = 9;
  options.missingFraction = 0.05;
  storegen::Manifest m;
  std::string error;
  const std::string home = store.home() + "/store";
  ASSERT_TRUE(storegen::generateStore(options, home, &m, &error)) << error;
  const std::map<std::string, std::string> env{{"TAVO", home}};
  ASSERT_EQ(testsupport::run(REHIST.program(), {}, env, {"TMP"}).status, 0);

  // The index counts from zero, and -1 stands for a run without a failure. The group index is cast
  // to int below so that -1 matches no group.
  const int failing = GetParam().failingGroup;
  std::string expected;
  for (size_t i = 0; i < m.groups.size(); ++i) {
    const auto& g = m.groups[i];
    expected += "converting " + g.name + "\n";
    const std::string path = home + "/" + m.overviewDirName + "/" + g.diskFile;
    if (static_cast<int>(i) == failing) {
      // The replacement only makes sense for a group that had a file. It is done after rehist and
      // before convert, so the history is whole and convert alone meets the directory.
      ASSERT_TRUE(g.overviewWritten);
      fs::remove(path);
      fs::create_directory(path);
      expected += path + ": Is a directory\n";
      // Nothing after the failing group may appear: neither its own "not found" lines nor any line
      // of a later group, even if those groups were already read ahead.
      break;
    }
    expected += expectedNotFound(g);
  }
  // The shell joins standard error to standard output, so both streams reach one pipe in the order
  // they were written. The program's path arrives as $0, and exec puts the program in the shell's
  // place, so the status tested below is convert's own.
  const RunResult r = testsupport::run("/bin/sh", {"-c", "exec \"$0\" 2>&1", CONVERT.program()}, env, {"TMP"});
  EXPECT_EQ(r.status, failing < 0 ? 0 : 255);
  EXPECT_EQ(r.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertInterleaving,
                         ::testing::Values(InterleavingCase{"AllConverted", -1},
                                           InterleavingCase{"FailingAtTheSecondGroup", 1},
                                           InterleavingCase{"FailingInTheMiddle", 17}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The configuration file.

struct ConfigCase {
  const char* name;
  std::vector<std::string> before;  // files in the home directory, each holding its own name
  // File name to contents for what must be in the home afterwards. The test leaves out the files a
  // run needs or makes for itself before comparing.
  std::map<std::string, std::string> after;
};

// GoogleTest finds this function by argument type and prints the case's name in a failure message,
// instead of a dump of the object's bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConvertConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConvertConfig, RenamedOnlyWhenGlobalIsAbsent) {
  const ConfigCase& c = GetParam();
  StoreDir store;
  // An empty group list leaves the configuration file as the thing to look at; no progress line or
  // message can come from a group.
  writeFile(store.home() + "/active", "");
  // The contents name the file they were written to, so after a rename one can still tell where
  // the bytes came from: CONFIG alone must end as global holding "bytes of CONFIG". The carriage
  // return shows that the bytes are not translated on the way.
  for (const std::string& f : c.before) writeFile(store.home() + "/" + f, "bytes of " + f + "\r\n");
  RunResult r = store.convert();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::map<std::string, std::string> files;
  for (const std::string& name : namesIn(store.home())) {
    // Directories, the active file, the two databases and convert.jnl are not part of what the
    // cases describe. Calling rfind with position 0 and comparing with 0 is a test for a prefix.
    if (fs::is_regular_file(store.home() + "/" + name) && name != "active" && name.rfind("history.", 0) != 0 &&
        name.rfind("supersed.", 0) != 0 && name != "convert.jnl")
      files[name] = readFile(store.home() + "/" + name);
  }
  EXPECT_EQ(files, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertConfig,
    ::testing::Values(ConfigCase{"ConfigAlone", {"config"}, {{"global", "bytes of config\r\n"}}},
                      ConfigCase{"CapitalConfig", {"CONFIG"}, {{"global", "bytes of CONFIG\r\n"}}},
                      ConfigCase{"BothStay",
                                 {"config", "global"},
                                 {{"config", "bytes of config\r\n"}, {"global", "bytes of global\r\n"}}},
                      ConfigCase{"CapitalGlobalCountsAsExisting",
                                 {"config", "GLOBAL"},
                                 {{"config", "bytes of config\r\n"}, {"GLOBAL", "bytes of GLOBAL\r\n"}}},
                      ConfigCase{"Neither", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A home that is not there: a mistyped TAVO, or a file system not mounted
// yet. Nothing is created, and the run does not pass for a conversion.

TEST(ConvertHome, AMissingHomeIsRefusedAndNothingIsCreated) {
  struct Case {
    const char* name;
    const char* home;  // under the scratch directory
  };
  const Case cases[] = {
      {"missing", "store"},
      {"its parent missing too", "mnt/store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string home = dir / c.home;
    // The program is run directly because constructing a StoreDir would create the very home that
    // has to be missing.
    const RunResult r = testsupport::run(CONVERT.program(), {}, {{"TAVO", home}}, {"TMP"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, home + ": no such directory (TAVO names the store's home); nothing converted\n");
    // The scratch directory must stay empty. In the second case this also shows that the missing
    // parent, mnt, was not created on the way to the home.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------
// Groups and whole files.

TEST(ConvertGroups, EmptyGroupListPrintsNothing) {
  StoreDir store;
  writeFile(store.home() + "/active", "");
  // A well-formed old file that no line of active names. It must keep its old layout, since the
  // groups to convert come from the list and not from what lies in the overview directory.
  writeFile(store.overview("junk.0"), FILE_HEADER + oldRecord(1, 0, "s", "a", "id@x", ""));
  RunResult r = store.convert();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(store.overview("junk.0")), FILE_HEADER + oldRecord(1, 0, "s", "a", "id@x", ""));
  EXPECT_EQ(namesIn(store.home() + "/overview"), std::vector<std::string>{"junk.0"});
}

// Creating a database empties its page file: one with a second name (a
// backup made with links, an archive unpacked with them) would empty the
// other name too. Refused before anything in the store changes.
TEST(ConvertGroups, PageFileWithASecondNameIsNotCreatedOver) {
  StoreDir store;
  writeFile(store.home() + "/active", "alt.x x.0 7 7\n");
  writeFile(store.overview("x.0"), FILE_HEADER + oldRecord(1, 0, "s", "a", "id@x", ""));
  writeFile(store.home() + "/config", "settings\n");
  ASSERT_EQ(store.rehist().status, 0);
  writeFile(store.home() + "/keep.pag", "the supersedes pages of a backup");
  // The backup's page file gets supersed.pag as its second name. create_hard_link throws if that
  // name exists already, so the setup relies on rehist not leaving a supersed.pag here.
  fs::create_hard_link(store.home() + "/keep.pag", store.home() + "/supersed.pag");
  const auto before = testsupport::snapshot(store.home());
  const RunResult r = store.convert();
  EXPECT_EQ(r.status, 255);
  // No progress line may appear: the refusal has to come before the first group is begun, while
  // config still has its old name and x.0 its old layout.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cannot open " + store.home() + "/supersed\n");
  EXPECT_EQ(testsupport::snapshot(store.home()), before);
}

TEST(ConvertGroups, MissingOverviewFilePrintsItsLineAndCreatesNothing) {
  StoreDir store;
  // The first group has no overview file. The second line carries only one number after the file
  // name, and its group must be converted all the same.
  writeFile(store.home() + "/active", "alt.gone gone.0 7 7\nalt.here here.0 7\n");
  writeFile(store.overview("here.0"), FILE_HEADER);
  RunResult r = store.convert();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "converting alt.gone\nconverting alt.here\n");
  // A missing overview file is an ordinary state, not an error: the status is 0 and standard error
  // stays empty.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(namesIn(store.home() + "/overview"), std::vector<std::string>{"here.0"});
}

// Temporaries are made ahead of the groups that may need them; where the
// last groups turn out to have no file, or a group fails, those not used go
// with the run.
TEST(ConvertGroups, NoTemporaryMadeAheadOutlivesTheRun) {
  struct Case {
    const char* rule;
    size_t converted;  // groups with a file, then 10 without one
    bool failing;      // then a group whose file is a directory
    int status;
  };
  // Eight groups with a file fill a batch, five leave it part full. What follows them needs no
  // temporary, so whatever was prepared ahead is left over and has to be removed by the run
  // itself.
  const Case cases[] = {
      {"the last batch full before the groups without a file", 8, false, 0},
      {"the last batch part full", 5, false, 0},
      {"a failing group after a full batch", 8, true, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    StoreDir store;
    std::string active, progress;
    std::vector<std::string> names;
    // Adds a group to the list and to the expected output together, so the two always agree in
    // number and order.
    auto group = [&](const std::string& name) {
      active += "alt." + name + " " + name + " 7 7\n";
      progress += "converting alt." + name + "\n";
    };
    for (size_t i = 0; i < c.converted; ++i) {
      group("g" + std::to_string(i) + ".0");
      writeFile(store.overview("g" + std::to_string(i) + ".0"), FILE_HEADER);
      names.push_back("g" + std::to_string(i) + ".0");
    }
    if (c.failing) {
      group("dir.0");
      fs::create_directory(store.overview("dir.0"));
      // The directory was there before the run and must still be there after it, so it belongs to
      // the expected names. No groups are added after it, which makes its progress line the last
      // one.
      names.push_back("dir.0");
    } else {
      for (int i = 0; i < 10; ++i) group("gone" + std::to_string(i) + ".0");
    }
    writeFile(store.home() + "/active", active);
    std::sort(names.begin(), names.end());
    const RunResult r = store.convert();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, progress);
    if (!c.failing) {
      EXPECT_EQ(r.err, "");
    }
    // The whole listing is compared, not only the absence of convert.tmp, so a leftover temporary
    // under any name fails the test.
    EXPECT_EQ(namesIn(store.home() + "/overview"), names);
  }
}

// A file without records is valid: its header alone has to come back, with no temporary beside it.
TEST(ConvertGroups, HeaderOnlyFileKeepsItsEightBytes) {
  StoreDir store;
  writeFile(store.home() + "/active", "alt.a a.0 7 7\n");
  writeFile(store.overview("a.0"), FILE_HEADER);
  RunResult r = store.convert();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(store.overview("a.0")), FILE_HEADER);
  EXPECT_EQ(namesIn(store.home() + "/overview"), std::vector<std::string>{"a.0"});
}

TEST(ConvertGroups, FileShorterThanItsHeaderIsLeftAsItIs) {
  // The header takes eight bytes, so a file of none and one of five are both too short. The second
  // group shows that the run goes on after such a file.
  for (const std::string& bytes : {std::string(), std::string("\x01\x02\x03\x04\x05", 5)}) {
    StoreDir store;
    writeFile(store.home() + "/active", "alt.a a.0 7 7\nalt.b b.0 7 7\n");
    writeFile(store.overview("a.0"), bytes);
    writeFile(store.overview("b.0"), FILE_HEADER);
    RunResult r = store.convert();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "converting alt.a\nconverting alt.b\n");
    // This is a notice and not a failure. The line goes to standard error, but the status is still
    // 0 and the file keeps the bytes it had.
    EXPECT_EQ(r.err, store.overview("a.0") + ": shorter than its header, left as it is\n");
    EXPECT_EQ(readFile(store.overview("a.0")), bytes);
    EXPECT_EQ(readFile(store.overview("b.0")), FILE_HEADER);
    EXPECT_FALSE(testsupport::exists(store.tmp()));
  }
}

// ---------------------------------------------------------------------------
// Record layouts, byte for byte. No article is in the history here, so every
// record gets zeros for date, bytes and lines.

struct LayoutCase {
  const char* name;
  // The test puts the same file header before both texts, so the cases hold nothing but records.
  std::string before;  // records after the file header
  std::string after;
  std::string err;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

std::vector<LayoutCase> layoutCases() {
  // Only 511 characters of a references line are kept. Of these 2000, the other 1489 must still be
  // read and dropped, or the next record would begin in the middle of the line.
  const std::string refs2000(2000, 'r');
  // Read with the 511 limit, this subject is split: 511 characters stay the subject and the other
  // 89 become the author. Everything then moves on by one field, so "auth" is taken for the
  // message id and "a@x" for the references, and the message names <auth>. The old, empty
  // references line is left over and yields no record.
  const std::string subject600(600, 's');
  // In the flag cases only the lowest bit survives: 0xFF and 3 become 1, 0xFE becomes 0. In the
  // cases that end inside a record, the record before the break is still written and the broken
  // one leaves neither output nor a message.
  return {
      {"EmptyReferencesLine", oldRecord(1, 0, "subj", "auth", "a@x", ""),
       newRecord(1, "subj", "auth", 0, "a@x", "", 0, 0, 0), "<a@x> not found\n"},
      {"ReferencesKept", oldRecord(2, 1, "subj", "auth", "a@x", "<p@x> <q@x>"),
       newRecord(2, "subj", "auth", 0, "a@x", "<p@x> <q@x>", 0, 0, 1), "<a@x> not found\n"},
      {"LongReferencesKeep511AndTheNextRecordReadsRight",
       oldRecord(3, 0, "s1", "a1", "a@x", refs2000) + oldRecord(4, 0, "s2", "a2", "b@x", "<r@x>"),
       newRecord(3, "s1", "a1", 0, "a@x", refs2000.substr(0, 511), 0, 0, 0) +
           newRecord(4, "s2", "a2", 0, "b@x", "<r@x>", 0, 0, 0),
       "<a@x> not found\n<b@x> not found\n"},
      {"ReferencesOfExactly511", oldRecord(3, 0, "s1", "a1", "a@x", std::string(511, 'r')) +
                                     oldRecord(4, 0, "s2", "a2", "b@x", ""),
       newRecord(3, "s1", "a1", 0, "a@x", std::string(511, 'r'), 0, 0, 0) +
           newRecord(4, "s2", "a2", 0, "b@x", "", 0, 0, 0),
       "<a@x> not found\n<b@x> not found\n"},
      {"FlagByteKeepsBitZeroOnly", oldRecord(5, 0xFF, "s", "a", "a@x", "") + oldRecord(6, 0xFE, "s", "a", "b@x", ""),
       newRecord(5, "s", "a", 0, "a@x", "", 0, 0, 1) + newRecord(6, "s", "a", 0, "b@x", "", 0, 0, 0),
       "<a@x> not found\n<b@x> not found\n"},
      {"EmptyMessageIdLine", oldRecord(7, 0, "s", "a", "", ""), newRecord(7, "s", "a", 0, "", "", 0, 0, 0),
       "<> not found\n"},
      {"EmptyTextLines", oldRecord(8, 0, "", "", "a@x", ""), newRecord(8, "", "", 0, "a@x", "", 0, 0, 0),
       "<a@x> not found\n"},
      {"EndInsideTheFourthLineDropsOnlyThatRecord",
       oldRecord(9, 0, "s", "a", "a@x", "") + le32(10) + "\x01" + "s\na\nb@x\n<partial",
       newRecord(9, "s", "a", 0, "a@x", "", 0, 0, 0), "<a@x> not found\n"},
      {"EndInsideLongReferencesDropsThatRecord",
       oldRecord(9, 0, "s", "a", "a@x", "") + le32(10) + "\x01" + "s\na\nb@x\n" + refs2000,
       newRecord(9, "s", "a", 0, "a@x", "", 0, 0, 0), "<a@x> not found\n"},
      {"EndInsideTheNumber", oldRecord(9, 0, "s", "a", "a@x", "") + "\x0A\x00",
       newRecord(9, "s", "a", 0, "a@x", "", 0, 0, 0), "<a@x> not found\n"},
      {"EndAfterTheFlagByte", oldRecord(9, 0, "s", "a", "a@x", "") + le32(10) + "\x01",
       newRecord(9, "s", "a", 0, "a@x", "", 0, 0, 0), "<a@x> not found\n"},
      {"RecordsKeepOrderAndFields",
       oldRecord(0xFFFFFFFF, 1, "Re: one", "A <a@b>", "one@x", "<z@x>") + oldRecord(0, 0, "two", "B", "two@x", "") +
           oldRecord(17, 3, "three\r", "C", "three@x", "<one@x> <two@x>"),
       newRecord(0xFFFFFFFF, "Re: one", "A <a@b>", 0, "one@x", "<z@x>", 0, 0, 1) +
           newRecord(0, "two", "B", 0, "two@x", "", 0, 0, 0) +
           newRecord(17, "three\r", "C", 0, "three@x", "<one@x> <two@x>", 0, 0, 1),
       "<one@x> not found\n<two@x> not found\n<three@x> not found\n"},
      // Only the references line is read past 511 characters: a longer
      // subject runs on into the following fields.
      {"LongSubjectRunsIntoTheNextFields", oldRecord(11, 0, subject600, "auth", "a@x", ""),
       newRecord(11, std::string(511, 's'), std::string(89, 's'), 0, "auth", "a@x", 0, 0, 0), "<auth> not found\n"},
  };
}

class ConvertLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ConvertLayout, RecordsAreRewrittenByteForByte) {
  const LayoutCase& c = GetParam();
  StoreDir store;
  writeFile(store.home() + "/active", "alt.test test.0 7 7\n");
  writeFile(store.overview("test.0"), FILE_HEADER + c.before);
  // rehist is not run, so there is no history entry for any id and each complete record ends in a
  // "not found" line.
  RunResult r = store.convert();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "converting alt.test\n");
  EXPECT_EQ(r.err, c.err);
  // Compared as hex, so that a failure message shows numbers, flags and line ends that would not
  // be readable as text.
  EXPECT_EQ(hex(readFile(store.overview("test.0"))), hex(FILE_HEADER + c.after));
  EXPECT_EQ(namesIn(store.home() + "/overview"), std::vector<std::string>{"test.0"});
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertLayout, ::testing::ValuesIn(layoutCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Articles: the values taken from the spool and the messages when an
// article cannot be had.

struct ArticleCase {
  const char* name;
  std::string headers;  // after the Message-ID line
  // Seconds since the start of 1970, UTC. 0 is expected when there is no Date header, -1 when
  // there is one that cannot be read.
  int32_t date;
  int16_t lines;
};

// Midnight UTC of 12 Dec 1994 is 787190400. Ten o'clock at +0100 is 09:00 UTC, which adds 32400
// and gives 787222800; at -0500 it is 15:00 UTC, giving 787244400. A zone name, even GMT, and a
// missing zone both count as -0500, so the date alone gives 787208400. A line count keeps its low
// 16 bits: 70000 - 65536 = 4464.
const ArticleCase ARTICLE_CASES[] = {
    {"NumericZone", "Date: Mon, 12 Dec 1994 10:00:00 +0100\nLines: 5\n", 787222800, 5},
    {"ShortYearNoLines", "Subject: x\nDate: 12 Dec 94 10:00:00 -0500\n", 787244400, 0},
    {"NoDate", "Lines: 7\n", 0, 7},
    {"ZoneNameCountsAsMinusFive", "DATE: 12 Dec 1994 10:00:00 GMT\nlines:\t9\n", 787244400, 9},
    {"DateAloneAtMinusFive", "Date: 12 Dec 1994\n", 787208400, 0},
    {"UnreadableDate", "Date: Monday, 12-Dec-94 10:00:00 GMT\nLines: 3\n", -1, 3},
    {"DateWithoutDigits", "Date: unknown\n", -1, 0},
    {"LinesWithBlanksAndAWord", "Lines:   42 lines\n", 0, 42},
    {"LinesWithSign", "Lines: -3\n", 0, -3},
    {"LinesModulo16Bits", "Lines: 70000\n", 0, 4464},
    {"LinesWithoutBlankIsNoHeader", "Lines:42\n", 0, 0},
    {"HeaderInTheBodyIsNotRead", "X: y\n\nDate: 12 Dec 1994\nLines: 5\n", 0, 0},
    {"FoldedDate", "Date: Mon,\n 12 Dec 1994\n\t10:00:00 +0100\n", 787222800, 0},
};

TEST(ConvertArticles, DateBytesAndLinesComeFromTheArticle) {
  StoreDir store;
  std::vector<std::string> texts;
  std::string before, after;
  uint32_t number = 100;
  // One pass makes the article, the old record and the expected new one for each case, so the
  // three cannot drift apart. All records go into a single overview file, with numbers counting up
  // from 100.
  for (const ArticleCase& c : ARTICLE_CASES) {
    const std::string id = std::string(c.name) + "@test";
    texts.push_back(article(id, c.headers));
    before += oldRecord(number, 0, c.name, "author", id, "");
    // The byte count is the length of the article's text as stored, without the four-byte prefix
    // that dayFile puts before it.
    after += newRecord(number, c.name, "author", c.date, id, "", static_cast<int32_t>(texts.back().size()), c.lines,
                       0);
    ++number;
  }
  store.dayFile(9000, texts);
  writeFile(store.home() + "/active", "alt.test test.0 7 7\n");
  writeFile(store.overview("test.0"), FILE_HEADER + before);
  RunResult r = store.rehist();
  ASSERT_EQ(r.status, 0) << r.err;
  r = store.convert();
  EXPECT_EQ(r.status, 0);
  // Silence on standard error shows that every article was found. A date that cannot be read
  // brings no message either; it shows only as -1 in the record.
  EXPECT_EQ(r.err, "");
  const std::string got = readFile(store.overview("test.0"));
  EXPECT_EQ(hex(got), hex(FILE_HEADER + after));
}

TEST(ConvertArticles, UnreachableArticlesAreReportedAndGetZeros) {
  StoreDir store;
  // Day 9001 goes after rehist; day 9002 is cut behind its first article.
  const std::string here = article("here@x", "Date: 12 Dec 1994\nLines: 2\n");
  const std::string also = article("also@x", "Lines: 3\n");
  const std::string first = article("first@x", "Lines: 1\n");
  store.dayFile(9000, {here, also});
  store.dayFile(9001, {article("gone@x", "Lines: 4\n")});
  store.dayFile(9002, {first, article("cut@x", "Lines: 5\n")});
  writeFile(store.home() + "/active", "alt.test test.0 7 7\n");
  // Found and unreachable articles alternate, so a day file that an earlier
  // record found is looked up again after each kind of failure.
  const std::vector<std::string> ids{"here@x", "absent@x", "also@x", "gone@x", "here@x",
                                     "cut@x",  "first@x",  "cut@x",  "also@x"};
  std::string before;
  for (size_t i = 0; i < ids.size(); ++i) before += oldRecord(static_cast<uint32_t>(i), 0, "s", "a", ids[i], "");
  writeFile(store.overview("test.0"), FILE_HEADER + before);
  RunResult r = store.rehist();
  ASSERT_EQ(r.status, 0) << r.err;
  // Removed only after rehist has entered its article, so the history still points to day 9001 and
  // convert finds the file gone when it opens it.
  fs::remove(store.news(9001));
  // Four bytes of prefix plus the first text: the cut falls exactly where the second article's
  // prefix began. first@x can still be read, while the history's entry for cut@x now points to the
  // end of the file.
  fs::resize_file(store.news(9002), 4 + first.size());

  r = store.convert();
  // Articles that are gone for good do not fail the run. Their records are kept with zeros, unlike
  // those in a day file that is merely locked, which end the run.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "converting alt.test\n");
  // Expected twice because cut@x is asked for twice. The error is reported again for the second
  // record, although first@x was read from the same file in between.
  const std::string readError = store.home() + "/news/9002: read error\n";
  EXPECT_EQ(r.err, "<absent@x> not found\n"
                   "cannot open " + store.home() + "/news/9001: errno 2\n" + readError + readError);
  // Each value is the middle of a new record, from the date to the line count: date, id line,
  // empty references line, bytes, lines. An id missing here is one whose article cannot be had,
  // and it gets zeros in those places.
  const std::map<std::string, std::string> expected{
      {"here@x", le32(787208400) + "here@x\n\n" + le32(static_cast<uint32_t>(here.size())) + le16(2)},
      {"also@x", le32(0) + "also@x\n\n" + le32(static_cast<uint32_t>(also.size())) + le16(3)},
      {"first@x", le32(0) + "first@x\n\n" + le32(static_cast<uint32_t>(first.size())) + le16(1)},
  };
  std::string after;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = expected.find(ids[i]);
    // The index is the record number, so the two records for here@x still differ. The flag byte at
    // the end is added as a character, because an empty-looking string literal would append
    // nothing.
    after += le32(static_cast<uint32_t>(i)) + "s\na\n" +
             (it != expected.end() ? it->second : le32(0) + ids[i] + "\n\n" + le32(0) + le16(0)) + '\0';
  }
  EXPECT_EQ(hex(readFile(store.overview("test.0"))), hex(FILE_HEADER + after));
}

// A day file held by a writer is a sharing conflict, reported like DOS's.
// Its articles are still there: the group keeps its file, the run ends with
// 255, and once the writer is gone the next run finishes the conversion.
TEST(ConvertArticles, DayFileHeldByAWriterEndsTheRunAndTheRerunFinishes) {
  StoreDir store;
  const std::string text = article("held@x", "Lines: 2\n");
  store.dayFile(9000, {text});
  // Two groups, so that one is finished before the locked file is met. The first group's article
  // is in no history, which costs it only a message; the second needs the locked day file.
  writeFile(store.home() + "/active", "alt.first first.0 7 7\nalt.test test.0 7 7\n");
  const std::string first = FILE_HEADER + oldRecord(1, 0, "s", "a", "absent@x", "");
  const std::string before = FILE_HEADER + oldRecord(1, 0, "s", "a", "held@x", "");
  writeFile(store.overview("first.0"), first);
  writeFile(store.overview("test.0"), before);
  ASSERT_EQ(store.rehist().status, 0);
  // Not inherited by any child: the lock stays this test's.
  const int fd = ::open(store.news(9000).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes the test fail at once, rather than hang, if the lock cannot be had. The
  // descriptor is closed only after convert has ended, and closing it releases the lock.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  RunResult r = store.convert();
  ::close(fd);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "converting alt.first\nconverting alt.test\n");
  // Errno 13 is EACCES on Linux. It ends the run, whereas the missing article of the first group
  // does not.
  EXPECT_EQ(r.err, "<absent@x> not found\ncannot open " + store.news(9000) + ": errno 13\n");
  EXPECT_EQ(readFile(store.overview("test.0")), before);
  EXPECT_FALSE(testsupport::exists(store.tmp()));

  r = store.convert();
  EXPECT_EQ(r.status, 0) << r.err;
  // This file was already converted by the run that failed. The rerun has to leave it alone, since
  // reading a new-style record with the old layout would garble it.
  EXPECT_EQ(readFile(store.overview("first.0")), FILE_HEADER + newRecord(1, "s", "a", 0, "absent@x", "", 0, 0, 0));
  EXPECT_EQ(readFile(store.overview("test.0")),
            FILE_HEADER + newRecord(1, "s", "a", 0, "held@x", "", static_cast<int32_t>(text.size()), 2, 0));
}

// ---------------------------------------------------------------------------
// Faults injected through the platform seam: every failure ends the run with
// 255, the group being converted keeps its old file, the groups before it
// are fully converted, and convert.tmp is gone.

class ConvertFaults : public ::testing::Test {
 protected:
  // The store is generated and its history built once for the suite, because the tests run convert
  // many times. Tests must treat this copy as read-only; run() works on a copy of it.
  static void SetUpTestSuite() {
    pristine_ = new ScratchDir;
    manifest_ = new storegen::Manifest;
    storegen::GenOptions options;
    options.seed = 11;
    options.articles = 400;
    options.groups = 3;
    options.days = 4;
    std::string error;
    ASSERT_TRUE(storegen::generateStore(options, home(*pristine_), manifest_, &error)) << error;
    RunResult r = testsupport::run(REHIST.program(), {}, {{"TAVO", home(*pristine_)}}, {"TMP"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete manifest_;
    delete pristine_;
  }

  // The store is a subdirectory of its scratch directory, which leaves room for the counts file
  // beside it and outside the copied tree.
  static std::string home(const ScratchDir& d) { return d / "store"; }
  std::string work() const { return home(work_); }
  std::string overview(const storegen::GroupInfo& g) const { return work() + "/overview/" + g.diskFile; }
  std::string tmp() const { return work() + "/overview/convert.tmp"; }

  RunResult run(const std::string& plan, uint64_t* fired) {
    std::error_code ec;
    // Each run starts from the unconverted store, since the run before it may have converted some
    // groups. The first time there is nothing to remove, which is no error.
    fs::remove_all(work(), ec);
    fs::copy(home(*pristine_), work(), fs::copy_options::recursive);
    const std::string counts = work_ / "counts";
    RunResult r = testsupport::run(faultRunnerProgram(), {plan, counts, "convert"}, {{"TAVO", work()}}, {"TMP"});
    auto c = readFaultCounts(counts);
    // Missing counts fail the test here, and fired is then 0. The test that tries one write after
    // another takes 0 as its sign to stop, so it does not go on without counts.
    EXPECT_TRUE(c.has_value()) << plan;
    *fired = c ? c->fired : 0;
    return r;
  }

  // A failed run: groups before the last "converting" line are converted,
  // that group and the rest are as they were. Returns the failing group.
  size_t expectStopped(const RunResult& r, const std::string& plan) {
    const storegen::Manifest& m = *manifest_;
    EXPECT_EQ(r.status, 255) << plan;
    size_t started = 0;
    std::string progress;
    // Counts the groups from the front whose progress line was printed. The text is built up again
    // from them and compared whole below, so a line that is out of order, doubled or unexpected
    // fails.
    while (started < m.groups.size() && r.out.find("converting " + m.groups[started].name + "\n") != std::string::npos)
      progress += "converting " + m.groups[started++].name + "\n";
    EXPECT_EQ(r.out, progress) << plan;
    // At least one group must have been started, or the index returned at the end would wrap
    // round. An ASSERT cannot be used in a function that returns a value.
    EXPECT_GE(started, 1u) << plan;
    for (size_t i = 0; i < m.groups.size(); ++i) {
      const std::string before = readFile(home(*pristine_) + "/overview/" + m.groups[i].diskFile);
      const std::string now = readFile(overview(m.groups[i]));
      // Whole files compared without printing them.
      if (i + 1 < started) {
        EXPECT_TRUE(now == storegen::expectedConvertedOverview(m.groups[i], m)) << plan << ": group " << i
                                                                                << " not converted";
      } else {
        EXPECT_TRUE(now == before) << plan << ": group " << i << " changed";
      }
    }
    EXPECT_FALSE(testsupport::exists(tmp())) << plan;
    // One file per group and no more, so a temporary left under another name is noticed too.
    EXPECT_EQ(namesIn(work() + "/overview").size(), m.groups.size()) << plan;
    expectSoundDatabase(work() + "/history", dbmcheck::Values::HISTORY);
    return started - 1;
  }

  static ScratchDir* pristine_;
  static storegen::Manifest* manifest_;
  // Belongs to the single test, unlike the two shared pointers above it, so tests cannot see each
  // other's converted files.
  ScratchDir work_;
};

// Both suites built on this fixture run its setup and teardown, so the shared store is made anew
// for the second suite after the first has deleted its own.
ScratchDir* ConvertFaults::pristine_ = nullptr;
storegen::Manifest* ConvertFaults::manifest_ = nullptr;

TEST_F(ConvertFaults, EveryFailingWriteOfTheNewFileLeavesTheOldOne) {
  std::vector<size_t> groupsHit;
  uint64_t n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 500u) << "no run completed";
    // Fails the n-th write to a path containing convert.tmp, counted over the whole run and not
    // per group. Raising n by one each time therefore walks the failure through all groups in
    // turn.
    const std::string plan = "path:convert.tmp,write:" + std::to_string(n) + ":ENOSPC";
    uint64_t fired = 0;
    RunResult r = run(plan, &fired);
    // No fault fired, so the run made fewer than n writes and all of them have been tried. This
    // last run must be a full conversion. The check after the loop wants n above 6 for the three
    // groups, which means at least six writes in all.
    if (fired == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, expectedProgress(*manifest_));
      expectConverted(*manifest_, work());
      EXPECT_FALSE(testsupport::exists(tmp()));
      break;
    }
    EXPECT_EQ(fired, 1u);
    // Only the end is compared, because "not found" lines of records read before the failure may
    // stand in front of it.
    EXPECT_TRUE(endsWith(r.err, tmp() + ": No space left on device\n")) << plan << ": " << r.err;
    groupsHit.push_back(expectStopped(r, plan));
  }
  // Several writes per group, the last group's final flush included.
  EXPECT_GT(n, 2 * manifest_->groups.size());
  // The first failing write must hit the first group and the last one the last group, which shows
  // that the loop covered the whole run.
  EXPECT_EQ(groupsHit.front(), 0u);
  EXPECT_EQ(groupsHit.back(), manifest_->groups.size() - 1);
}

struct FaultCase {
  const char* name;
  std::string plan;   // with @FILE for the second group's overview file name
  size_t group;       // the group that fails
  std::string error;  // the end of standard error, with @TMP and @PATH for the paths
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Joins the shared-store fixture with a parameter, so the cases use the same run() and
// expectStopped() as the test above.
class ConvertFaultCases : public ConvertFaults, public ::testing::WithParamInterface<FaultCase> {};

std::string substitute(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that itself contains the marker
  // is not expanded again and the loop ends. The marker must not be empty, because an empty one
  // would be found at every step.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

TEST_P(ConvertFaultCases, FailureEndsTheRunAndKeepsTheOldFile) {
  const FaultCase& c = GetParam();
  const storegen::GroupInfo& g = manifest_->groups[1];
  // More than 8192 bytes, so that the case failing the second read of this file has something left
  // to read after the first.
  ASSERT_GT(readFile(home(*pristine_) + "/overview/" + g.diskFile).size(), 2 * 4096u);
  const std::string plan = substitute(c.plan, "@FILE", g.diskFile);
  uint64_t fired = 0;
  RunResult r = run(plan, &fired);
  // Exactly one hit. A plan that matched nothing would give an ordinary successful run and test no
  // failure at all.
  EXPECT_EQ(fired, 1u);
  EXPECT_EQ(expectStopped(r, plan), c.group);
  // The plan matches the file's name on disk, diskFile, while the message is expected to show the
  // name in overviewFile.
  const std::string error =
      substitute(substitute(c.error, "@TMP", tmp()), "@PATH", work() + "/overview/" + g.overviewFile);
  EXPECT_TRUE(endsWith(r.err, error)) << r.err;
}

// The number in a plan counts matching calls, as in the write test. rename:2 lets group 0 be
// replaced and fails for group 1; the plans with @FILE see only the second group's file, so their
// first call already belongs to group 1. Reads of articles and of the history fail while group 0
// is being converted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertFaultCases,
    ::testing::Values(
        FaultCase{"CreationOfTheNewFile", "path:convert.tmp,open:3:EACCES", 1, "@TMP: Permission denied\n"},
        FaultCase{"OpenOfTheOverviewFile", "path:overview/@FILE,open:1:EACCES", 1, "@PATH: Permission denied\n"},
        FaultCase{"CloseOfTheNewFile", "path:convert.tmp,close:3:EIO", 1, "@TMP: Input/output error\n"},
        FaultCase{"RenameOverTheOldFile", "path:convert.tmp,rename:2:EIO", 1,
                  "cannot replace @PATH: Input/output error\n"},
        FaultCase{"ReadOfTheOverviewHeader", "path:overview/@FILE,read:1:EIO", 1, "@PATH: Input/output error\n"},
        FaultCase{"ReadInsideTheOverviewFile", "path:overview/@FILE,read:2:EIO", 1, "@PATH: Input/output error\n"},
        FaultCase{"ReadOfAnArticlesLength", "path:/news/,read:1:EIO", 0, ": read error: errno 5\n"},
        FaultCase{"ReadOfTheHistory", "path:history.pag,read:2:EIO", 0, "history: Input/output error\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A read error inside an article's header block is not the end of the header.
TEST(ConvertArticleFaults, ReadErrorInsideTheHeaderEndsTheRun) {
  StoreDir store;
  // Grown below to at least 6000 bytes with lines that begin with a tab and so continue this one
  // field. That pushes the Lines header beyond what the first read brings in.
  std::string folded = "X-Long: start\n";
  while (folded.size() < 6000) folded += "\tcontinued line of a long header field\n";
  store.dayFile(9000, {article("long@x", folded + "Lines: 12\n")});
  const std::string before = FILE_HEADER + oldRecord(1, 0, "s", "a", "long@x", "");
  writeFile(store.home() + "/active", "alt.test test.0 7 7\n");
  writeFile(store.overview("test.0"), before);
  ASSERT_EQ(store.rehist().status, 0);

  // Without a fault the Lines header past the first buffer is found.
  {
    // A control run under the same fault runner, with a read number that is never reached. It
    // shows that 12 is found behind the long field, so the failure further down is due to the
    // fault and not to the article.
    uint64_t fired = 0;
    RunResult r = store.faultyConvert("path:/news/,read:99:EIO", &fired);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fired, 0u);
    const std::string text = article("long@x", folded + "Lines: 12\n");
    EXPECT_EQ(readFile(store.overview("test.0")),
              FILE_HEADER + newRecord(1, "s", "a", 0, "long@x", "", static_cast<int32_t>(text.size()), 12, 0));
    writeFile(store.overview("test.0"), before);
    fs::remove(store.home() + "/convert.jnl");  // so that convert runs again
  }
  uint64_t fired = 0;
  // The first read of the article succeeds and the second fails, inside the header block. Taking
  // that for the end of the header would write a record with 0 lines and lose the article's real
  // count without a word.
  RunResult r = store.faultyConvert("path:/news/,read:2:EIO", &fired);
  EXPECT_EQ(fired, 1u);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "converting alt.test\n");
  // The message names the article, and no record with zeros is written: an error while reading may
  // pass, so the old file is kept for another run.
  EXPECT_EQ(r.err, "<long@x>: errno 5 reading article\n");
  EXPECT_EQ(readFile(store.overview("test.0")), before);
  EXPECT_FALSE(testsupport::exists(store.tmp()));
}

// ---------------------------------------------------------------------------
// The interrupt key does not stop a run.

TEST(ConvertInterrupt, SigintWhileConvertingIsIgnored) {
  ScratchDir dir;
  const std::string home = dir / "store";
  storegen::GenOptions options;
  options.seed = 5;
  // Large enough for the run to be still converting when the last of the four signals is sent.
  options.articles = 20000;
  options.groups = 40;
  options.days = 20;
  storegen::Manifest m;
  std::string error;
  ASSERT_TRUE(storegen::generateStore(options, home, &m, &error)) << error;
  const std::map<std::string, std::string> env{{"TAVO", home}};
  ASSERT_EQ(testsupport::run(REHIST.program(), {}, env, {"TMP"}).status, 0);

  // Started without waiting, unlike the runs elsewhere, so the test can act while the program
  // works.
  auto child = Child::start(CONVERT.program(), {}, env, {"TMP"});
  ASSERT_NE(child, nullptr);
  // Each signal lands while a group is being converted: its progress line is
  // out and more groups follow.
  for (size_t group : {1u, 10u, 20u, 30u}) {
    // Waiting for a progress line ties each signal to a point in the run instead of to a delay.
    // The groups are taken in rising order, as their lines appear.
    ASSERT_TRUE(child->waitForOutput("converting " + m.groups[group].name + "\n"));
    EXPECT_TRUE(child->signal(SIGINT));
  }
  RunResult r = child->wait();
  // By default SIGINT ends a process. Status 0 together with complete output and fully converted
  // files shows that none of the signals stopped the run or cost it a group.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expectedProgress(m));
  EXPECT_EQ(r.err, expectedNotFound(m));
  expectConverted(m, home);
  EXPECT_FALSE(testsupport::exists(home + "/overview/convert.tmp"));
}

}  // namespace
