// A power loss at every call of a run of convert and of rehist, in each of
// the states platform/power_loss_platform.h lays out, and at the run's end.
// Each state must be one the tool promises (every overview file old or new,
// the history old, new or marked as a rebuild), and the run after it must
// end as one uninterrupted run ends, byte for byte. A state reached again is
// judged once.
//
// The small samples take every call; the two with full batches every
// twelfth in each state, unless TAVO_POWER_LOSS_SWEEP=full asks for all of
// them. Every change of every run is omitted once either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/power_loss_platform.h"
#include "test_support/child.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "tests/sample_stores.h"
#include "tools/convert/convert.h"
#include "tools/storegen/storegen.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::differences;
using testsupport::ScratchDir;
using platform::PowerLoss;
using platform::PowerLossPlatform;

using Snapshot = std::map<std::string, std::string>;

// The large samples' points: every twelfth in each state, unless the whole
// sweep is asked for.
constexpr uint64_t SAMPLE_STRIDE = 12;

const std::string MARK = std::string("\0\0\xFF\xFF", 4) + "rebuild in progress\n";

// Every regular file and link under `home`, by its path there (a link is
// its own entry, never the file it leads to).
Snapshot snapshot(const std::string& home) {
  Snapshot files;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    const std::string name = e.path().lexically_relative(home).string();
    if (e.is_symlink()) files[name] = "<link to " + fs::read_symlink(e.path()).string() + ">";
    else if (e.is_regular_file()) files[name] = readFile(e.path().string());
  }
  return files;
}


uint64_t fingerprint(const Snapshot& s) {
  uint64_t h = 0xcbf29ce484222325u;
  auto add = [&h](const std::string& text) {
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3u;
    h = (h ^ 0xFF) * 0x100000001b3u;
  };
  for (const auto& [name, bytes] : s) {
    add(name);
    add(bytes);
  }
  return h;
}

void copyStore(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive);
}

const std::string* find(const Snapshot& s, const std::string& name) {
  auto it = s.find(name);
  return it == s.end() ? nullptr : &it->second;
}

std::map<std::string, std::string> env(const std::string& home) { return {{"TAVO", home}}; }

RunResult runTool(const std::string& tool, const std::string& home) {
  return testsupport::run(tool == "convert" ? testsupport::CONVERT.program() : testsupport::REHIST.program(), {}, env(home), {"TMP"});
}

// The fault runner's counts: writes reads opens fired operations.
uint64_t callsSeenBelowTheFaults(const std::string& counts) {
  std::ifstream in(counts);
  uint64_t writes = 0, reads = 0, opens = 0, fired = 0, operations = 0;
  in >> writes >> reads >> opens >> fired >> operations;
  return operations - fired;
}

using samples::fewGroups;
using samples::fullBatches;

void makeStore(const storegen::GenOptions& o, const std::string& home, bool withHistory = true) {
  std::string error;
  ASSERT_TRUE(storegen::generateStore(o, home, nullptr, &error)) << error;
  if (withHistory) {
    ASSERT_EQ(runTool("rehist", home).status, 0);
  }
}

// The first group's overview file moved into a subdirectory, as active may
// name one: its rename crosses directories.
void moveFirstGroupIntoSubdirectory(const std::string& home) {
  std::string active = readFile(home + "/active");
  const size_t nameEnd = active.find_first_of(" \t");
  const size_t fileStart = active.find_first_not_of(" \t", nameEnd);
  const size_t fileEnd = active.find_first_of(" \t\n", fileStart);
  const std::string file = active.substr(fileStart, fileEnd - fileStart);
  fs::create_directory(home + "/overview/sub");
  fs::rename(home + "/overview/" + file, home + "/overview/sub/" + file);
  active.replace(fileStart, file.size(), "sub/" + file);
  ASSERT_TRUE(testsupport::writeFile(home + "/active", active));
}

// The supersedes database a store of the reader has, empty: convert opens it
// and leaves it as it is.
void addSupersedes(const std::string& home) {
  ASSERT_TRUE(testsupport::writeFile(home + "/supersed.dir", testsupport::bytes({0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00})));
  ASSERT_TRUE(testsupport::writeFile(home + "/supersed.pag", std::string(2048, '\0')));
}

// A history of all but the last day file, so that the rebuilt one differs.
void makeHistoryStale(const std::string& home) {
  ScratchDir other;
  const std::string copy = other / "store";
  copyStore(home, copy);
  std::vector<std::string> days;
  for (const auto& e : fs::directory_iterator(copy + "/news")) days.push_back(e.path().string());
  std::sort(days.begin(), days.end());
  fs::remove(days.back());
  ASSERT_EQ(runTool("rehist", copy).status, 0);
  for (const char* f : {"history.dir", "history.pag"})
    fs::copy_file(copy + "/" + f, home + "/" + f, fs::copy_options::overwrite_existing);
}

struct Job {
  std::optional<uint64_t> point;  // none: at the end
  PowerLoss state;
  uint64_t seed;
  uint64_t omitted = 0;  // the change omitted instead, from 1
};

std::string planOf(const Job& j) {
  if (j.omitted != 0) return "syncs:skip,omit:" + std::to_string(j.omitted);
  return "syncs:skip,point:" + (j.point ? std::to_string(*j.point) : std::string("end")) + ",state:" +
         platform::powerLossName(j.state) + ",seed:" + std::to_string(j.seed);
}

// One run swept: the store it starts from, what it must end as, and what
// every state between must be.
class Sweep {
 public:
  // `tool` runs over `start` under the fault plan `faults` ("-" for none);
  // `original` is the store before any run of it (its files are the "old"
  // ones), `reference` what one uninterrupted run leaves.
  Sweep(std::string tool, std::string start, Snapshot original, Snapshot reference, std::string faults = "-")
      : tool_(std::move(tool)),
        start_(std::move(start)),
        original_(std::move(original)),
        reference_(std::move(reference)),
        faults_(std::move(faults)) {}

  // Every point (or every `stride`-th in each state, the states staggered)
  // in each kind of state (two mixes), and the end; then every change of the
  // run omitted once.
  void run(uint64_t stride) {
    if (const char* all = std::getenv("TAVO_POWER_LOSS_SWEEP"); all != nullptr && std::string(all) == "full")
      stride = 1;
    ScratchDir dir;
    const std::string home = dir / "store";
    copyStore(start_, home);
    RunResult r = testsupport::run(testsupport::faultRunnerProgram(), {faults_, dir / "counts", tool_}, env(home), {"TMP"});
    ASSERT_EQ(r.status, 0) << r.err;
    const uint64_t calls = callsSeenBelowTheFaults(dir / "counts");
    ASSERT_GT(calls, 20u);

    const PowerLoss states[] = {PowerLoss::LOST, PowerLoss::NAMES_KEPT, PowerLoss::DATA_KEPT, PowerLoss::MIXED,
                                PowerLoss::MIXED};
    std::vector<Job> jobs;
    for (uint64_t n = 0; n < calls; ++n)
      for (size_t k = 0; k < std::size(states); ++k)
        if (n % stride == k % stride) jobs.push_back({n, states[k], n * 2 + k});
    for (size_t k = 0; k < std::size(states); ++k) jobs.push_back({std::nullopt, states[k], k});
    // Then the omissions, until the first that finds no such change.
    const size_t points = jobs.size();
    auto jobAt = [&](size_t i) { return i < points ? jobs[i] : Job{std::nullopt, PowerLoss::LOST, 0, i - points + 1}; };

    constexpr size_t MOST_CHANGES = 100000;
    std::vector<std::string> problems(points + MOST_CHANGES);
    std::atomic<size_t> next{0};
    std::atomic<size_t> end{points + MOST_CHANGES};
    auto worker = [&] {
      ScratchDir work;
      for (size_t i; (i = next++) < end;) {
        if (std::optional<std::string> problem = judge(jobAt(i), work)) {
          problems[i] = std::move(*problem);
        } else {
          for (size_t e = end; i < e && !end.compare_exchange_weak(e, i);) {
          }
        }
      }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < std::clamp(std::thread::hardware_concurrency(), 1u, 4u); ++i) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();
    ASSERT_GT(end.load(), points + 1) << "no change omitted";
    ASSERT_LT(end.load(), points + MOST_CHANGES) << "no end to the changes";
    size_t reported = 0;
    for (size_t i = 0; i < end; ++i)
      if (!problems[i].empty() && reported++ < 10) ADD_FAILURE() << planOf(jobAt(i)) << ": " << problems[i];
    std::printf("%zu states laid out (%zu at points, %zu changes omitted), %zu distinct\n", end.load(), points,
                end.load() - points, verdicts_.size());
  }

 private:
  // What is wrong with the job's state, or with the runs after it; empty
  // when nothing is; none when the change to omit was never made.
  std::optional<std::string> judge(const Job& job, const ScratchDir& work) {
    const std::string home = work / "store";
    copyStore(start_, home);
    const std::map<std::string, std::string> set = {{"TAVO", home}, {"TAVO_POWER_LOSS", planOf(job)}};
    RunResult r = testsupport::run(testsupport::faultRunnerProgram(), {faults_, work / "counts", tool_}, set, {"TMP"});
    if (job.omitted != 0 && r.status == 0) return std::nullopt;
    const int expected = job.point || job.omitted != 0 ? PowerLossPlatform::POWER_LOSS_STATUS : 0;
    if (r.status != expected) return "status " + std::to_string(r.status) + ": " + r.err;
    const Snapshot now = snapshot(home);
    // After a run that ended, the power takes nothing.
    if (!job.point && job.omitted == 0 && now != reference_) return "after the run's end:" + differences(now, reference_);
    if (std::string p = tool_ == "convert" ? convertState(now) : rehistState(now); !p.empty()) return p;
    const uint64_t key = fingerprint(now);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = verdicts_.find(key);
      if (it != verdicts_.end()) return it->second;
    }
    std::string verdict = runsAfter(home, now);
    std::lock_guard<std::mutex> lock(mutex_);
    verdicts_.emplace(key, verdict);
    return verdict;
  }

  // What the runs after the power loss make of the state.
  std::string runsAfter(const std::string& home, const Snapshot& now) {
    const std::string* dir = find(now, "history.dir");
    if (tool_ == "rehist" && dir != nullptr && *dir == MARK) {
      RunResult c = runTool("convert", home);
      if (c.status != 255 || c.err != "history file is corrupt.\n")
        return "convert over the mark: status " + std::to_string(c.status) + ": " + c.err;
      if (snapshot(home) != now) return "convert over the mark changed:" + differences(snapshot(home), now);
      RunResult d = testsupport::run(testsupport::DBMDUMP.program(), {"--check", home + "/history"});
      if (d.status != 1 || d.err.find("rebuild in progress or interrupted") == std::string::npos)
        return "dbmdump --check over the mark: status " + std::to_string(d.status) + ": " + d.err;
    }
    RunResult r = runTool(tool_, home);
    if (r.status != 0) return "the run after it: status " + std::to_string(r.status) + ": " + r.err;
    const Snapshot after = snapshot(home);
    if (after != reference_) return "the run after it:" + differences(after, reference_);
    return std::string();
  }

  // Every overview file old or new; config or global, not both; the
  // history untouched; supersed absent, marked or complete.
  std::string convertState(const Snapshot& now) const {
    std::string p;
    for (const auto& [name, bytes] : original_) {
      const std::string* got = find(now, name);
      const std::string* converted = find(reference_, name);
      if (name.rfind("overview/", 0) == 0) {
        if (got == nullptr) p += " missing:" + name;
        else if (*got != bytes && (converted == nullptr || *got != *converted))
          p += " neither old nor new (" + std::to_string(got->size()) + " bytes):" + name;
      } else if (name != "config" && (got == nullptr || *got != bytes)) {
        p += " changed:" + name;
      }
    }
    if (original_.count("config")) {
      const std::string* config = find(now, "config");
      const std::string* global = find(now, "global");
      if ((config == nullptr) == (global == nullptr)) p += " config and global both or neither";
      else if (*(config ? config : global) != original_.at("config")) p += " config's bytes changed";
    }
    if (!original_.count("supersed.dir")) {
      const std::string* dir = find(now, "supersed.dir");
      if (dir != nullptr && *dir != MARK &&
          !(*dir == reference_.at("supersed.dir") && find(now, "supersed.pag") != nullptr &&
            now.at("supersed.pag") == reference_.at("supersed.pag")))
        p += " supersed neither absent, marked nor complete";
    }
    return p;
  }

  // The history old, new or marked; nothing else changed.
  std::string rehistState(const Snapshot& now) const {
    std::string p;
    const std::string* dir = find(now, "history.dir");
    const std::string* pag = find(now, "history.pag");
    auto pair = [&](const Snapshot& s) {
      const std::string* d = find(s, "history.dir");
      const std::string* g = find(s, "history.pag");
      return d != nullptr && dir != nullptr && *d == *dir && g != nullptr && pag != nullptr && *g == *pag;
    };
    const bool noneBefore = !original_.count("history.dir");
    if (!(pair(original_) || pair(reference_) || (dir != nullptr && *dir == MARK) || (noneBefore && dir == nullptr)))
      p += " history neither old, new nor marked";
    for (const auto& [name, bytes] : original_) {
      if (name == "history.dir" || name == "history.pag") continue;
      const std::string* got = find(now, name);
      if (got == nullptr || *got != bytes) p += " changed:" + name;
    }
    for (const auto& [name, bytes] : now)
      if (!original_.count(name) && name != "history.dir" && name != "history.pag" && name != "history.dtm")
        p += " extra:" + name;
    return p;
  }

  std::string tool_, start_;
  Snapshot original_, reference_;
  std::string faults_;
  std::mutex mutex_;
  std::map<uint64_t, std::string> verdicts_;
};

// A store made once, and what one run of the tool leaves of it.
struct Prepared {
  std::string home;
  Snapshot original, reference;
};

Prepared prepare(const ScratchDir& dir, const storegen::GenOptions& o, const std::string& tool,
                 void (*change)(const std::string&) = nullptr, bool withHistory = true) {
  Prepared p;
  p.home = dir / "original";
  makeStore(o, p.home, withHistory);
  if (change != nullptr) change(p.home);
  p.original = snapshot(p.home);
  copyStore(p.home, dir / "reference");
  RunResult r = runTool(tool, dir / "reference");
  EXPECT_EQ(r.status, 0) << r.err;
  p.reference = snapshot(dir / "reference");
  return p;
}

TEST(PowerLossConvert, AtEveryCallOnAFewGroups) {
  ScratchDir dir;
  Prepared p = prepare(dir, fewGroups(), "convert");
  Sweep sweep("convert", p.home, p.original, p.reference);
  sweep.run(1);
}

// No database is written: nothing but the journal's own syncs covers the
// rename of config.
TEST(PowerLossConvert, AtEveryCallOnAStoreWithBothDatabases) {
  ScratchDir dir;
  Prepared p = prepare(dir, fewGroups(), "convert", addSupersedes);
  Sweep sweep("convert", p.home, p.original, p.reference);
  sweep.run(1);
}

TEST(PowerLossConvert, AtEveryCallWithFullBatches) {
  ScratchDir dir;
  Prepared p = prepare(dir, fullBatches(), "convert");
  Sweep sweep("convert", p.home, p.original, p.reference);
  sweep.run(SAMPLE_STRIDE);
}

TEST(PowerLossConvert, AtEveryCallWithAGroupFileInASubdirectory) {
  ScratchDir dir;
  Prepared p = prepare(dir, fewGroups(), "convert", moveFirstGroupIntoSubdirectory);
  Sweep sweep("convert", p.home, p.original, p.reference);
  sweep.run(1);
}

// The first group's new file is synced by its name: the handle that would
// have waited for its sync could not be opened.
TEST(PowerLossConvert, AtEveryCallWhenANewFileIsSyncedByName) {
  ScratchDir dir;
  Prepared p = prepare(dir, fewGroups(), "convert");
  Sweep sweep("convert", p.home, p.original, p.reference, "path:convert.tmp,open:2");
  sweep.run(1);
}

// A run killed inside a batch, with a pending line unanswered and its
// temporary left, then the run that resumes it.
TEST(PowerLossConvert, AtEveryCallOfARunThatResumes) {
  ScratchDir dir;
  Prepared p = prepare(dir, fullBatches(), "convert");
  const std::string killed = dir / "killed";
  bool found = false;
  for (uint64_t n = 300; n < 900 && !found; n += 7) {
    copyStore(p.home, killed);
    RunResult r = testsupport::run(testsupport::faultRunnerProgram(), {"crash:" + std::to_string(n), dir / "counts", "convert"},
                           env(killed), {"TMP"});
    ASSERT_NE(r.status, 0) << "the run ended before call " << n;
    const std::string journal = readFile(killed + "/convert.jnl");
    const size_t last = journal.rfind("\npending ");
    found = last != std::string::npos && journal.find("\ndone ", last) == std::string::npos &&
            testsupport::exists(killed + "/overview/convert.t01");
  }
  ASSERT_TRUE(found) << "no kill left a batch half done";
  Sweep sweep("convert", killed, p.original, p.reference);
  sweep.run(SAMPLE_STRIDE);
}

// A batch's lines torn by a power loss: a pending line, then zeros where the
// rest of its sector did not arrive, then the next sector's lines. The
// journal ends at the zeros; the file the line names is settled from itself.
TEST(PowerLossJournal, ZerosInPlaceOfTheLastLinesEndIt) {
  ScratchDir dir;
  Prepared p = prepare(dir, fewGroups(), "convert");
  const std::string journal = p.reference.at("convert.jnl");
  const size_t second = journal.find("\npending ", journal.find("\npending ") + 1);
  ASSERT_NE(second, std::string::npos);
  // What a torn append leaves: zeros, then the rest of that append (here
  // the end of its pending line), and nothing a later write added.
  const size_t lineEnd = journal.find('\n', second + 52);
  ASSERT_NE(lineEnd, std::string::npos);
  const std::string torn =
      journal.substr(0, second + 12) + std::string(40, '\0') + journal.substr(second + 52, lineEnd + 1 - (second + 52));
  ASSERT_TRUE(testsupport::writeFile(p.home + "/convert.jnl", torn));
  // The first group, answered before the tear, is in place.
  const size_t name = journal.find("pending ") + 8;
  const std::string first = "overview/" + journal.substr(name, journal.find(' ', name) - name);
  ASSERT_TRUE(testsupport::writeFile(p.home + "/" + first, p.reference.at(first)));
  RunResult r = runTool("convert", p.home);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
  const Snapshot now = snapshot(p.home);
  EXPECT_TRUE(now == p.reference) << differences(now, p.reference);
}

// Zeros in the middle of a finished journal are not what a power loss
// leaves (the last journal is renamed in whole): dropping what follows them
// would convert the files named there a second time.
TEST(PowerLossJournal, ZerosInTheMiddleOfACompleteJournalAreDamage) {
  ScratchDir dir;
  Prepared p = prepare(dir, fewGroups(), "convert");
  const std::string journal = p.reference.at("convert.jnl");
  const size_t second = journal.find("\npending ", journal.find("\npending ") + 1);
  ASSERT_NE(second, std::string::npos);
  std::string damaged = journal;
  damaged.replace(second + 12, 40, std::string(40, '\0'));
  // The store as that run left it: converted, with a damaged journal.
  for (const auto& [name, bytes] : p.reference) {
    if (name == "convert.jnl") continue;
    ASSERT_TRUE(testsupport::writeFile(p.home + "/" + name, bytes)) << name;
  }
  ASSERT_TRUE(testsupport::writeFile(p.home + "/convert.jnl", damaged));
  const Snapshot before = snapshot(p.home);
  RunResult r = runTool("convert", p.home);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, p.home + "/convert.jnl: damaged journal; nothing converted\n");
  EXPECT_TRUE(snapshot(p.home) == before) << differences(snapshot(p.home), before);
}

TEST(PowerLossRehist, AtEveryCallOverAnOldHistory) {
  ScratchDir dir;
  Prepared p = prepare(dir, fewGroups(), "rehist", makeHistoryStale);
  ASSERT_NE(p.original.at("history.pag"), p.reference.at("history.pag"));
  Sweep sweep("rehist", p.home, p.original, p.reference);
  sweep.run(1);
}

TEST(PowerLossRehist, AtEveryCallWithoutAHistory) {
  ScratchDir dir;
  Prepared p = prepare(dir, fewGroups(), "rehist", nullptr, false);
  Sweep sweep("rehist", p.home, p.original, p.reference);
  sweep.run(1);
}

}  // namespace
