// The programs' descriptors, run as children: started with a standard
// descriptor closed, as cron or a daemon may start them, and with a low
// limit on open descriptors.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "test_support/child.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "tools/storegen/storegen.h"

namespace {

namespace fs = std::filesystem;
using testsupport::contents;
using testsupport::CONVERT;
using testsupport::DBMDUMP;
using testsupport::EXPORT;
using testsupport::REHIST;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::Tool;

// A store of the earlier release whose runs write on both output streams:
// rehist skips the articles with bad Message-IDs and reports the stray
// entries of the spool, convert misses a few articles.
storegen::GenOptions chattyStore() {
  storegen::GenOptions o;
  o.seed = 5;
  o.articles = 300;
  o.groups = 4;
  o.days = 3;
  o.missingFraction = 0.05;
  o.cutDayFile = storegen::CutMode::IN_PREFIX;
  o.strayNewsEntries = true;
  o.badMessageIds = true;
  o.oddOverviews = true;
  return o;
}

// The names of the files that differ between two stores, or are in one only.
std::vector<std::string> differingFiles(const std::string& a, const std::string& b) {
  const std::map<std::string, std::string> inA = contents(a), inB = contents(b);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : inA) {
    auto other = inB.find(name);
    if (other == inB.end() || other->second != bytes) names.push_back(name);
  }
  for (const auto& [name, bytes] : inB)
    if (!inA.count(name)) names.push_back(name);
  return names;
}

void generate(const storegen::GenOptions& options, const std::string& home) {
  std::string error;
  ASSERT_TRUE(storegen::generateStore(options, home, nullptr, &error)) << error;
}

void copyStore(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive);
}

// What a run is given and what it works on: a tool on the store's history
// for dbmdump, on the store itself for the other two.
struct Run {
  Tool tool;
  // The store as it stands before the run: rehist first for convert and
  // dbmdump.
  bool rehistFirst;
  std::vector<std::string> args(const std::string& home) const {
    if (tool.name == DBMDUMP.name) return {"--history", home + "/history"};
    return {};
  }
};

// tavo-export writes the store's articles to standard output and names the
// lost ones on standard error.
const Run RUNS[] = {{REHIST, false}, {CONVERT, true}, {DBMDUMP, true}, {EXPORT, true}};

struct ClosedCase {
  Run run;
  int fd;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.run.tool.name << " with fd " << c.fd << " closed"; }

std::string caseName(const testing::TestParamInfo<ClosedCase>& info) {
  std::string name = std::string(info.param.run.tool.name) + "_fd" + std::to_string(info.param.fd);
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

std::vector<ClosedCase> closedCases() {
  std::vector<ClosedCase> cases;
  for (const Run& run : RUNS)
    for (int fd = 0; fd <= 2; ++fd) cases.push_back({run, fd});
  return cases;
}

class ClosedStandardDescriptor : public testing::TestWithParam<ClosedCase> {};

// A closed standard descriptor is /dev/null for the run: the store ends as
// a run with all three open leaves it, byte for byte, and what goes to the
// streams still open is the same. Without that, the first file opened takes
// the number: convert's progress lines land in history.pag, rehist's
// messages in a file of the store, dbmdump's listing in history.dir.
TEST_P(ClosedStandardDescriptor, RunsAsWithAllThreeOpen) {
  const ClosedCase& c = GetParam();
  ScratchDir dir;
  const std::string reference = dir / "reference";
  const std::string closed = dir / "closed";
  generate(chattyStore(), reference);
  const testsupport::Environment env{{"TAVO", reference}};
  if (c.run.rehistFirst) {
    ASSERT_EQ(testsupport::run(REHIST.program(), {}, env, {"TMP"}).status, 0);
  }
  copyStore(reference, closed);

  const RunResult want = testsupport::run(c.run.tool.program(), c.run.args(reference), env, {"TMP"});
  // The export skips the articles the history lacks.
  const int status = c.run.tool.name == EXPORT.name ? 1 : 0;
  ASSERT_EQ(want.status, status) << want.err;
  const RunResult got = testsupport::runWithClosed({c.fd}, c.run.tool.program(), c.run.args(closed),
                                                   {{"TAVO", closed}}, {"TMP"});
  EXPECT_EQ(got.status, status) << got.err;
  EXPECT_EQ(differingFiles(closed, reference), std::vector<std::string>{});
  auto relative = [](std::string text, const std::string& home) {
    for (size_t at; (at = text.find(home)) != std::string::npos;) text.replace(at, home.size(), "$TAVO");
    return text;
  };
  EXPECT_EQ(relative(got.out, closed), c.fd == 1 ? "" : relative(want.out, reference));
  EXPECT_EQ(relative(got.err, closed), c.fd == 2 ? "" : relative(want.err, reference));
  if (c.fd == 0) {
    EXPECT_NE(want.out + want.err, "") << "the run should write on its streams";
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, ClosedStandardDescriptor, testing::ValuesIn(closedCases()), caseName);

// All three closed at once: /dev/null on each, and the two tools still do
// their work.
TEST(ClosedStandardDescriptors, AllThreeClosedRunAsWithThemOpen) {
  ScratchDir dir;
  const std::string reference = dir / "reference";
  const std::string closed = dir / "closed";
  generate(chattyStore(), reference);
  copyStore(reference, closed);
  for (const Tool& tool : {REHIST, CONVERT}) {
    SCOPED_TRACE(tool.name);
    ASSERT_EQ(testsupport::run(tool.program(), {}, {{"TAVO", reference}}, {"TMP"}).status, 0);
    const RunResult got = testsupport::runWithClosed({0, 1, 2}, tool.program(), {}, {{"TAVO", closed}}, {"TMP"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(differingFiles(closed, reference), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------
// A limit on open descriptors below the number of day files.

// More day files than the limits below, each group's records spread over
// many of them.
storegen::GenOptions manyDays() {
  storegen::GenOptions o;
  o.seed = 7;
  o.articles = 3000;
  o.groups = 30;
  o.days = 100;
  return o;
}

// convert run by a shell that first sets the limit with `ulimit FLAGS`.
RunResult convertLimited(const std::string& flags, const std::string& home) {
  return testsupport::run("/bin/sh", {"-c", "ulimit " + flags + " && exec \"$0\"", CONVERT.program()},
                          {{"TAVO", home}}, {"TMP"});
}

// A store indexed and not yet converted, and a copy of it converted by a run
// without a limit.
class ManyDayFiles : public testing::Test {
 protected:
  void SetUp() override {
    generate(manyDays(), original());
    ASSERT_EQ(testsupport::run(REHIST.program(), {}, {{"TAVO", original()}}, {"TMP"}).status, 0);
    ASSERT_GT(testsupport::namesIn(original() + "/news").size(), 64u);
    copyStore(original(), reference());
    converted_ = testsupport::run(CONVERT.program(), {}, {{"TAVO", reference()}}, {"TMP"});
    ASSERT_EQ(converted_.status, 0) << converted_.err;
  }
  std::string original() const { return dir_ / "original"; }
  std::string reference() const { return dir_ / "reference"; }
  // A fresh copy of the original.
  std::string copy(const std::string& name) const {
    const std::string home = dir_ / name;
    copyStore(original(), home);
    return home;
  }
  // What the run without a limit printed, its paths those of `home`.
  std::string as(const std::string& text, const std::string& home) const {
    std::string out = text;
    for (size_t at; (at = out.find(reference())) != std::string::npos;) out.replace(at, reference().size(), home);
    return out;
  }
  const RunResult& converted() const { return converted_; }

 private:
  ScratchDir dir_;
  RunResult converted_;
};

// One run converts the store, as one without a limit does: the soft limit
// is raised to the hard one, and under a hard limit the day files held
// open leave enough for the run's own files.
TEST_F(ManyDayFiles, OneRunUnderALowLimitConvertsTheStore) {
  const struct {
    const char* name;
    const char* flags;
  } cases[] = {{"soft", "-Sn 64"}, {"hard", "-n 64"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    const std::string home = copy(c.name);
    const RunResult r = convertLimited(c.flags, home);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, as(converted().err, home));
    EXPECT_EQ(r.out, converted().out);
    EXPECT_EQ(differingFiles(home, reference()), std::vector<std::string>{});
  }
}

// Under a limit too low even for the run's own files, the run stops with
// 255 and says what holds the descriptors; nothing is lost, and a run with
// room again ends as one run did.
TEST_F(ManyDayFiles, ALimitTooLowForTheRunsOwnFilesIsReportedWithWhatHoldsThem) {
  const std::string home = copy("low");
  const RunResult r = convertLimited("-n 14", home);
  EXPECT_EQ(r.status, 255);
  const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
  // Which of the run's files meets the limit depends on when the sync
  // threads close theirs.
  const std::regex message("^" + home + "/overview/[^:]+: Too many open files; 14 open \\(limit 14\\): "
                           "3 standard, .*[0-9]+ in " + home + "/overview(, .*)?\n$");
  EXPECT_TRUE(std::regex_match(last, message)) << last;
  EXPECT_NE(last.find("in " + home + "/news"), std::string::npos) << last;
  EXPECT_EQ(testsupport::namesIn(home + "/overview").size(), testsupport::namesIn(original() + "/overview").size());

  const RunResult again = testsupport::run(CONVERT.program(), {}, {{"TAVO", home}}, {"TMP"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(differingFiles(home, reference()), std::vector<std::string>{});
}

}  // namespace
