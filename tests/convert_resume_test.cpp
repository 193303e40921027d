// convert run again: after a crash at every moment, after kills, after a
// full disk, on a store it has converted, and on stores it must refuse.
// Every case ends by comparing every file of the store with one
// uninterrupted run.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_platform.h"
#include "platform/platform.h"
#include "test_support/child.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "tests/sample_stores.h"
#include "tools/convert/convert.h"
#include "tools/storegen/storegen.h"

namespace {

namespace fs = std::filesystem;
using testsupport::appendFile;
using testsupport::Child;
using testsupport::contents;
using testsupport::CONVERT;
using testsupport::faultRunnerProgram;
using testsupport::hex;
using testsupport::readFaultCounts;
using testsupport::readFile;
using testsupport::REHIST;
using testsupport::RunResult;
using testsupport::differences;
using testsupport::ScratchDir;
using testsupport::writeFile;

// Every file and directory under a store, by relative path.
using Snapshot = std::map<std::string, std::string>;


std::map<std::string, std::string> env(const std::string& home) { return {{"TAVO", home}}; }

RunResult convert(const std::string& home, const std::vector<std::string>& args = {}) {
  return testsupport::run(CONVERT.program(), args, env(home), {"TMP"});
}

RunResult faulty(const std::string& home, const std::string& plan, const std::string& counts) {
  return testsupport::run(faultRunnerProgram(), {plan, counts, "convert"}, env(home), {"TMP"});
}

std::string substitute(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Links are copied as links.
void copyStore(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// The overview-file name of the active file's line `n` (from 0).
std::string overviewFileOfLine(const std::string& active, size_t n) {
  std::istringstream lines(active);
  std::string line;
  for (size_t i = 0; std::getline(lines, line); ++i) {
    if (i != n) continue;
    std::istringstream tokens(line);
    std::string name, file;
    tokens >> name >> file;
    return file;
  }
  return std::string();
}

// A second name, a link, for the first group's file after that group's line,
// one for the second group's file before it, and a group whose file has a
// temporary's name: one run converts each file once, leaves both links as
// they are, and puts no temporary of its own under that name.
void addAliasesAndATemporarysName(const std::string& home) {
  const std::string active = readFile(home + "/active");
  fs::create_symlink(overviewFileOfLine(active, 0), home + "/overview/alias.0");
  fs::create_symlink(overviewFileOfLine(active, 1), home + "/overview/early.0");
  writeFile(home + "/active",
            "alt.early early.0 7 7\n" + active + "alt.alias alias.0 7 7\nalt.tmpname CONVERT.TMP 7 7\n");
}

// The pending lines at the end of a journal that no done line answers yet.
size_t unansweredAtEnd(const std::string& journal) {
  size_t n = 0;
  for (size_t start = 0, end; (end = journal.find('\n', start)) != std::string::npos; start = end + 1)
    n = journal.compare(start, 8, "pending ") == 0 ? n + 1 : 0;
  return n;
}

// The files that the unanswered pending lines at the end of a journal name.
std::vector<std::string> unansweredFiles(const std::string& journal) {
  std::vector<std::string> files;
  for (size_t start = 0, end; (end = journal.find('\n', start)) != std::string::npos; start = end + 1) {
    if (journal.compare(start, 8, "pending ") != 0) {
      files.clear();
      continue;
    }
    const size_t name = start + 8;
    files.push_back(journal.substr(name, journal.find(' ', name) - name));
  }
  return files;
}

// The snapshot's overview file that `file` names, found in any letter case.
const std::string* overviewIn(const Snapshot& s, const std::string& file) {
  auto lower = [](std::string t) {
    for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return t;
  };
  for (const auto& [name, bytes] : s)
    if (lower(name) == lower("overview/" + file)) return &bytes;
  return nullptr;
}

// A small store with several groups, each put in place alone as the first
// groups of every run are.
struct SmallStore {
  static storegen::GenOptions options() { return samples::fewGroups(); }
  static constexpr size_t LARGEST_BATCH = 1;
};

// More groups than the largest batch holds, so that full batches and a
// partial one follow the first small ones. A batch holds one group less
// than temporaries' names are, as a group has one of them.
struct ManyGroups {
  static storegen::GenOptions options() { return samples::fullBatches(); }
  static constexpr size_t LARGEST_BATCH = CONVERT_BATCH_GROUPS - 1;
};

// A generated store, its history built, and what one uninterrupted convert
// makes of it.
template <class Sample>
class ResumeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    const storegen::GenOptions o = Sample::options();
    std::string error;
    ASSERT_TRUE(storegen::generateStore(o, pristine(), nullptr, &error)) << error;
    addAliasesAndATemporarysName(pristine());
    ASSERT_EQ(testsupport::run(REHIST.program(), {}, env(pristine()), {"TMP"}).status, 0);
    copyStore(pristine(), *dir_ / "reference");
    const std::string counts = *dir_ / "counts";
    RunResult r = faulty(*dir_ / "reference", "-", counts);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto figures = readFaultCounts(counts);
    operations_ = figures ? figures->operations : 0;
    reference_ = new Snapshot(contents(*dir_ / "reference"));
  }
  static void TearDownTestSuite() {
    delete reference_;
    delete dir_;
  }
  static std::string pristine() { return *dir_ / "pristine"; }

  // A fresh copy of the unconverted store.
  std::string fresh() {
    copyStore(pristine(), work_ / "store");
    return work_ / "store";
  }
  std::string counts() const { return work_ / "counts"; }

  // Runs convert to its end and compares with the uninterrupted run.
  void expectFinishesAsOneRun(const std::string& home, const std::string& what) {
    RunResult r = convert(home);
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    const Snapshot now = contents(home);
    EXPECT_TRUE(now == *reference_) << what << ":" << differences(now, *reference_);
  }

  // A crash after every operation of a run, then a run to the end, on
  // several stores at once. The crashes land inside batches as large as the
  // store's largest.
  void crashAfterEveryOperation() {
    ASSERT_GT(operations_, 50u);
    struct Outcome {
      std::string problem;
      size_t unanswered = 0;
    };
    std::vector<Outcome> outcomes(operations_ + 1);
    std::atomic<uint64_t> next{0};
    auto worker = [&] {
      ScratchDir work;
      const std::string home = work / "store";
      for (uint64_t n; (n = next++) <= operations_;) {
        Outcome& o = outcomes[n];
        copyStore(pristine(), home);
        const std::string plan = "crash:" + std::to_string(n);
        RunResult r = faulty(home, plan, work / "counts");
        // The run's last calls are the runner's own, after convert's work.
        if (r.status == 0 ? n + 5 < operations_ : r.status != platform::FaultPlatform::CRASH_STATUS) {
          o.problem = "status " + std::to_string(r.status) + ": " + r.err;
          continue;
        }
        if (testsupport::exists(home + "/convert.jnl")) o.unanswered = unansweredAtEnd(readFile(home + "/convert.jnl"));
        r = convert(home);
        const Snapshot now = contents(home);
        if (r.status != 0) o.problem = "the run after it: status " + std::to_string(r.status) + ": " + r.err;
        else if (now != *reference_) o.problem = "the run after it:" + differences(now, *reference_);
      }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < std::clamp(std::thread::hardware_concurrency(), 1u, 4u); ++i) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();
    size_t largestUnanswered = 0, reported = 0;
    for (uint64_t n = 0; n <= operations_; ++n) {
      largestUnanswered = std::max(largestUnanswered, outcomes[n].unanswered);
      if (!outcomes[n].problem.empty() && reported++ < 10) ADD_FAILURE() << "crash:" << n << ": " << outcomes[n].problem;
    }
    EXPECT_EQ(largestUnanswered, Sample::LARGEST_BATCH);
  }

  // Every sync of a run failing in turn (new files, journal, directories,
  // databases): the run ends with 255 and the failing path, and the next one
  // finishes as one run. A directory whose sync failed holds renames no done
  // line may claim yet: their pending lines end the journal unanswered.
  void failEverySync() {
    const std::string overviewDir = work_ / "store/overview";
    size_t directoryFailures = 0;
    for (uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 10 * operations_) << "no run completed";
      const std::string home = fresh();
      const std::string plan = "sync:" + std::to_string(n) + ":EIO";
      RunResult r = faulty(home, plan, counts());
      auto c = readFaultCounts(counts());
      ASSERT_TRUE(c.has_value()) << plan;
      if (c->fired == 0) {
        EXPECT_EQ(r.status, 0) << plan << ": " << r.err;
        EXPECT_TRUE(contents(home) == *reference_) << plan << ":" << differences(contents(home), *reference_);
        EXPECT_GT(n, Sample::options().groups) << "fewer syncs than new files";
        EXPECT_GT(directoryFailures, 0u) << "no directory sync failed";
        break;
      }
      EXPECT_EQ(r.status, 255) << plan << ": " << r.err;
      EXPECT_NE(r.err.find(": Input/output error\n"), std::string::npos) << plan << ": " << r.err;
      if (r.err.find(overviewDir + ": Input/output error\n") != std::string::npos) {
        const std::vector<std::string> files = unansweredFiles(readFile(home + "/convert.jnl"));
        EXPECT_FALSE(files.empty()) << plan;
        const Snapshot now = contents(home);
        for (const std::string& f : files) {
          const std::string* renamed = overviewIn(now, f);
          const std::string* converted = overviewIn(*reference_, f);
          EXPECT_TRUE(renamed && converted && *renamed == *converted) << plan << ": " << f << " not renamed in";
        }
        ++directoryFailures;
      }
      expectFinishesAsOneRun(home, plan);
      if (HasFailure()) break;
    }
  }

  static ScratchDir* dir_;
  static Snapshot* reference_;
  static uint64_t operations_;
  ScratchDir work_;
};

template <class Sample>
ScratchDir* ResumeTest<Sample>::dir_ = nullptr;
template <class Sample>
Snapshot* ResumeTest<Sample>::reference_ = nullptr;
template <class Sample>
uint64_t ResumeTest<Sample>::operations_ = 0;

using ConvertResume = ResumeTest<SmallStore>;
using ConvertResumeBatches = ResumeTest<ManyGroups>;

TEST_F(ConvertResume, ACrashAfterEveryOperationThenARunEndsAsOneRun) { crashAfterEveryOperation(); }

TEST_F(ConvertResumeBatches, ACrashAfterEveryOperationThenARunEndsAsOneRun) { crashAfterEveryOperation(); }

TEST_F(ConvertResume, AFailingSyncThenARunEndsAsOneRun) { failEverySync(); }

TEST_F(ConvertResumeBatches, AFailingSyncThenARunEndsAsOneRun) { failEverySync(); }

TEST_F(ConvertResume, TwoCrashesInARowThenARunEndsAsOneRun) {
  std::mt19937_64 random(4711);
  for (int i = 0; i < 25; ++i) {
    const std::string home = fresh();
    std::string plans;
    for (int k = 0; k < 2; ++k) {
      const std::string plan = "crash:" + std::to_string(random() % (operations_ + 1));
      plans += plan + " ";
      RunResult r = faulty(home, plan, counts());
      EXPECT_TRUE(r.status == 0 || r.status == platform::FaultPlatform::CRASH_STATUS) << plans << r.err;
    }
    expectFinishesAsOneRun(home, plans);
    if (HasFailure()) break;
  }
}

// A full disk at any byte: 255 or a complete run; with room again the next
// run finishes.
TEST_F(ConvertResume, AFullDiskThenRoomAgainEndsAsOneRun) {
  for (uint64_t budget = 0;; budget += 97) {
    ASSERT_LT(budget, 1000000u) << "no run completed";
    const std::string home = fresh();
    const std::string plan = "full:" + std::to_string(budget);
    RunResult r = faulty(home, plan, counts());
    EXPECT_TRUE(r.status == 0 || r.status == 255) << plan;
    EXPECT_FALSE(testsupport::exists(home + "/overview/convert.tmp")) << plan;
    expectFinishesAsOneRun(home, plan);
    if (r.status == 0 || HasFailure()) break;
  }
}

TEST_F(ConvertResume, ASecondRunChangesNothingAndSaysSo) {
  const std::string home = fresh();
  ASSERT_EQ(convert(home).status, 0);
  RunResult r = convert(home);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "the store is already converted (" + home + "/convert.jnl says so); nothing changed\n");
  EXPECT_TRUE(contents(home) == *reference_) << differences(contents(home), *reference_);
}

// A converted store whose journal a copy or an archive cut short to less
// than its header: converting its files again would garble them all. A run
// leaves such a journal only before config is renamed.
TEST_F(ConvertResume, AJournalCutToNothingBesideARenamedConfigIsRefused) {
  const std::pair<const char*, std::string> cuts[] = {
      {"emptied", ""},
      {"cut inside its header", "convert jou"},
      {"its header without its line feed", "convert journal 1"},
      {"a sector of zeros", std::string(512, '\0')},
  };
  for (const auto& [name, text] : cuts) {
    SCOPED_TRACE(name);
    const std::string home = fresh();
    ASSERT_EQ(convert(home).status, 0);
    writeFile(home + "/convert.jnl", text);
    const Snapshot before = contents(home);
    RunResult r = convert(home);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, home + "/global exists without " + home + "/config, and " + home +
                         "/convert.jnl records nothing: the journal is cut short or the store is not of the earlier "
                         "release; restore the journal from a backup; nothing converted\n");
    EXPECT_TRUE(contents(home) == before) << differences(contents(home), before);

    // With config still there, the run that left it stopped before its
    // first sync: nothing is converted yet, and the next run does it all.
    const std::string unconverted = fresh();
    writeFile(unconverted + "/convert.jnl", text);
    ASSERT_EQ(convert(unconverted).status, 0);
    EXPECT_TRUE(contents(unconverted) == *reference_) << differences(contents(unconverted), *reference_);
  }
}

// Progress lines that cannot be written: the run does its work, says so,
// and ends with 255 as after any failure, its journal unfinished; the next
// run, with somewhere to write, finishes it.
TEST_F(ConvertResume, AProgressLineThatCannotBeWrittenEndsTheRunWith255) {
  const std::string home = fresh();
  RunResult r = testsupport::run("/bin/sh", {"-c", "exec \"$0\" >/dev/full", CONVERT.program()}, env(home), {"TMP"});
  EXPECT_EQ(r.status, 255);
  const std::string said = "standard output: No space left on device\n";
  ASSERT_GE(r.err.size(), said.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - said.size()), said);
  Snapshot now = contents(home), want = *reference_;
  EXPECT_EQ(now.at("convert.jnl").find("complete"), std::string::npos) << now.at("convert.jnl");
  now.erase("convert.jnl");
  want.erase("convert.jnl");
  EXPECT_TRUE(now == want) << differences(now, want);
  expectFinishesAsOneRun(home, "the run after it");
}

// From the moment a run holds the databases until its `complete` is
// durable, a second run is refused as by any lock, and changes nothing; the
// first then ends as one run. The first is stopped after every call in turn.
TEST_F(ConvertResume, ASecondRunIsRefusedUntilTheFirstsCompleteIsDurable) {
  struct Outcome {
    std::string problem;
    bool held = false;
    bool complete = false;
  };
  std::vector<Outcome> outcomes(operations_ + 1);
  std::atomic<uint64_t> next{0};
  auto worker = [&] {
    ScratchDir work;
    const std::string home = work / "store";
    for (uint64_t n; (n = next++) <= operations_;) {
      Outcome& o = outcomes[n];
      copyStore(pristine(), home);
      auto first = Child::start(faultRunnerProgram(), {"stop:" + std::to_string(n), work / "counts", "convert"},
                                env(home), {"TMP"});
      // The last call of all has none after it to stop before.
      if (!first || !first->waitUntilStopped()) {
        if (n < operations_) o.problem = "not stopped";
        continue;
      }
      {
        std::lock_guard<std::mutex> holding(testsupport::spawnMutex());
        platform::File probe(platform::posix().open((home + "/history.pag").c_str(), platform::ACCESS_READWRITE,
                                                    platform::SHARE_DENY_ALL, 0));
        o.held = !probe.isOpen();
      }
      const std::string journal = readFile(home + "/convert.jnl");
      o.complete = journal.size() >= 9 && journal.substr(journal.size() - 9) == "complete\n";
      // Before the first run holds the databases it has changed nothing
      // and made no journal; a second run then may do the work itself.
      if (o.held || journal != "<missing>") {
        const Snapshot before = contents(home);
        const RunResult second = convert(home);
        const std::string refused = "cannot open " + home + "/history\n";
        const std::string converted =
            "the store is already converted (" + home + "/convert.jnl says so); nothing changed\n";
        if (!o.held && !o.complete) o.problem = "the databases are let go before the journal is complete; ";
        if (second.status != (o.held ? 255 : 0) || second.err != (o.held ? refused : converted) || second.out != "")
          o.problem += "second run: status " + std::to_string(second.status) + ": " + second.err;
        else if (contents(home) != before)
          o.problem += "second run:" + differences(contents(home), before);
      }
      first->signal(SIGCONT);
      const RunResult r = first->wait();
      if (r.status != 0) o.problem += " first run: status " + std::to_string(r.status) + ": " + r.err;
      else if (contents(home) != *reference_) o.problem += " first run:" + differences(contents(home), *reference_);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::clamp(std::thread::hardware_concurrency(), 1u, 4u); ++i) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  size_t reported = 0, refused = 0;
  for (uint64_t n = 0; n <= operations_; ++n) {
    refused += outcomes[n].held ? 1 : 0;
    if (!outcomes[n].problem.empty() && reported++ < 10) ADD_FAILURE() << "stop:" << n << ": " << outcomes[n].problem;
  }
  EXPECT_GT(refused, operations_ / 2);
  // The call after the one that makes `complete` visible is the directory's
  // sync that makes it durable; only then are the databases let go.
  uint64_t firstComplete = 0;
  while (firstComplete < operations_ && !outcomes[firstComplete].complete) ++firstComplete;
  ASSERT_LT(firstComplete, operations_) << "complete never seen";
  EXPECT_TRUE(outcomes[firstComplete].held && outcomes[firstComplete + 1].held) << "stop:" << firstComplete;
}

// The journal of one run, line by line.
TEST_F(ConvertResume, TheJournalListsTheConvertedFiles) {
  const std::string journal = reference_->at("convert.jnl");
  EXPECT_EQ(journal.rfind("convert journal 1\n", 0), 0u);
  EXPECT_EQ(journal.substr(journal.size() - 9), "complete\n");
  size_t pending = 0, done = 0;
  for (size_t start = 0, end; (end = journal.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = journal.substr(start, end - start);
    pending += line.rfind("pending ", 0) == 0 ? 1 : 0;
    done += line.rfind("done ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(pending, done);
  EXPECT_GE(done, 3u);
}

// A kill (a torn journal line included) while appending is no damage.
TEST_F(ConvertResume, ATornLastJournalLineIsIgnored) {
  const std::string home = fresh();
  const std::string journal = reference_->at("convert.jnl");
  const size_t firstPending = journal.find("pending ");
  ASSERT_NE(firstPending, std::string::npos);
  writeFile(home + "/convert.jnl", journal.substr(0, firstPending + 11));
  ASSERT_EQ(convert(home).status, 0);
  // Nothing was converted before the torn line, so the run converted all.
  EXPECT_TRUE(contents(home) == *reference_) << differences(contents(home), *reference_);
}

TEST_F(ConvertResume, ADamagedJournalIsRefused) {
  const std::string home = fresh();
  writeFile(home + "/convert.jnl", "convert journal 1\nsomething else\n");
  const Snapshot before = contents(home);
  RunResult r = convert(home);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, home + "/convert.jnl: damaged journal; nothing converted\n");
  EXPECT_TRUE(contents(home) == before);
}

// The journal's lines as one run leaves them: a pending line, then its
// done line, for every converted file.
std::vector<std::string> journalLines(const std::string& journal) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = journal.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(journal.substr(start, end - start));
  return lines;
}

std::string fileOf(const std::string& pendingLine) {
  const size_t from = pendingLine.find(' ') + 1;
  return pendingLine.substr(from, pendingLine.find(' ', from) - from);
}

// A batch cut short by a crash: its pending lines are out, some files are in
// place and some not, some done lines written. Each unanswered pending line
// is settled from its own file.
struct PartBatch {
  const char* name;
  size_t renamed;  // of the batch's three files, the first ones in place
  size_t answered;  // done lines written for the first ones
};

void PrintTo(const PartBatch& c, std::ostream* os) { *os << c.name; }

class ConvertResumePartBatch : public ConvertResume, public ::testing::WithParamInterface<PartBatch> {};

TEST_P(ConvertResumePartBatch, EveryUnansweredPendingLineIsSettledFromItsFile) {
  const PartBatch& c = GetParam();
  const std::vector<std::string> lines = journalLines(reference_->at("convert.jnl"));
  ASSERT_GE(lines.size(), 8u);
  const std::string home = fresh();
  std::string journal = lines[0] + "\n";
  for (size_t i = 0; i < 3; ++i) journal += lines[1 + 2 * i] + "\n";
  for (size_t i = 0; i < c.answered; ++i) journal += lines[2 + 2 * i] + "\n";
  for (size_t i = 0; i < c.renamed; ++i) {
    const std::string file = "overview/" + fileOf(lines[1 + 2 * i]);
    writeFile(home + "/" + file, reference_->at(file));
  }
  writeFile(home + "/convert.jnl", journal);
  expectFinishesAsOneRun(home, c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertResumePartBatch,
                         ::testing::Values(PartBatch{"NoneRenamed", 0, 0}, PartBatch{"FirstRenamed", 1, 0},
                                           PartBatch{"TwoRenamed", 2, 0}, PartBatch{"AllRenamed", 3, 0},
                                           PartBatch{"AllRenamedOneAnswered", 3, 1},
                                           PartBatch{"AllRenamedTwoAnswered", 3, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Journals no run writes.
struct DamagedJournal {
  const char* name;
  const char* body;  // after the first line; @OUTSIDE for a file beside the store
  // Links from the overview directory: outside.d to a directory beside the
  // store holding x, outside.ln to the file beside the store.
  bool links = false;
};

void PrintTo(const DamagedJournal& c, std::ostream* os) { *os << c.name; }

class ConvertRefusesJournal : public ConvertResume, public ::testing::WithParamInterface<DamagedJournal> {};

// Refused before any file that the journal names is opened: a name leading
// out of the overview directory would have the run read, and keep in its
// journal, a file that is not the store's.
TEST_P(ConvertRefusesJournal, AsDamagedTouchingNothing) {
  const DamagedJournal& c = GetParam();
  const std::string home = fresh();
  // Beside the store, an overview file of the earlier layout.
  const std::string outside = work_ / "outside";
  const std::string old = readFile(home + "/overview/" + overviewFileOfLine(readFile(home + "/active"), 1));
  writeFile(outside, old);
  fs::create_directory(work_ / "elsewhere");
  writeFile(work_ / "elsewhere/x", old);
  if (c.links) {
    fs::create_directory_symlink(work_ / "elsewhere", home + "/overview/outside.d");
    fs::create_symlink(outside, home + "/overview/outside.ln");
  }
  writeFile(home + "/convert.jnl", "convert journal 1\n" + substitute(c.body, "@OUTSIDE", outside));
  const Snapshot before = contents(home);
  RunResult r = faulty(home, "path:outside", counts());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, home + "/convert.jnl: damaged journal; nothing converted\n");
  EXPECT_TRUE(contents(home) == before) << differences(contents(home), before);
  EXPECT_EQ(readFile(outside), old);
  const auto opened = readFaultCounts(counts());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->opens, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertRefusesJournal,
    ::testing::Values(DamagedJournal{"DoneWithoutPending", "done a\n"},
                      DamagedJournal{"DoneOutOfOrder", "pending a 1 2\npending b 3 4\ndone b\ndone a\n"},
                      DamagedJournal{"DoneTwice", "pending a 1 2\ndone a\ndone a\n"},
                      DamagedJournal{"PendingAfterAPartAnsweredRun",
                                     "pending a 1 2\npending b 3 4\ndone a\npending c 5 6\n"},
                      DamagedJournal{"CompleteWithAnUnansweredLine", "pending a 1 2\ncomplete\n"},
                      DamagedJournal{"PendingWithoutItsHash", "pending a 1\n"},
                      // Names the active file's rules would skip.
                      DamagedJournal{"PendingAboveTheStore",
                                     "pending ../../outside 0000000000000008 0000000000000001\n"},
                      DamagedJournal{"PendingAboveTheStoreBackslashes",
                                     "pending ..\\..\\outside 0000000000000008 0000000000000001\n"},
                      DamagedJournal{"PendingAbsolute", "pending @OUTSIDE 0000000000000008 0000000000000001\n"},
                      DamagedJournal{"PendingDriveLetter", "pending C:outside 0000000000000008 0000000000000001\n"},
                      DamagedJournal{"DoneOfNoName", "pending . 0000000000000008 0000000000000001\ndone .\n"},
                      DamagedJournal{"PendingOfATemporary", "pending Convert.T05 0000000000000008 0000000000000001\n"},
                      DamagedJournal{"PendingThroughALinkedDirectory",
                                     "pending outside.d/x 0000000000000008 0000000000000001\n", true},
                      DamagedJournal{"DoneThroughALinkedDirectory",
                                     "pending outside.d/x 0000000000000008 0000000000000001\ndone outside.d/x\n", true},
                      DamagedJournal{"PendingOfALink", "pending outside.ln 0000000000000008 0000000000000001\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGKILL at a group's progress line, one to three times, then a run.
TEST_F(ConvertResume, KilledOneToThreeTimesThenARunEndsAsOneRun) {
  // A store large enough that a kill lands inside a group.
  ScratchDir dir;
  const std::string base = dir / "base";
  storegen::GenOptions o;
  o.seed = 29;
  o.articles = 6000;
  o.groups = 8;
  o.days = 6;
  storegen::Manifest m;
  std::string error;
  ASSERT_TRUE(storegen::generateStore(o, base, &m, &error)) << error;
  ASSERT_EQ(testsupport::run(REHIST.program(), {}, env(base), {"TMP"}).status, 0);
  copyStore(base, dir / "one");
  ASSERT_EQ(convert(dir / "one").status, 0);
  const Snapshot one = contents(dir / "one");

  std::mt19937 random(97);
  for (int round = 0; round < 3; ++round) {
    const std::string home = dir / "killed";
    copyStore(base, home);
    const int kills = 1 + round;
    std::string trace;
    for (int k = 0; k < kills; ++k) {
      const size_t group = random() % m.groups.size();
      trace += " group " + std::to_string(group);
      auto child = Child::start(CONVERT.program(), {}, env(home), {"TMP"});
      ASSERT_NE(child, nullptr);
      child->waitForOutput("converting " + m.groups[group].name + "\n");
      child->signal(SIGKILL);
      RunResult r = child->wait();
      EXPECT_TRUE(r.status == 128 + SIGKILL || r.status == 0) << trace << ": " << r.err;
    }
    RunResult r = convert(home);
    EXPECT_EQ(r.status, 0) << trace << ": " << r.err;
    EXPECT_FALSE(testsupport::exists(home + "/overview/convert.tmp")) << trace;
    const Snapshot now = contents(home);
    EXPECT_TRUE(now == one) << trace << ":" << differences(now, one);
  }
}

// ---------------------------------------------------------------------------
// Stores convert must leave alone.

struct RefusalCase {
  const char* name;
  void (*prepare)(const std::string& home);
  std::string err;  // with @HOME for the store
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }


const RefusalCase REFUSALS[] = {
    {"GlobalWithoutConfig", [](const std::string& h) { fs::rename(h + "/config", h + "/global"); },
     "@HOME/global exists without @HOME/config, and no @HOME/convert.jnl: the store is not of the earlier release; "
     "nothing converted\n"},
    {"NoHistoryDir", [](const std::string& h) { fs::remove(h + "/history.dir"); },
     "@HOME/history: no history database (@HOME/history.dir and .pag) for the articles in @HOME/news; run rehist "
     "first; nothing converted\n"},
    {"NoHistoryPag", [](const std::string& h) { fs::remove(h + "/history.pag"); },
     "@HOME/history: no history database (@HOME/history.dir and .pag) for the articles in @HOME/news; run rehist "
     "first; nothing converted\n"},
    {"ActiveIsADirectory",
     [](const std::string& h) {
       fs::remove(h + "/active");
       fs::create_directory(h + "/active");
     },
     "@HOME/active: Is a directory; nothing converted\n"},
    {"ActiveOnlyInTwoOtherCases",
     [](const std::string& h) {
       fs::copy_file(h + "/active", h + "/ACTIVE");
       fs::rename(h + "/active", h + "/Active");
     },
     "@HOME/active: only as names in other letter case, none exactly; nothing converted\n"},
    {"AGroupFileUnderTheTemporaryName",
     [](const std::string& h) {
       appendFile(h + "/active", "alt.odd convert.tmp 7 7\n");
       writeFile(h + "/overview/convert.tmp", std::string(8, 'h'));
     },
     "@HOME/overview/convert.tmp: an overview file under the name of the temporary file; rename it first; nothing "
     "converted\n"},
    {"AGroupFileUnderTheNameOfALaterTemporary",
     [](const std::string& h) {
       appendFile(h + "/active", "alt.odd Convert.T05 7 7\n");
       writeFile(h + "/overview/convert.t05", std::string(8, 'h'));
     },
     "@HOME/overview/convert.t05: an overview file under the name of the temporary file; rename it first; nothing "
     "converted\n"},
    // The same stores after a run killed just after it started, or later:
    // the resume would take the group's file for a temporary left behind.
    {"AResumeWithAGroupFileUnderTheTemporaryName",
     [](const std::string& h) {
       appendFile(h + "/active", "alt.odd CONVERT.TMP 7 7\n");
       writeFile(h + "/overview/CONVERT.TMP", std::string(8, 'h'));
       writeFile(h + "/convert.jnl", "convert journal 1\n");
     },
     "@HOME/overview/convert.tmp: an overview file under the name of the temporary file; rename it first; nothing "
     "converted\n"},
    {"AResumeWithAGroupFileUnderTheNameOfALaterTemporary",
     [](const std::string& h) {
       appendFile(h + "/active", "alt.odd Convert.T05 7 7\n");
       writeFile(h + "/overview/convert.t05", std::string(8, 'h'));
       writeFile(h + "/convert.jnl", "convert journal 1\n");
     },
     "@HOME/overview/convert.t05: an overview file under the name of the temporary file; rename it first; nothing "
     "converted\n"},
    {"EveryTemporarysNameAGroups",
     [](const std::string& h) {
       std::string lines;
       for (int i = 0; i < 32; ++i) {
         char name[16];
         std::snprintf(name, sizeof name, i == 0 ? "convert.tmp" : "convert.t%02d", i);
         lines += std::string("alt.t ") + name + " 7 7\n";
       }
       appendFile(h + "/active", lines);
     },
     "@HOME/active names every temporary file (convert.tmp, convert.t01 to convert.t31) as an overview file; nothing "
     "converted\n"},
    {"AResumeAfterSomeGroupsWithAGroupFileUnderTheLastTemporary",
     [](const std::string& h) {
       appendFile(h + "/active", "alt.odd convert.t31 7 7\n");
       writeFile(h + "/overview/convert.t31", std::string(8, 'h'));
       writeFile(h + "/convert.jnl", "convert journal 1\npending a.0 0000000000000008 0000000000000001\ndone a.0\n");
     },
     "@HOME/overview/convert.t31: an overview file under the name of the temporary file; rename it first; nothing "
     "converted\n"},
};

class ConvertRefuses : public ConvertResume, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConvertRefuses, WithAMessageAndTouchingNothing) {
  const std::string home = fresh();
  GetParam().prepare(home);
  const Snapshot before = contents(home);
  RunResult r = convert(home);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, substitute(GetParam().err, "@HOME", home));
  EXPECT_TRUE(contents(home) == before) << differences(contents(home), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertRefuses, ::testing::ValuesIn(REFUSALS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// One file, one conversion.

TEST_F(ConvertResume, TwoActiveLinesNamingOneFileConvertItOnce) {
  const std::string home = fresh();
  const std::string active = readFile(home + "/active");
  // The first line is a link's, the second the first group's.
  const size_t second = active.find('\n') + 1;
  const std::string firstLine = active.substr(second, active.find('\n', second) - second);
  const std::string name = firstLine.substr(0, firstLine.find(' '));
  const std::string file = overviewFileOfLine(active, 1);
  std::string upper = file;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Every spelling the platform resolves to the same file.
  const std::vector<std::string> spellings = {upper, "./" + file, ".\\" + upper, ".//" + file};
  std::string lines = active;
  for (const std::string& s : spellings) lines += "alt.twice " + s + " 7 7\n";
  // Every name of the temporaries, in any spelling.
  const std::vector<std::string> temporaries = {"CONVERT.TMP", "convert.t01", "Convert.T31", "./convert.t07"};
  for (const std::string& t : temporaries) lines += "alt.tmp " + t + " 7 7\n";
  writeFile(home + "/active", lines);
  RunResult r = convert(home);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& s : spellings)
    EXPECT_NE(r.err.find(home + "/overview/" + s + ": converted already for " + name + ", not converted twice\n"),
              std::string::npos)
        << s << "\n"
        << r.err;
  for (const std::string& t : temporaries)
    EXPECT_NE(r.err.find(home + "/overview/" + t + ": the name of the temporary file, not converted\n"),
              std::string::npos)
        << t << "\n"
        << r.err;
  Snapshot now = contents(home), want = *reference_;
  now.erase("active");
  want.erase("active");
  EXPECT_TRUE(now == want) << differences(now, want);
}

// A link to another group's file, before or after that group's line, by a
// relative or absolute path or through another link: the file is converted
// once, for its group, and the link stays the link it was.
struct AliasCase {
  const char* name;
  size_t targetLine;  // the line, from 0, of the group whose file it leads to
  bool before;        // its own line comes before the target's
  enum { RELATIVE, ABSOLUTE, THROUGH_ALIAS } how;
};

void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

class ConvertAlias : public ConvertResume, public ::testing::WithParamInterface<AliasCase> {};

TEST_P(ConvertAlias, ConvertsTheFileOnceAndLeavesTheLink) {
  const AliasCase& c = GetParam();
  const std::string home = fresh();
  const std::string active = readFile(home + "/active");
  const std::string target = overviewFileOfLine(active, c.targetLine);
  std::istringstream lines(active);
  std::string group;
  for (size_t i = 0; i <= c.targetLine; ++i) std::getline(lines, group);
  std::istringstream(group) >> group;
  const std::string to = c.how == AliasCase::ABSOLUTE        ? home + "/overview/" + target
                         : c.how == AliasCase::THROUGH_ALIAS ? "alias.0"
                                                             : target;
  fs::create_symlink(to, home + "/overview/second.0");
  writeFile(home + "/active", c.before ? "alt.second second.0 7 7\n" + active : active + "alt.second second.0 7 7\n");
  const RunResult r = convert(home);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(home + "/overview/second.0: converted already for " + group + ", not converted twice\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(testsupport::isLink(home + "/overview/second.0"));
  Snapshot now = contents(home), want = *reference_;
  EXPECT_EQ(now["overview/second.0"], "<link to " + to + ">");
  for (const char* name : {"active", "overview/second.0"}) {
    now.erase(name);
    want.erase(name);
  }
  EXPECT_TRUE(now == want) << differences(now, want);
}

// Line 0 is the store's own link before its target, line 1 the first group.
INSTANTIATE_TEST_SUITE_P(Cases, ConvertAlias,
                         ::testing::Values(AliasCase{"AfterItsTarget", 1, false, AliasCase::RELATIVE},
                                           AliasCase{"BeforeItsTarget", 3, true, AliasCase::RELATIVE},
                                           AliasCase{"AfterItsTargetByAbsolutePath", 2, false, AliasCase::ABSOLUTE},
                                           AliasCase{"BeforeItsTargetByAbsolutePath", 2, true, AliasCase::ABSOLUTE},
                                           AliasCase{"ThroughAnotherLink", 1, false, AliasCase::THROUGH_ALIAS},
                                           AliasCase{"ThroughAnotherLinkFirst", 1, true, AliasCase::THROUGH_ALIAS}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second name that is no link but the same file, converted before an
// interruption: the next run leaves it alone too, by what the file is.
TEST_F(ConvertResume, ASecondNameOfAFileConvertedBeforeAnInterruptionIsLeftAlone) {
  const std::string home = fresh();
  const std::vector<std::string> lines = journalLines(reference_->at("convert.jnl"));
  const std::string file = "overview/" + fileOf(lines[1]);
  writeFile(home + "/" + file, reference_->at(file));
  writeFile(home + "/convert.jnl", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
  fs::create_hard_link(home + "/" + file, home + "/overview/hard.0");
  const std::string active = readFile(home + "/active");
  writeFile(home + "/active", active + "alt.hard hard.0 7 7\n");
  const RunResult r = convert(home);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::equivalent(home + "/" + file, home + "/overview/hard.0"));
  Snapshot now = contents(home), want = *reference_;
  EXPECT_EQ(hex(now["overview/hard.0"]), hex(want.at(file)));
  now.erase("overview/hard.0");
  now.erase("active");
  want.erase("active");
  EXPECT_TRUE(now == want) << differences(now, want);
}

// A hard link made before the run is a name of the earlier file, which the
// conversion replaces under the other name only: its own line converts it,
// and neither name keeps the earlier layout.
TEST_F(ConvertResume, AHardLinkToAnUnconvertedFileIsConvertedUnderItsOwnName) {
  const std::string home = fresh();
  const std::string active = readFile(home + "/active");
  const std::string file = "overview/" + overviewFileOfLine(active, 1);
  fs::create_hard_link(home + "/" + file, home + "/overview/hard.0");
  writeFile(home + "/active", active + "alt.hard hard.0 7 7\n");
  const RunResult r = convert(home);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("hard.0"), std::string::npos) << r.err;
  Snapshot now = contents(home), want = *reference_;
  EXPECT_EQ(hex(now["overview/hard.0"]), hex(want.at(file)));
}

}  // namespace
