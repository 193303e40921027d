// The history database between the tools: convert run while rehist rebuilds
// a stale history, rehist stopped by a full disk part-way, and convert
// leaving the directory files it did not change as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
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
using testsupport::DBMDUMP;
using testsupport::exists;
using testsupport::faultRunnerProgram;
using testsupport::filesIn;
using testsupport::hex;
using testsupport::readFaultCounts;
using testsupport::readFile;
using testsupport::REHIST;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::writeFile;

const std::string MARKER = std::string("\0\0\xFF\xFF", 4) + "rebuild in progress\n";
const std::string MARKER_LINE = "history.dir: rebuild in progress or interrupted: no database until a rebuild completes";

RunResult runTool(const std::string& program, const std::string& home) {
  return testsupport::run(program, {}, {{"TAVO", home}});
}

// A generated store whose history was rebuilt from half of its day files,
// and what complete runs of rehist, then convert, make of it.
struct StaleStore {
  ScratchDir root;
  storegen::Manifest manifest;
  std::string stale = root / "stale";
  std::string error;  // set when the set-up failed

  std::string staleDir, stalePag;  // the stale history
  std::string newDir, newPag;      // a complete rehist's
  std::map<std::string, std::string> keys;  // key -> value of the complete history
  std::map<std::string, std::string> oldOverview, newOverview;
  std::string convertOut, convertErr;

  std::string overviewDir(const std::string& home) const { return home + "/" + manifest.overviewDirName; }

  explicit StaleStore(uint32_t articles) { error = build(articles); }

  std::string build(uint32_t articles) {
    storegen::GenOptions o;
    o.seed = 41;
    o.articles = articles;
    o.groups = 6;
    o.days = 6;
    o.averageBodyBytes = 200;
    std::string why;
    if (!storegen::generateStore(o, stale, &manifest, &why)) return "storegen: " + why;
    oldOverview = filesIn(overviewDir(stale));

    const std::string half = root / "half";
    fs::copy(stale, half, fs::copy_options::recursive);
    for (size_t i = 0; i < manifest.dayFiles.size(); i += 2)
      fs::remove(half + "/" + manifest.newsDirName + "/" + std::to_string(manifest.dayFiles[i].day));
    if (runTool(REHIST.program(), half).status != 0) return "rehist over half the spool failed";
    for (const char* ext : {".dir", ".pag"}) fs::copy_file(half + "/history" + ext, stale + "/history" + ext);
    staleDir = readFile(stale + "/history.dir");
    stalePag = readFile(stale + "/history.pag");

    const std::string complete = root / "complete";
    fs::copy(stale, complete, fs::copy_options::recursive);
    if (runTool(REHIST.program(), complete).status != 0) return "rehist failed";
    newDir = readFile(complete + "/history.dir");
    newPag = readFile(complete + "/history.pag");
    if (newPag == stalePag) return "the stale history is not stale";
    dbmcheck::Report report;
    if (dbmcheck::checkFiles(complete + "/history", 2048, report, why, dbmcheck::Values::HISTORY) !=
        dbmcheck::FileStatus::SOUND)
      return "rehist left a damaged history";
    for (const dbmcheck::Pair& p : report.pairs) keys[p.key] = p.value;
    for (const storegen::ArticleInfo& a : manifest.articles)
      if (a.winner && keys[a.key] != storegen::historyValue(a)) return "history misses " + a.key;

    const RunResult r = runTool(CONVERT.program(), complete);
    if (r.status != 0) return "convert failed: " + r.err;
    convertOut = r.out;
    convertErr = r.err;
    newOverview = filesIn(overviewDir(complete));
    if (newOverview == oldOverview) return "convert changed nothing";
    return "";
  }

  // A working copy of the stale store.
  std::string copy(const ScratchDir& into) const {
    const std::string home = into / "store";
    fs::copy(stale, home, fs::copy_options::recursive);
    return home;
  }
};

// The sanitizers slow the programs down several times; the store shrinks
// with them.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t LARGE_STORE = 20000;
#else
constexpr uint32_t LARGE_STORE = 100000;
#endif

TEST(HistoryHandover, ConvertStartedWhileRehistRunsWaitsOrSeesTheWholeNewHistory) {
  const StaleStore s(LARGE_STORE);
  ASSERT_EQ(s.error, "");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir work;
    const std::string home = s.copy(work);
    const std::string dirPath = home + "/history.dir";
    std::unique_ptr<Child> rehist = Child::start(REHIST.program(), {}, {{"TAVO", home}});
    ASSERT_TRUE(rehist);
    // Convert goes in once rehist holds the history, which it does from
    // before the mark until the rebuilt pair is whole.
    for (std::string dir = readFile(dirPath); dir != MARKER && dir != s.newDir; dir = readFile(dirPath))
      std::this_thread::yield();

    int refused = 0;
    RunResult c;
    for (;;) {
      c = runTool(CONVERT.program(), home);
      if (c.status == 0) break;
      ++refused;
      ASSERT_EQ(c.status, 255) << c.err;
      ASSERT_EQ(c.err, "cannot open " + home + "/history\n");
      ASSERT_EQ(filesIn(s.overviewDir(home)), s.oldOverview);
      ASSERT_TRUE(exists(home + "/config"));
    }
    const RunResult r = rehist->wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::printf("[ handover ] %d convert runs refused while rehist worked\n", refused);

    EXPECT_EQ(c.out, s.convertOut);
    EXPECT_EQ(c.err, s.convertErr);
    EXPECT_TRUE(filesIn(s.overviewDir(home)) == s.newOverview);
    EXPECT_TRUE(readFile(dirPath) == s.newDir);
    EXPECT_TRUE(readFile(home + "/history.pag") == s.newPag);
    dbmcheck::Report report;
    std::string why;
    ASSERT_EQ(dbmcheck::checkFiles(home + "/history", 2048, report, why, dbmcheck::Values::HISTORY),
              dbmcheck::FileStatus::SOUND)
        << why;
    std::map<std::string, std::string> keys;
    for (const dbmcheck::Pair& p : report.pairs) keys[p.key] = p.value;
    EXPECT_TRUE(keys == s.keys);
  }
}

// What a stopped rehist may leave: the stale pair as it was, the complete new
// one, or a pair that convert refuses as corrupt and the checker reports.
void checkLeft(const StaleStore& s, const std::string& home, const RunResult& r, std::map<std::string, int>& seen) {
  const std::string dir = readFile(home + "/history.dir"), pag = readFile(home + "/history.pag");
  EXPECT_FALSE(exists(home + "/history.dtm"));
  EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status;
  if (r.status == 255) {
    EXPECT_FALSE(r.err.empty());
  }
  if (dir == s.staleDir && pag == s.stalePag) {
    ++seen["old"];
    EXPECT_EQ(r.status, 255);
  } else if (dir == s.newDir && pag == s.newPag) {
    ++seen["new"];
  } else {
    ++seen["refused"];
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(hex(dir), hex(MARKER));
    ScratchDir other;
    const std::string probe = other / "store";
    fs::copy(home, probe, fs::copy_options::recursive);
    const RunResult c = runTool(CONVERT.program(), probe);
    EXPECT_EQ(c.status, 255);
    EXPECT_EQ(c.err, "history file is corrupt.\n");
    EXPECT_EQ(c.out, "");
    EXPECT_TRUE(filesIn(s.overviewDir(probe)) == s.oldOverview);
    EXPECT_TRUE(exists(probe + "/config"));
    const RunResult check = testsupport::run(DBMDUMP.program(), {"--check", home + "/history"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, home + "/" + MARKER_LINE + "\n");
  }
  const RunResult again = runTool(REHIST.program(), home);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(readFile(home + "/history.dir") == s.newDir);
  EXPECT_TRUE(readFile(home + "/history.pag") == s.newPag);
}

TEST(HistoryHandover, RehistStoppedByAFullDiskLeavesOldNewOrRefused) {
  const StaleStore s(600);
  ASSERT_EQ(s.error, "");
  uint64_t writes;
  {
    ScratchDir work;
    const std::string home = s.copy(work);
    const RunResult r = testsupport::run(faultRunnerProgram(), {"-", work / "counts", "rehist"}, {{"TAVO", home}});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto counts = readFaultCounts(work / "counts");
    ASSERT_TRUE(counts);
    writes = counts->writes;
  }
  ASSERT_GT(writes, 10u);

  // The first writes (the mark, the emptied page file, the first splits)
  // and the last (the pages at close, the rebuilt directory file) one by
  // one; the ones between sampled.
  std::vector<std::string> plans;
  const uint64_t stride = std::max<uint64_t>(1, writes / 20);
  for (uint64_t n = 1; n <= writes; n += n < 12 || n + 12 > writes ? 1 : stride)
    plans.push_back("write:" + std::to_string(n) + ":ENOSPC");
  // Short writes too: the disk fills inside a page or the directory file.
  for (uint64_t bytes : {0, 10, 2048 + 30, 5 * 2048 + 7, 20 * 2048 + 1000}) plans.push_back("full:" + std::to_string(bytes));

  std::map<std::string, int> seen;
  for (const std::string& plan : plans) {
    SCOPED_TRACE(plan);
    ScratchDir work;
    const std::string home = s.copy(work);
    const RunResult r = testsupport::run(faultRunnerProgram(), {plan, work / "counts", "rehist"}, {{"TAVO", home}});
    checkLeft(s, home, r, seen);
    if (testing::Test::HasFailure()) break;
  }
  std::printf("[ full disk] %zu runs: %d left the old pair, %d the new one, %d refused\n", plans.size(), seen["old"],
              seen["new"], seen["refused"]);
  EXPECT_GT(seen["old"], 0);
  EXPECT_GT(seen["refused"], 0);
}

TEST(HistoryHandover, ConvertLeavesTheDatabasesItOnlyReadAsTheyWere) {
  const StaleStore s(600);
  ASSERT_EQ(s.error, "");
  ScratchDir work;
  const std::string home = s.copy(work);
  // Empty supersedes files, as the reader leaves them.
  writeFile(home + "/supersed.dir", std::string("\x01\x00\xFF\xFF\x00\x00", 6));
  writeFile(home + "/supersed.pag", std::string(2048, '\0'));
  std::map<std::string, std::string> before;
  for (const char* name : {"history.dir", "history.pag", "supersed.dir", "supersed.pag"}) {
    before[name] = readFile(home + "/" + name);
    fs::create_hard_link(home + "/" + name, work / (std::string(name) + ".link"));
  }
  // No temporary directory file is even opened: a full disk could not fail it.
  const RunResult r =
      testsupport::run(faultRunnerProgram(), {"path:.dtm,open:1:ENOSPC", work / "counts", "convert"}, {{"TAVO", home}});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto counts = readFaultCounts(work / "counts");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->opens, 0u);
  EXPECT_EQ(counts->fired, 0u);
  for (const auto& [name, bytes] : before) {
    EXPECT_TRUE(fs::equivalent(home + "/" + name, work / (name + ".link"))) << name;
    EXPECT_TRUE(readFile(home + "/" + name) == bytes) << name;
  }
  EXPECT_NE(filesIn(s.overviewDir(home)), s.oldOverview);
}

}  // namespace
