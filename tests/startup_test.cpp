// Start and stop of both programs, run as children: the environment, the
// store's directories, the databases' opening, the case of names, and the
// interrupt key.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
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
using testsupport::Child;
using testsupport::contents;
using testsupport::CONVERT;
using testsupport::faultRunnerProgram;
using testsupport::hex;
using testsupport::namesIn;
using testsupport::readFaultCounts;
using testsupport::readFile;
using testsupport::REHIST;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::snapshot;
using testsupport::Tool;
using testsupport::writeFile;

RunResult runTool(const Tool& tool, const std::string& tavo, const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> env = extra;
  env["TAVO"] = tavo;
  return testsupport::run(tool.program(), {}, env,
                          extra.count("TMP") ? std::vector<std::string>{} : std::vector<std::string>{"TMP"});
}

storegen::Manifest generate(const storegen::GenOptions& options, const std::string& home) {
  storegen::Manifest manifest;
  std::string error;
  EXPECT_TRUE(storegen::generateStore(options, home, &manifest, &error)) << error;
  return manifest;
}

storegen::GenOptions smallStore() {
  storegen::GenOptions o;
  o.seed = 21;
  o.articles = 400;
  o.groups = 5;
  o.days = 6;
  return o;
}

// Checks the history pair under `base` holds exactly the manifest's winners.
void expectWinners(const std::string& base, const storegen::Manifest& manifest) {
  dbmcheck::Report report;
  std::string error;
  ASSERT_EQ(dbmcheck::checkFiles(base, 2048, report, error, dbmcheck::Values::HISTORY),
            dbmcheck::FileStatus::SOUND)
      << error;
  std::map<std::string, std::string> got, want;
  for (const dbmcheck::Pair& p : report.pairs) got[p.key] = p.value;
  for (const storegen::ArticleInfo& a : manifest.articles)
    if (a.winner) want[a.key] = storegen::historyValue(a);
  EXPECT_EQ(got.size(), report.pairs.size());
  EXPECT_EQ(got, want);
}

// A store of the earlier release with no overview files: convert only opens
// the databases and walks the one default group.
void minimalStore(const std::string& home) {
  fs::create_directories(home + "/overview");
  fs::create_directories(home + "/news");
}

// ---------------------------------------------------------------------------

class Startup : public testing::TestWithParam<Tool> {};

// An empty TAVO counts as unset, as on DOS, where setting a variable to
// nothing removes it: joined paths would otherwise start at the root.
TEST_P(Startup, TavoUnsetStopsBeforeTouchingAnything) {
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "TAVO empty" : "TAVO unset");
    ScratchDir cwd;
    std::map<std::string, std::string> set{{"TMP", cwd / "tmp"}};
    if (empty) set["TAVO"] = "";
    const RunResult r =
        testsupport::run("/bin/sh", {"-c", "cd \"$1\" && exec \"$2\"", "sh", cwd.path(), GetParam().program()}, set,
                         empty ? std::vector<std::string>{} : std::vector<std::string>{"TAVO"});
    EXPECT_EQ(r.err, "Must set environment variable TAVO\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(namesIn(cwd.path()).empty());
  }
}

// rehist builds a history from nothing; convert upgrades a store that is
// there, and refuses a home that is not (ConvertHome).
TEST_P(Startup, MissingHomeIsMadeWithItsDirectoriesButNotTemp) {
  ScratchDir dir;
  const std::string home = dir / "store";
  const RunResult r = runTool(GetParam(), home, {{"TMP", dir / "tmp"}});
  if (std::string(GetParam().name) == CONVERT.name) {
    EXPECT_EQ(r.err, home + ": no such directory (TAVO names the store's home); nothing converted\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(namesIn(dir.path()).empty());
    return;
  }
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::is_directory(home + "/overview"));
  EXPECT_TRUE(fs::is_directory(home + "/news"));
  EXPECT_FALSE(fs::exists(home + "/temp"));
  EXPECT_FALSE(fs::exists(dir / "tmp"));
  EXPECT_EQ(hex(readFile(home + "/history.dir")), hex(EMPTY_DIR));
  EXPECT_EQ(readFile(home + "/history.pag"), EMPTY_PAG);
}

TEST_P(Startup, TmpDoesNotChangeAnyFile) {
  ScratchDir a, b;
  const storegen::Manifest manifest = generate(smallStore(), a / "store");
  generate(smallStore(), b / "store");
  for (ScratchDir* d : {&a, &b}) ASSERT_EQ(runTool(REHIST, *d / "store").status, 0);  // convert needs the history
  const RunResult withTmp = runTool(GetParam(), a / "store", {{"TMP", a / "no/such/dir"}});
  const RunResult without = runTool(GetParam(), b / "store");
  EXPECT_EQ(withTmp.status, 0);
  EXPECT_EQ(without.status, 0);
  EXPECT_EQ(withTmp.out, without.out);
  EXPECT_EQ(withTmp.err, without.err);
  EXPECT_EQ(contents(a / "store"), contents(b / "store"));
  EXPECT_FALSE(fs::exists(a / "no"));
  EXPECT_FALSE(fs::exists(a / "store/temp"));
}

// A store copied from a DOS disk keeps its capital names; nothing gets a
// lower-case twin.
TEST_P(Startup, CapitalNamesAreFoundAndKept) {
  ScratchDir dir;
  const std::string home = dir / "store";
  storegen::GenOptions o = smallStore();
  o.upperCaseNames = true;
  const storegen::Manifest manifest = generate(o, home);
  ASSERT_EQ(runTool(REHIST, home).status, 0);
  fs::rename(home + "/history.dir", home + "/HISTORY.DIR");
  fs::rename(home + "/history.pag", home + "/HISTORY.PAG");
  const std::vector<std::string> overviews = namesIn(home + "/" + manifest.overviewDirName);

  const RunResult r = runTool(GetParam(), home);
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> expected = {"ACTIVE", "CONFIG", "HISTORY.DIR", "HISTORY.PAG", "NEWS", "OVERVIEW"};
  if (std::string(GetParam().name) == "convert") {
    expected.erase("CONFIG");
    expected.insert({"global", "supersed.dir", "supersed.pag", "convert.jnl"});
    for (const storegen::GroupInfo& g : manifest.groups) {
      SCOPED_TRACE(g.name);
      EXPECT_EQ(hex(readFile(home + "/OVERVIEW/" + g.diskFile)),
                hex(storegen::expectedConvertedOverview(g, manifest)));
    }
  }
  EXPECT_EQ(namesIn(home), std::vector<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(namesIn(home + "/OVERVIEW"), overviews);
  expectWinners(home + "/HISTORY", manifest);
}

INSTANTIATE_TEST_SUITE_P(Startup, Startup, testing::ValuesIn(testsupport::STORE_TOOLS), testsupport::ToolNamed());

// ---------------------------------------------------------------------------
// Paths in messages: a TAVO that ends in a separator gets none doubled.

TEST(StartupPaths, TrailingSlashGivesNoDoubledSeparator) {
  ScratchDir dir;
  minimalStore(dir.path());
  fs::create_directory(dir / "news/12");
  for (const std::string& tavo : {dir.path(), dir.path() + "/"}) {
    SCOPED_TRACE(tavo);
    const RunResult r = runTool(REHIST, tavo);
    EXPECT_EQ(r.err, dir / "news/12" + ": Is a directory\n");
    EXPECT_EQ(r.status, 0);
  }
}

// ---------------------------------------------------------------------------
// convert opens both databases, creating missing ones.

TEST(StartupDatabases, ConvertCreatesBothWhenAbsent) {
  // A .pag without its .dir counts as absent: it is made anew.
  for (bool strayPages : {false, true}) {
    SCOPED_TRACE(strayPages ? "pages without directory files" : "no files");
    ScratchDir dir;
    minimalStore(dir.path());
    if (strayPages) {
      writeFile(dir / "history.pag", std::string(3 * 2048, 'h'));
      writeFile(dir / "supersed.pag", std::string(2048, 's') + "tail");
    }
    const RunResult r = runTool(CONVERT, dir.path());
    EXPECT_EQ(r.out, "converting junk\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (const char* base : {"history", "supersed"}) {
      SCOPED_TRACE(base);
      EXPECT_EQ(hex(readFile(dir / (std::string(base) + ".dir"))), hex(EMPTY_DIR));
      EXPECT_EQ(readFile(dir / (std::string(base) + ".pag")), EMPTY_PAG);
    }
  }
}

struct Damage {
  const char* name;
  const char* file;  // under the base: "dir" or "pag"
  std::string bytes;
};

void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

class StartupCorrupt : public testing::TestWithParam<Damage> {};

TEST_P(StartupCorrupt, DamagedDatabasesStopConvert) {
  const Damage& d = GetParam();
  for (const std::string base : {"history", "supersed"}) {
    SCOPED_TRACE(base);
    ScratchDir dir;
    minimalStore(dir.path());
    ASSERT_EQ(runTool(CONVERT, dir.path()).status, 0);
    fs::remove(dir / "convert.jnl");  // so that convert runs again
    writeFile(dir / (base + "." + d.file), d.bytes);
    const auto supersedes = snapshot(dir.path());
    const RunResult r = runTool(CONVERT, dir.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 255);
    if (base == "history") {
      EXPECT_EQ(r.err, "history file is corrupt.\n");
      // The supersedes database is not reached.
      EXPECT_EQ(snapshot(dir.path()).at("supersed.dir"), supersedes.at("supersed.dir"));
      EXPECT_EQ(snapshot(dir.path()).at("supersed.pag"), supersedes.at("supersed.pag"));
    } else {
      EXPECT_EQ(r.err, "dbm file is corrupt: " + dir / "supersed" + "\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Startup, StartupCorrupt,
    testing::Values(Damage{"PageUsedTooLarge", "pag", std::string("\xFF\x07", 2) + std::string(2046, '\0')},
                    Damage{"PageFileShort", "pag", std::string(100, '\0')},
                    Damage{"DirectoryCutShort", "dir", std::string("\x01", 1)},
                    Damage{"DirectoryNamesMissingPage", "dir", std::string("\x01\x00\xFF\xFF\x05\x00", 6)}),
    [](const testing::TestParamInfo<Damage>& i) { return i.param.name; });

TEST(StartupDatabases, ConvertRefusedWhileAnotherProgramHoldsADatabase) {
  ScratchDir dir;
  minimalStore(dir.path());
  ASSERT_EQ(runTool(CONVERT, dir.path()).status, 0);
  fs::remove(dir / "convert.jnl");  // so that convert runs again
  for (const std::string base : {"history", "supersed"}) {
    for (const std::string& tavo : {dir.path(), dir.path() + "/"}) {
      SCOPED_TRACE(base + " " + tavo);
      platform::File held(platform::posix().open((dir / (base + ".pag")).c_str(), platform::ACCESS_READWRITE,
                                                 platform::SHARE_DENY_ALL, 0));
      ASSERT_TRUE(held.isOpen());
      const RunResult r = runTool(CONVERT, tavo);
      EXPECT_EQ(r.err, "cannot open " + dir / base + "\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 255);
    }
  }
}

// A database that cannot be read is not called corrupt: nothing says it is.
TEST(StartupDatabases, ReadErrorWhileOpeningIsNotCorruption) {
  for (const std::string base : {"history", "supersed"}) {
    for (const std::string file : {".dir", ".pag"}) {
      SCOPED_TRACE(base + file);
      ScratchDir dir;
      minimalStore(dir.path());
      ASSERT_EQ(runTool(CONVERT, dir.path()).status, 0);
      fs::remove(dir / "convert.jnl");  // so that convert runs again
      std::map<std::string, std::string> before;
      for (const char* f : {"history.dir", "history.pag", "supersed.dir", "supersed.pag"})
        before[f] = readFile(dir / f);
      const std::string counts = dir / "counts";
      const RunResult r = testsupport::run(faultRunnerProgram(),
                                        {"path:" + base + file + ",read:1:EIO", counts, "convert"},
                                        {{"TAVO", dir.path()}}, {"TMP"});
      EXPECT_EQ(r.err, "cannot open " + dir / base + "\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 255);
      const auto fired = readFaultCounts(counts);
      ASSERT_TRUE(fired.has_value());
      EXPECT_EQ(fired->fired, 1u);
      // Whatever was open is written back as it was.
      for (const auto& [f, bytes] : before) EXPECT_EQ(readFile(dir / f), bytes) << f;
    }
  }
}

// ---------------------------------------------------------------------------
// The interrupt key is ignored while the program works.

TEST(StartupInterrupt, RehistIgnoresSigint) {
  ScratchDir dir;
  const std::string home = dir / "store";
  storegen::GenOptions o;
  o.seed = 31;
  o.articles = 60000;
  o.groups = 4;
  o.days = 20;
  o.averageBodyBytes = 150;
  const storegen::Manifest manifest = generate(o, home);

  // The page file is created after start-up, when the key is already
  // ignored, and the directory file only at the end: a signal sent while the
  // page file is there without it reaches a child at work. A child that ended
  // too soon to tell is started again.
  bool atWork = false;
  for (int attempt = 0; attempt < 5 && !atWork; ++attempt) {
    fs::remove(home + "/history.dir");
    fs::remove(home + "/history.pag");
    std::unique_ptr<Child> child = Child::start(REHIST.program(), {}, {{"TAVO", home}});
    ASSERT_TRUE(child);
    for (int i = 0; i < 20000 && !fs::exists(home + "/history.pag"); ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    ASSERT_TRUE(fs::exists(home + "/history.pag"));
    for (int i = 0; i < 3; ++i) {
      child->signal(SIGINT);
      std::this_thread::yield();
    }
    atWork = !fs::exists(home + "/history.dir");
    const RunResult r = child->wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  ASSERT_TRUE(atWork) << "rehist ended before the signals, every time";
  expectWinners(home + "/history", manifest);
}

}  // namespace
