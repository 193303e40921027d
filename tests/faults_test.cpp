// Fault sweeps: rehist and convert run with one write (ENOSPC) or one read
// (EIO) failing, for every write and every read of an unfaulted run, and what
// each run leaves on disk is checked against the pristine store and the
// results of an unfaulted run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dbm/dbm.h"
#include "platform/platform.h"
#include "test_support/child.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "checker/dbm_check.h"
#include "tools/storegen/storegen.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CONVERT;
using testsupport::exists;
using testsupport::FaultCounts;
using testsupport::faultRunnerProgram;
using testsupport::filesIn;
using testsupport::namesIn;
using testsupport::readFaultCounts;
using testsupport::readFile;
using testsupport::REHIST;
using testsupport::RunResult;
using testsupport::ScratchDir;

constexpr uint32_t PAGE_SIZE = 2048;
// Problems reported per sweep; the rest are only counted.
constexpr size_t MAX_REPORTED = 40;

enum class Tool { REHIST, CONVERT };

const char* toolName(Tool tool) { return tool == Tool::REHIST ? "rehist" : "convert"; }

std::span<const uint8_t> bytesOf(const std::string& b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

// A directory file that holds exactly one whole trie, as the independent
// checker reads it: not cut short, nothing left over, every leaf naming a
// page below its page count. What the pages hold does not count here.
bool wholeDirectory(const std::string& dir, const std::string& pag) {
  dbmcheck::Report report;
  report.dirName = "history.dir";
  dbmcheck::checkDatabase(bytesOf(dir), bytesOf(pag), PAGE_SIZE, report);
  for (const std::string& problem : report.problems)
    if (problem.rfind(report.dirName + ": ", 0) == 0) return false;
  return true;
}

// The sample store, and what unfaulted runs make of it.
struct Sample {
  ScratchDir root;
  storegen::Manifest manifest;
  std::string pristine = root / "pristine";  // as generated: earlier layout, no history
  std::string prepared = root / "prepared";  // with the history of an unfaulted rehist

  std::map<std::string, std::string> dayFiles;     // news/ of the pristine store
  std::map<std::string, std::string> oldOverview;  // disk name -> earlier layout
  std::map<std::string, std::string> newOverview;  // disk name -> converted
  std::string active, config;
  std::string historyDir, historyPag;  // rehist's result
  std::string supersedDir, supersedPag;
  std::string rehistErr, convertOut, convertErr;
  // key -> the winner's value, and every value an indexed article gives it.
  std::map<std::string, std::string> winners;
  std::map<std::string, std::set<std::string>> anyValue;
};

std::string buildSample(Sample& s) {
  storegen::GenOptions options;
  options.seed = 7;
  // Enough articles for a dozen history pages: splits and evictions from
  // the five-page cache happen during the run, not only at close.
  options.articles = 300;
  options.groups = 3;
  options.days = 2;
  options.averageBodyBytes = 60;
  std::string error;
  if (!storegen::generateStore(options, s.pristine, &s.manifest, &error)) return "storegen: " + error;
  const storegen::Manifest& m = s.manifest;
  s.dayFiles = filesIn(s.pristine + "/" + m.newsDirName);
  s.active = readFile(s.pristine + "/" + m.activeName);
  s.config = readFile(s.pristine + "/" + m.configName);
  if (m.configName != "config" || m.activeName != "active") return "unexpected names in the sample";
  for (const storegen::GroupInfo& g : m.groups) {
    if (!g.overviewWritten) return "a group without an overview file";
    s.oldOverview[g.diskFile] = readFile(s.pristine + "/" + m.overviewDirName + "/" + g.diskFile);
    s.newOverview[g.diskFile] = storegen::expectedConvertedOverview(g, m);
  }
  for (const storegen::ArticleInfo& a : m.articles) {
    if (!a.indexed) continue;
    s.anyValue[a.key].insert(storegen::historyValue(a));
    if (a.winner) s.winners[a.key] = storegen::historyValue(a);
  }

  fs::copy(s.pristine, s.prepared, fs::copy_options::recursive);
  RunResult r = testsupport::run(REHIST.program(), {}, {{"TAVO", s.prepared}});
  if (r.status != 0) return "unfaulted rehist: status " + std::to_string(r.status) + ": " + r.err;
  s.rehistErr = r.err;
  s.historyDir = readFile(s.prepared + "/history.dir");
  s.historyPag = readFile(s.prepared + "/history.pag");
  dbmcheck::Report report;
  if (dbmcheck::checkFiles(s.prepared + "/history", PAGE_SIZE, report, error, dbmcheck::Values::HISTORY) !=
      dbmcheck::FileStatus::SOUND)
    return "unfaulted rehist left a damaged history";
  std::map<std::string, std::string> held;
  for (const dbmcheck::Pair& p : report.pairs) held[p.key] = p.value;
  if (held != s.winners) return "unfaulted rehist: history differs from the manifest";

  const std::string converted = s.root / "converted";
  fs::copy(s.prepared, converted, fs::copy_options::recursive);
  r = testsupport::run(CONVERT.program(), {}, {{"TAVO", converted}});
  if (r.status != 0) return "unfaulted convert: status " + std::to_string(r.status) + ": " + r.err;
  s.convertOut = r.out;
  s.convertErr = r.err;
  for (const auto& [name, bytes] : s.newOverview)
    if (readFile(converted + "/" + m.overviewDirName + "/" + name) != bytes)
      return "unfaulted convert: " + name + " differs from the expected conversion";
  s.supersedDir = readFile(converted + "/supersed.dir");
  s.supersedPag = readFile(converted + "/supersed.pag");
  return "";
}

struct Sweep {
  Tool tool;
  const char* op;  // "write" or "read"
  const char* err;
  // Counts, without failing, a failed rehist that leaves a history the
  // next open accepts though pages disagree with the trie (see the
  // instantiations below).
  bool tolerateOpenableDamage = false;
};

void PrintTo(const Sweep& s, std::ostream* os) { *os << toolName(s.tool) << " " << s.op; }

struct Outcome {
  int status = -1;
  std::vector<std::string> problems;
  std::string openableDamage;  // when tolerated
};

class FaultsTest : public ::testing::TestWithParam<Sweep> {
 protected:
  static void SetUpTestSuite() {
    sample_ = std::make_unique<Sample>();
    try {
      setupError_ = buildSample(*sample_);
    } catch (const std::exception& e) {
      setupError_ = e.what();
    }
  }
  static void TearDownTestSuite() { sample_.reset(); }
  void SetUp() override { ASSERT_EQ(setupError_, ""); }

  static std::unique_ptr<Sample> sample_;
  static std::string setupError_;
};

std::unique_ptr<Sample> FaultsTest::sample_;
std::string FaultsTest::setupError_;

// What both tools must leave alone, and how every run must end.
void checkCommon(const Sample& s, const std::string& home, const RunResult& r,
                 const std::optional<FaultCounts>& counts, bool planned, Outcome& o) {
  auto problem = [&](const std::string& text) { o.problems.push_back(text); };
  if (r.status != 0 && r.status != 255) problem("exit status " + std::to_string(r.status) + ", stderr: " + r.err);
  if (r.status == 255 && (r.err.empty() || r.err.back() != '\n'))
    problem("status 255 without a line on stderr: '" + r.err + "'");
  if (!counts) problem("no counts: the process did not end through exit");
  else if (counts->fired != (planned ? 1u : 0u)) problem("faults fired: " + std::to_string(counts->fired));
  if (filesIn(home + "/" + s.manifest.newsDirName) != s.dayFiles) problem("the day files changed");
  if (readFile(home + "/active") != s.active) problem("active changed");
}

void checkConvert(const Sample& s, const std::string& home, const RunResult& r, Outcome& o) {
  auto problem = [&](const std::string& text) { o.problems.push_back(text); };
  const std::string overviewDir = home + "/" + s.manifest.overviewDirName;
  std::vector<std::string> expectedNames;
  for (const auto& [name, bytes] : s.oldOverview) expectedNames.push_back(name);
  if (namesIn(overviewDir) != expectedNames) problem("overview directory holds other files (convert.tmp?)");
  for (const auto& [name, old] : s.oldOverview) {
    if (!exists(overviewDir + "/" + name)) continue;
    const std::string now = readFile(overviewDir + "/" + name);
    if (now == s.newOverview.at(name)) continue;
    if (now == old && r.status != 0) continue;
    problem(name + (now == old ? " not converted by a complete run" : " neither earlier nor converted layout"));
  }

  const bool config = exists(home + "/config"), global = exists(home + "/global");
  if (config == global) problem("config and global: exactly one must exist");
  else if (readFile(home + (config ? "/config" : "/global")) != s.config) problem("configuration bytes changed");
  if (r.status == 0 && !global) problem("complete run left config unrenamed");

  if (readFile(home + "/history.dir") != s.historyDir || readFile(home + "/history.pag") != s.historyPag)
    problem("the history database changed");
  std::set<std::string> allowed{"active", "config", "global", "overview", "news",
                                "history.dir", "history.pag", "supersed.dir", "supersed.pag",
                                "convert.jnl"};
  for (const std::string& name : namesIn(home))
    if (!allowed.count(name)) problem("stray file " + name);
  if (exists(home + "/supersed.dir")) {
    if (readFile(home + "/supersed.dir") != s.supersedDir || readFile(home + "/supersed.pag") != s.supersedPag)
      problem("supersed differs from an unfaulted run's");
  } else if (r.status == 0) {
    problem("complete run left no supersed.dir");
  }
  if (r.status == 0 && (r.out != s.convertOut || r.err != s.convertErr))
    problem("complete run printed otherwise: out '" + r.out + "' err '" + r.err + "'");
}

// The history a rehist run left must be sound with correct entries, or be
// refused as corrupt by the next open.
void checkLeftHistory(const Sample& s, const std::string& home, bool tolerateDamage, Outcome& o) {
  auto problem = [&](const std::string& text) { o.problems.push_back(text); };
  const std::string base = home + "/history";
  // Both checks below lock the files while they read them.
  std::lock_guard<std::mutex> noSpawns(testsupport::spawnMutex());
  dbm::Dbm db(PAGE_SIZE);
  const dbm::OpenResult opened = db.open(base.c_str(), platform::ACCESS_READ, platform::SHARE_DENY_WRITE);
  db.close();
  if (opened == dbm::OpenResult::CORRUPT) return;
  if (opened != dbm::OpenResult::OK) {
    problem("history cannot be opened: result " + std::to_string(static_cast<int>(opened)));
    return;
  }
  dbmcheck::Report report;
  std::string error;
  if (dbmcheck::checkFiles(base, PAGE_SIZE, report, error, dbmcheck::Values::HISTORY) !=
      dbmcheck::FileStatus::SOUND) {
    std::string text = "history opens but is damaged:";
    for (size_t i = 0; i < report.problems.size() && i < 3; ++i) text += " [" + report.problems[i] + "]";
    if (tolerateDamage) o.openableDamage = text + error;
    else problem(text + error);
    return;
  }
  std::set<std::string> seen;
  for (const dbmcheck::Pair& p : report.pairs) {
    auto it = s.anyValue.find(p.key);
    if (!seen.insert(p.key).second) problem("key held twice: " + p.key);
    else if (it == s.anyValue.end()) problem("key of no indexed article: " + p.key);
    else if (!it->second.count(p.value)) problem("wrong value for " + p.key);
  }
}

void checkRehist(const Sample& s, const std::string& home, const RunResult& r, bool tolerateDamage,
                 Outcome& o) {
  auto problem = [&](const std::string& text) { o.problems.push_back(text); };
  const storegen::Manifest& m = s.manifest;
  if (filesIn(home + "/" + m.overviewDirName) != s.oldOverview) problem("overview files changed");
  if (readFile(home + "/config") != s.config) problem("config changed");
  const std::vector<std::string> names{"active", "config", "history.dir", "history.pag", "news", "overview"};
  if (namesIn(home) != names) problem("files in the home directory changed (a stray .dtm?)");
  const std::string dir = readFile(home + "/history.dir");
  if (r.status == 0) {
    if (dir != s.historyDir || readFile(home + "/history.pag") != s.historyPag)
      problem("complete run wrote another history");
    if (r.err != s.rehistErr) problem("complete run printed '" + r.err + "'");
    return;
  }
  const std::string marker(dbm::REBUILD_MARKER, dbm::REBUILD_MARKER_SIZE);
  if (dir != s.historyDir && dir != marker && !wholeDirectory(dir, readFile(home + "/history.pag"))) problem("history.dir is not whole");
  checkLeftHistory(s, home, tolerateDamage, o);

  const RunResult again = testsupport::run(REHIST.program(), {}, {{"TAVO", home}});
  if (again.status != 0) problem("next rehist: status " + std::to_string(again.status) + ": " + again.err);
  else if (readFile(home + "/history.dir") != s.historyDir || readFile(home + "/history.pag") != s.historyPag)
    problem("next rehist did not rebuild the complete history");
}

// One run of the tool on a fresh copy of the prepared store.
Outcome runOnce(const Sample& s, const Sweep& sweep, const std::string& plan) {
  const Tool tool = sweep.tool;
  Outcome o;
  try {
    ScratchDir work;
    const std::string home = work / "store";
    fs::copy(s.prepared, home, fs::copy_options::recursive);
    const std::string countsFile = work / "counts";
    const RunResult r =
        testsupport::run(faultRunnerProgram(), {plan, countsFile, toolName(tool)}, {{"TAVO", home}});
    o.status = r.status;
    checkCommon(s, home, r, readFaultCounts(countsFile), plan != "-", o);
    if (tool == Tool::CONVERT) checkConvert(s, home, r, o);
    else checkRehist(s, home, r, sweep.tolerateOpenableDamage, o);
  } catch (const std::exception& e) {
    o.problems.push_back(std::string("test error: ") + e.what());
  }
  return o;
}

TEST_P(FaultsTest, EveryOperationFailingOnceLeavesTheStoreConsistent) {
  const Sample& s = *sample_;
  const Sweep& sweep = GetParam();

  ScratchDir work;
  const std::string home = work / "store";
  fs::copy(s.prepared, home, fs::copy_options::recursive);
  const RunResult plain =
      testsupport::run(faultRunnerProgram(), {"-", work / "counts", toolName(sweep.tool)}, {{"TAVO", home}});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::optional<FaultCounts> counts = readFaultCounts(work / "counts");
  ASSERT_TRUE(counts);
  const uint64_t total = std::string(sweep.op) == "write" ? counts->writes : counts->reads;
  ASSERT_GT(total, 0u);

  std::vector<std::string> plans;
  plans.push_back("-");
  for (uint64_t n = 1; n <= total; ++n) plans.push_back(std::string(sweep.op) + ":" + std::to_string(n) + ":" + sweep.err);

  std::vector<Outcome> outcomes(plans.size());
  std::atomic<size_t> next{0};
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i)
    threads.emplace_back([&] {
      for (size_t k; (k = next++) < plans.size();) outcomes[k] = runOnce(s, sweep, plans[k]);
    });
  for (std::thread& t : threads) t.join();

  size_t failed = 0, completed = 0, violations = 0, damaged = 0, reported = 0;
  for (size_t k = 0; k < plans.size(); ++k) {
    const Outcome& o = outcomes[k];
    if (o.status == 0) ++completed;
    else if (o.status == 255) ++failed;
    if (!o.problems.empty()) ++violations;
    if (!o.openableDamage.empty()) {
      ++damaged;
      std::printf("[ tolerated] %s: %s\n", plans[k].c_str(), o.openableDamage.c_str());
    }
    for (const std::string& p : o.problems)
      if (reported++ < MAX_REPORTED) ADD_FAILURE() << plans[k] << ": " << p;
  }
  std::printf(
      "[ sweep    ] %s %s:N:%s, N = 1..%llu: %zu ended 255, %zu completed, %zu with problems, %zu openable damage\n",
      toolName(sweep.tool), sweep.op, sweep.err, static_cast<unsigned long long>(total), failed, completed - 1,
      violations, damaged);
  EXPECT_EQ(outcomes[0].status, 0) << "the unfaulted run";
}

std::string sweepName(const ::testing::TestParamInfo<Sweep>& info) {
  return std::string(toolName(info.param.tool)) + (info.param.op[0] == 'w' ? "Write" : "Read");
}

INSTANTIATE_TEST_SUITE_P(Sweeps, FaultsTest,
                         ::testing::Values(Sweep{Tool::REHIST, "write", "ENOSPC"},
                                           Sweep{Tool::REHIST, "read", "EIO"},
                                           Sweep{Tool::CONVERT, "write", "ENOSPC"},
                                           Sweep{Tool::CONVERT, "read", "EIO"}),
                         sweepName);

}  // namespace
