// tavo-browse as a program: its command line, what it refuses before the
// terminal is touched, and the browser in a real terminal under tmux, whose
// screens are compared as text at every step.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavo_tools_version.h"
#include "test_support/child.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "tools/storegen/storegen.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScratchDir;
using testsupport::snapshot;

const std::string BROWSE = TAVO_BROWSE;
const std::string TMUX = TAVO_TMUX;
const std::string SCREENS = TAVO_SCREENS;

// The store of the screens: storegen's, indexed by rehist, and converted
// unless asked for the earlier release.
std::string makeStore(const ScratchDir& dir, bool converted, storegen::Manifest* manifest = nullptr) {
  storegen::GenOptions o;
  o.seed = 3;
  o.articles = 200;
  o.groups = 5;
  o.days = 3;
  o.averageBodyBytes = 1200;
  const std::string home = dir / "store";
  std::string error;
  EXPECT_TRUE(storegen::generateStore(o, home, manifest, &error)) << error;
  EXPECT_EQ(testsupport::run(testsupport::REHIST.program(), {}, {{"TAVO", home}}).status, 0);
  if (converted) {
    EXPECT_EQ(testsupport::run(testsupport::CONVERT.program(), {}, {{"TAVO", home}}).status, 0);
  }
  return home;
}

TEST(BrowseCommandLine, VersionAndHelp) {
  const testsupport::RunResult version = testsupport::run(BROWSE, {"--version"}, {}, {"TAVO"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out.substr(0, version.out.find('\n')), "tavo-browse (tavo-tools) " TAVO_TOOLS_VERSION);
  const testsupport::RunResult help = testsupport::run(BROWSE, {"--help"}, {}, {"TAVO"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: tavo-browse [--help | --version]\n", 0), 0u) << help.out;
  for (const char* piece : {"\n  TAVO ", "\n  NO_COLOR ", "\n  0 ", "\n  2 ", "\n  255 ",
                            "Full documentation: man 1 tavo-browse\n"})
    EXPECT_NE(help.out.find(piece), std::string::npos) << piece;
  for (size_t start = 0, end; (end = help.out.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 79u) << help.out.substr(start, end - start);
}

// Each refusal comes before the terminal is touched: the messages are the
// only output, and the store is as it was.
TEST(BrowseCommandLine, WhatIsRefusedBeforeTheTerminalIsTouched) {
  ScratchDir dir;
  const std::string home = makeStore(dir, true);
  const auto before = snapshot(home);
  const std::string absent = dir / "absent";
  const std::string notDir = dir / "file";
  ASSERT_TRUE(testsupport::writeFile(notDir, "x"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> set;
    int status;
    std::string err;
  } cases[] = {
      {"a stray argument", {"--colour"}, {{"TAVO", home}}, 2,
       "tavo-browse: unexpected argument '--colour'\nUsage: tavo-browse [--help | --version]\n"},
      {"no terminal", {}, {{"TAVO", home}}, 2, "tavo-browse: standard input and output must be a terminal\n"},
      {"TAVO not set", {}, {}, 255, "Must set environment variable TAVO\n"},
      {"TAVO names nothing", {}, {{"TAVO", absent}}, 255, "tavo-browse: " + absent + ": no such directory\n"},
      {"TAVO names a file", {}, {{"TAVO", notDir}}, 255, "tavo-browse: " + notDir + ": not a directory\n"},
  };
  for (const Case& c : cases) {
    const testsupport::RunResult r = testsupport::run(BROWSE, c.args, c.set, {"TAVO"});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
  EXPECT_FALSE(fs::exists(absent));
  EXPECT_EQ(snapshot(home), before);

  // A group list that exists and cannot be read is not the store's: no
  // default group is browsed in its place.
  fs::rename(home + "/active", home + "/active.away");
  fs::create_directory(home + "/active");
  const testsupport::RunResult r = testsupport::run(BROWSE, {}, {{"TAVO", home}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "tavo-browse: " + home + "/active: Is a directory\n");
}

// A closed standard descriptor is /dev/null, which is no terminal: the
// refusal as ever, and no file of the store takes the number.
TEST(BrowseCommandLine, AClosedStandardDescriptorIsNoTerminal) {
  ScratchDir dir;
  const std::string home = makeStore(dir, true);
  const auto before = snapshot(home);
  for (int fd = 0; fd <= 2; ++fd) {
    const testsupport::RunResult r = testsupport::runWithClosed({fd}, BROWSE, {}, {{"TAVO", home}});
    EXPECT_EQ(r.status, 2) << fd;
    EXPECT_EQ(r.out, "") << fd;
    EXPECT_EQ(r.err, fd == 2 ? "" : "tavo-browse: standard input and output must be a terminal\n") << fd;
  }
  EXPECT_EQ(snapshot(home), before);
}

// A tmux server of its own, with one window running a script.
class Tmux {
 public:
  Tmux(const ScratchDir& dir, int columns, int rows, const std::string& script) : socket_(dir / "tmux.sock") {
    const std::string file = dir / "pane.sh";
    EXPECT_TRUE(testsupport::writeFile(file, script));
    const testsupport::RunResult r = tmux({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(columns), "-y",
                                   std::to_string(rows), "sh " + file});
    started_ = r.status == 0;
    EXPECT_TRUE(started_) << r.err;
  }
  ~Tmux() { tmux({"kill-server"}); }

  testsupport::RunResult tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-S", socket_});
    return testsupport::run(TMUX, args, {}, {"TMUX"});
  }
  void keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  void literally(const std::string& text) const { tmux({"send-keys", "-l", text}); }
  void resize(int columns, int rows) const {
    tmux({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)});
  }
  std::string capture() const {
    std::string out = tmux({"capture-pane", "-p"}).out;
    // The lines below the last written one.
    while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0) out.pop_back();
    return out;
  }
  std::string display(const std::string& format) const {
    std::string out = tmux({"display-message", "-p", format}).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Waits until the pane shows `expected`; what it shows in the end.
  std::string waitFor(const std::string& expected) const {
    std::string shown;
    for (int i = 0; i < 250; ++i) {
      shown = capture();
      if (shown == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return shown;
  }
  bool started() const { return started_; }

 private:
  std::string socket_;
  bool started_ = false;
};

std::string screen(const std::string& name) {
  std::string text = testsupport::readFile(SCREENS + "/" + name + ".txt");
  while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0) text.pop_back();
  return text;
}

// The pane's script: a line, then, once a line is typed, the browser (its
// process id in `pidFile`), then its status.
std::string paneScript(const std::string& home, const std::string& pidFile, const std::string& extra = "") {
  return "printf 'before the browser\\n'\n"
         "read go\n"
         "sh -c 'echo $$ > \"$0\"; exec env -i PATH=/usr/bin:/bin TERM=tmux-256color LANG=C.UTF-8 \"$@\"' '" +
         pidFile + "' TAVO='" + home + "' " + extra + " '" + BROWSE + "'\n"
         "echo \"status $?\"\n"
         "exec sleep 600\n";
}

// The terminal's modes that a program may change and must give back.
const char* const MODES = "#{alternate_on} #{cursor_flag} #{keypad_cursor_flag} #{keypad_flag} #{insert_flag} "
                          "#{wrap_flag} #{origin_flag} #{mouse_any_flag}";

class BrowseInTmux : public testing::Test {
 protected:
  void SetUp() override {
    if (TMUX.empty()) GTEST_SKIP() << "tmux is not installed";
  }
  // Checks a step: the keys, then the screen named.
  void step(const Tmux& t, const std::vector<std::string>& keys, const std::string& name) {
    if (!keys.empty()) t.keys(keys);
    const std::string expected = screen(name);
    EXPECT_EQ(t.waitFor(expected), expected) << "screen " << name;
  }
  std::string pidFile() const { return dir_ / "browse.pid"; }
  // The terminal's modes before the browser, which then starts.
  void start(const Tmux& t) {
    ASSERT_TRUE(t.started());
    ASSERT_EQ(t.waitFor("before the browser\n"), "before the browser\n");
    modesBefore_ = t.display(MODES);
    t.keys({"Enter"});
  }
  // After the browser: the shell's screen and the modes as they were.
  void expectGivenBack(const Tmux& t, const std::string& screenName = "out") {
    step(t, {}, screenName);
    EXPECT_EQ(t.display(MODES), modesBefore_);
  }
  std::string modesBefore_;
  ScratchDir dir_;
};

// The way through the store at 80 x 25, and back out to the shell, with the
// terminal as it was.
TEST_F(BrowseInTmux, GroupsTypeAheadAnArticleScrollingAMissingArticleAndOut) {
  storegen::Manifest manifest;
  const std::string home = makeStore(dir_, true, &manifest);
  // The screens show article 2037 of the first group as one the history
  // does not hold.
  bool missing = false;
  for (const auto& r : manifest.groups.at(0).records) missing |= r.number == 2037 && r.article < 0;
  ASSERT_TRUE(missing);
  const auto before = snapshot(home);
  Tmux t(dir_, 80, 25, paneScript(home, pidFile()));
  start(t);
  step(t, {}, "80x25-groups");
  // The first letters of a name: the group on the top row, the cursor
  // after the letters.
  step(t, {"r", "e", "c", ".", "h"}, "80x25-type-ahead");
  EXPECT_EQ(t.display("#{cursor_x},#{cursor_y}"), "7,1");
  step(t, {"Enter"}, "80x25-articles");
  step(t, {"Enter"}, "80x25-article");
  step(t, {"Down"}, "80x25-article-down");
  step(t, {"PgDn"}, "80x25-article-page-down");
  step(t, {"Escape"}, "80x25-articles");
  // The prefix stays typed; Home goes to the first group all the same.
  step(t, {"Escape"}, "80x25-type-ahead");
  step(t, {"Home"}, "80x25-groups");
  step(t, {"Enter"}, "80x25-articles-alt");
  step(t, {"2", "0", "3", "7", "Enter"}, "80x25-missing");
  step(t, {"Space"}, "80x25-missing-gone");
  step(t, {"Escape"}, "80x25-groups");
  t.keys({"Escape"});
  expectGivenBack(t);
  EXPECT_EQ(modesBefore_, "0 1 0 0 0 1 0 0");
  EXPECT_EQ(snapshot(home), before);
}

TEST_F(BrowseInTmux, AStoreOfTheEarlierReleaseHasNoDates) {
  const std::string home = makeStore(dir_, false);
  const auto before = snapshot(home);
  Tmux t(dir_, 80, 25, paneScript(home, pidFile()));
  start(t);
  step(t, {}, "80x25-groups");
  step(t, {"End", "Enter"}, "80x25-articles-earlier");
  t.keys({"Escape", "Escape"});
  expectGivenBack(t);
  EXPECT_EQ(snapshot(home), before);
}

TEST_F(BrowseInTmux, AtAnotherSize) {
  const std::string home = makeStore(dir_, true);
  Tmux t(dir_, 120, 36, paneScript(home, pidFile()));
  start(t);
  step(t, {}, "120x36-groups");
  step(t, {"Down", "Enter"}, "120x36-articles");
  step(t, {"Enter"}, "120x36-article");
  t.keys({"Escape", "Escape", "Escape"});
  expectGivenBack(t);
}

TEST_F(BrowseInTmux, AfterAResize) {
  const std::string home = makeStore(dir_, true);
  Tmux t(dir_, 80, 25, paneScript(home, pidFile()));
  start(t);
  step(t, {}, "80x25-groups");
  step(t, {"Down", "Down", "Enter", "Down", "Down"}, "80x25-resize-before");
  t.resize(100, 30);
  step(t, {}, "100x30-resized");
  t.resize(70, 20);
  step(t, {}, "70x20-too-small");
  // Keys are not taken while the terminal is too small.
  t.keys({"Escape"});
  t.resize(80, 25);
  step(t, {}, "80x25-resize-before");
  t.keys({"Escape", "Escape"});
  expectGivenBack(t);
}

TEST_F(BrowseInTmux, MonochromeWhereColourIsNotWanted) {
  const std::string home = makeStore(dir_, true);
  Tmux t(dir_, 80, 25, paneScript(home, pidFile(), "NO_COLOR=1"));
  start(t);
  step(t, {}, "80x25-groups");
  // The current row in reverse video, the rest plain: no colour at all.
  const std::string styled = t.tmux({"capture-pane", "-p", "-e", "-S", "0", "-E", "2"}).out;
  EXPECT_NE(styled.find("\033[7m alt.usenet.offline-reader"), std::string::npos) << styled;
  EXPECT_FALSE(std::regex_search(styled, std::regex("\033\\[[34][0-7]m"))) << styled;
  t.keys({"Escape"});
  expectGivenBack(t);
}

// The palette's colours as the terminal shows them: the list's frame cyan
// on blue, its title light grey on blue, the current row black on green,
// the other rows green on black.
TEST_F(BrowseInTmux, ColoursAsThePaletteSays) {
  const std::string home = makeStore(dir_, true);
  Tmux t(dir_, 80, 25, paneScript(home, pidFile()));
  start(t);
  step(t, {}, "80x25-groups");
  const std::string styled = t.tmux({"capture-pane", "-p", "-e", "-S", "0", "-E", "2"}).out;
  EXPECT_NE(styled.find("\033[36m\033[44m\u250C\033[37m Newsgroups \033[36m\u2500"), std::string::npos) << styled;
  EXPECT_NE(styled.find("\033[30m\033[42m alt.usenet.offline-reader"), std::string::npos) << styled;
  EXPECT_NE(styled.find("\033[32m\033[40m comp.text.tex"), std::string::npos) << styled;
  t.keys({"Escape"});
  expectGivenBack(t);
}

// Killed by a signal, the browser still gives the terminal back, and ends
// by that signal. SIGBUS meets the store's guard of its mapped files first,
// which passes on a signal outside them.
TEST_F(BrowseInTmux, ASignalGivesTheTerminalBack) {
  const std::string home = makeStore(dir_, true);
  const struct {
    int signal;
    const char* screen;
  } cases[] = {
      {SIGTERM, "terminated"},
      {SIGBUS, "bus-error"},
#ifdef __linux__
      {SIGPWR, "power-failure"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    // A tmux server of its own each time: the last one's socket may linger.
    const ScratchDir pane;
    const std::string pids = pane / "browse.pid";
    Tmux t(pane, 80, 25, paneScript(home, pids));
    start(t);
    step(t, {}, "80x25-groups");
    step(t, {"Enter"}, "80x25-articles-alt");
    const pid_t pid = static_cast<pid_t>(std::stol(testsupport::readFile(pids)));
    ASSERT_EQ(kill(pid, c.signal), 0);
    expectGivenBack(t, c.screen);
  }
}

}  // namespace
