// The programs' descriptors, run as children: started with a standard
// descriptor closed, as cron or a daemon may start them, and with a low
// limit on open descriptors.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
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
    return tool.name == DBMDUMP.name ? std::vector<std::string>{"--history", home + "/history"}
                                     : std::vector<std::string>{};
  }
};

const Run RUNS[] = {{REHIST, false}, {CONVERT, true}, {DBMDUMP, true}};

struct ClosedCase {
  Run run;
  int fd;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.run.tool.name << " with fd " << c.fd << " closed"; }

std::string caseName(const testing::TestParamInfo<ClosedCase>& info) {
  return std::string(info.param.run.tool.name) + "_fd" + std::to_string(info.param.fd);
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
  ASSERT_EQ(want.status, 0) << want.err;
  const RunResult got = testsupport::runWithClosed({c.fd}, c.run.tool.program(), c.run.args(closed),
                                                   {{"TAVO", closed}}, {"TMP"});
  EXPECT_EQ(got.status, 0) << got.err;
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

}  // namespace
