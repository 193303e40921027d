// The command line of the three programs, run as children: --help and
// --version under the installed names, printing and touching nothing else,
// and stray arguments refused before the store is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tavo_tools_version.h"
#include "test_support/child.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "tools/storegen/storegen.h"

namespace {

namespace fs = std::filesystem;
using testsupport::DBMDUMP;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::snapshot;
using testsupport::Tool;

std::string versionText(const std::string& name) {
  return name +
         " (" TAVO_TOOLS_PACKAGE ") " TAVO_TOOLS_VERSION "\n"
         "Copyright (C) 2026 The tavo-tools authors.\n"
         "License MIT <https://opensource.org/licenses/MIT>.\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

void generateStore(const std::string& home) {
  storegen::GenOptions o;
  o.seed = 13;
  o.articles = 120;
  o.groups = 3;
  o.days = 3;
  std::string error;
  ASSERT_TRUE(storegen::generateStore(o, home, nullptr, &error)) << error;
}

// Runs the tool with the one flag twice: with TAVO unset, and on a store,
// which must stay as it was. Both runs print the same; the first is returned.
RunResult runOutsideAndInAStore(const Tool& tool, const std::string& flag) {
  const RunResult outside = testsupport::run(tool.program(), {flag}, {}, {"TAVO"});
  ScratchDir dir;
  const std::string home = dir / "store";
  generateStore(home);
  const auto before = snapshot(home);
  const RunResult inStore = testsupport::run(tool.program(), {flag}, {{"TAVO", home}}, {"TMP"});
  EXPECT_EQ(inStore.status, outside.status) << flag;
  EXPECT_EQ(inStore.out, outside.out) << flag;
  EXPECT_EQ(inStore.err, outside.err) << flag;
  EXPECT_EQ(snapshot(home), before) << flag;
  return outside;
}

// Runs through the shell so that standard output can be a full device.
RunResult runToDevFull(const std::string& program, const std::string& arg) {
  return testsupport::run("/bin/sh", {"-c", "exec \"$0\" \"$1\" > /dev/full", program, arg});
}

class StoreToolCli : public testing::TestWithParam<Tool> {};

TEST_P(StoreToolCli, VersionNamesTheInstalledProgramAndTheLicense) {
  const RunResult r = runOutsideAndInAStore(GetParam(), "--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, versionText(GetParam().installed));
  EXPECT_EQ(r.err, "");
}

TEST_P(StoreToolCli, HelpSaysWhatTheProgramNeedsAndWhereTheManualIs) {
  const std::string name = GetParam().installed;
  const RunResult r = runOutsideAndInAStore(GetParam(), "--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Usage: " + name + " [--help | --version]\n", 0), 0u) << r.out;
  for (const std::string& piece : std::vector<std::string>{"\n  TAVO ", "\n  TMP ", "history.dir", "\n  0 ", "\n  2 ", "\n  255 ",
        "Full documentation: man 1 " + name + "\n"}) {
    EXPECT_NE(r.out.find(piece), std::string::npos) << piece << " missing in\n" << r.out;
  }
  for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 79u) << r.out.substr(start, end - start);
}

TEST_P(StoreToolCli, OutputThatCannotBeWrittenIsAFailure) {
  for (const char* flag : {"--help", "--version"}) {
    const RunResult r = runToDevFull(GetParam().program(), flag);
    EXPECT_EQ(r.status, 255) << flag;
    EXPECT_EQ(r.err, std::string(GetParam().installed) + ": cannot write the standard output\n") << flag;
  }
}

// Whatever the argument, the run stops with a usage line before the store
// is looked at: no directory created, no file read, renamed or changed.
TEST_P(StoreToolCli, StrayArgumentsAreUsageErrorsThatTouchNothing) {
  const std::string name = GetParam().installed;
  ScratchDir dir;
  const std::string home = dir / "store";
  generateStore(home);
  const auto before = snapshot(home);
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},          {"/path/to/store"}, {home},          {"--help", "extra"},
      {"x", "--version"}, {""},            {"--"},          {"-"},
      {"--HELP"},      {"--version=1"},    {"--help", "--help", "--verbose"}};
  for (const std::vector<std::string>& args : cases) {
    std::string stray;
    for (const std::string& a : args)
      if (a != "--help" && a != "--version") {
        stray = a;
        break;
      }
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const std::string expected =
        name + ": unexpected argument '" + stray + "'\nUsage: " + name + " [--help | --version]\n";
    const RunResult inStore = testsupport::run(GetParam().program(), args, {{"TAVO", home}}, {"TMP"});
    EXPECT_EQ(inStore.status, 2);
    EXPECT_EQ(inStore.out, "");
    EXPECT_EQ(inStore.err, expected);
    EXPECT_EQ(snapshot(home), before);

    const std::string absent = dir / "absent";
    const RunResult noStore = testsupport::run(GetParam().program(), args, {{"TAVO", absent}}, {"TMP"});
    EXPECT_EQ(noStore.status, 2);
    EXPECT_EQ(noStore.err, expected);
    EXPECT_FALSE(fs::exists(absent));

    // Before the environment too: no "Must set" message.
    const RunResult noTavo = testsupport::run(GetParam().program(), args, {}, {"TAVO", "TMP"});
    EXPECT_EQ(noTavo.status, 2);
    EXPECT_EQ(noTavo.err, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, StoreToolCli, testing::ValuesIn(testsupport::STORE_TOOLS), testsupport::ToolNamed());

TEST(DbmdumpCommandLine, HelpAndVersionWinOverEveryOtherArgument) {
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  for (const Case& c : {Case{{"--version"}, false}, Case{{"--help"}, true},
                        Case{{"--check", "--version", "no/such/base"}, false},
                        Case{{"--history", "--help"}, true}}) {
    SCOPED_TRACE(c.args.front());
    const RunResult r = testsupport::run(DBMDUMP.program(), c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (c.help) {
      EXPECT_EQ(r.out.rfind("Usage: tavo-dbmdump [--history] [--check] [--page-size N] BASE\n", 0), 0u)
          << r.out;
      EXPECT_NE(r.out.find("Full documentation: man 1 tavo-dbmdump\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\n  1  "), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, versionText("tavo-dbmdump"));
    }
  }
}

TEST(DbmdumpCommandLine, OutputThatCannotBeWrittenIsStatusTwo) {
  for (const char* flag : {"--help", "--version"}) {
    const RunResult r = runToDevFull(DBMDUMP.program(), flag);
    EXPECT_EQ(r.status, 2) << flag;
    EXPECT_EQ(r.err, "tavo-dbmdump: cannot write the standard output\n") << flag;
  }
}

TEST(DbmdumpCommandLine, AfterTheEndOfOptionsHelpIsABaseName) {
  const RunResult r = testsupport::run(DBMDUMP.program(), {"--", "--help"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavo-dbmdump: --help.dir: No such file or directory\n");
}

}  // namespace
