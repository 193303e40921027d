// tavo-export run as a child process on temporary stores. What it writes is
// read back by readers of its own: Python's mailbox module for mbox, a small
// reader here for news batches, and every message is compared with its
// article in the spool, byte for byte. Every run leaves the store as it was,
// to the modification times.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tavo_tools_version.h"
#include "tests/support.h"
#include "tools/storegen/storegen.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using e2e::le16;
using e2e::le32;
using e2e::readFile;
using e2e::RunResult;
using e2e::ScratchDir;
using e2e::writeFile;

const std::string FILE_HEADER = le32(0x12345678) + le32(0x9ABCDEF0);
constexpr uint32_t DAY = 9000;  // 1994-08-22
constexpr int EXIT_BROKEN_PIPE = 128 + SIGPIPE;

// ---- the store ---------------------------------------------------------------

std::string oldRecord(uint32_t number, const std::string& id) {
  return le32(number) + '\x01' + "subject " + std::to_string(number) + "\n" + "author\n" + id + "\n\n";
}

std::string newRecord(uint32_t number, const std::string& id) {
  return le32(number) + "subject " + std::to_string(number) + "\n" + "author\n" + le32(0) + id + "\n\n" + le32(0) +
         le16(0) + '\x01';
}

// Every file and directory under a path: bytes (files) and modification time.
std::map<std::string, std::pair<std::string, int64_t>> snapshot(const std::string& root) {
  std::map<std::string, std::pair<std::string, int64_t>> all;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    all[e.path().string()] = {S_ISREG(st.st_mode) ? readFile(e.path().string()) : std::string(), mtime};
  }
  return all;
}

class Store {
 public:
  Store() {
    fs::create_directories(home() + "/overview");
    fs::create_directories(home() + "/news");
    writeFile(home() + "/config", "config\n");
  }
  const std::string& home() const { return dir_.path(); }
  std::string news(uint32_t day) const { return home() + "/news/" + std::to_string(day); }
  std::string overview(const std::string& file) const { return home() + "/overview/" + file; }
  std::map<std::string, std::string> env() const { return {{"TAVO", home()}}; }

  void active(const std::string& text) const { writeFile(home() + "/active", text); }
  void dayFile(uint32_t day, const std::vector<std::string>& articles) const {
    std::string bytes;
    for (const std::string& a : articles) bytes += le32(static_cast<uint32_t>(a.size())) + a;
    writeFile(news(day), bytes);
  }
  // The group's overview file in the earlier layout, a record per id.
  void records(const std::string& file, const std::vector<std::string>& ids) const {
    std::string bytes = FILE_HEADER;
    for (size_t i = 0; i < ids.size(); ++i) bytes += oldRecord(static_cast<uint32_t>(i + 1), ids[i]);
    writeFile(overview(file), bytes);
  }
  void currentRecords(const std::string& file, const std::vector<std::string>& ids) const {
    std::string bytes = FILE_HEADER;
    for (size_t i = 0; i < ids.size(); ++i) bytes += newRecord(static_cast<uint32_t>(i + 1), ids[i]);
    writeFile(overview(file), bytes);
  }

  RunResult rehist() const { return e2e::run(e2e::rehistProgram(), {}, env(), {"TMP"}); }
  RunResult convert() const { return e2e::run(e2e::convertProgram(), {}, env(), {"TMP"}); }
  // An export that must leave the store exactly as it found it.
  RunResult exportRun(const std::vector<std::string>& args) const {
    const auto before = snapshot(home());
    RunResult r = e2e::run(e2e::exportProgram(), args, env(), {"TMP"});
    EXPECT_TRUE(snapshot(home()) == before) << "the export changed the store";
    return r;
  }

 private:
  ScratchDir dir_;
};

// ---- readers of the output -------------------------------------------------------

std::string findProgram(const char* name) {
  const char* path = std::getenv("PATH");
  for (std::string rest = path ? path : "/usr/bin:/bin"; !rest.empty();) {
    const size_t colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

struct Message {
  std::string from;   // the separator line after "From "
  std::string bytes;  // the quoting taken off
};

// The mbox as Python's mailbox module reads it; fails the test when it
// cannot be read.
std::vector<Message> readMbox(const std::string& path) {
  static const std::string python = findProgram("python3");
  if (python.empty()) {
    ADD_FAILURE() << "python3 is needed to read the mbox back";
    return {};
  }
  ScratchDir out("mbox");
  const RunResult r = e2e::run(python, {TAVO_MBOX_READER, path, out.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Message> messages;
  const int count = std::atoi(readFile(out / "count").c_str());
  for (int i = 0; i < count; ++i)
    messages.push_back({readFile(out / (std::to_string(i) + ".from")), readFile(out / std::to_string(i))});
  return messages;
}

// A news batch: "#! rnews N" lines, each followed by N bytes. Nullopt when
// the bytes are anything else.
std::optional<std::vector<std::string>> readBatch(const std::string& bytes) {
  std::vector<std::string> articles;
  const std::string head = "#! rnews ";
  for (size_t at = 0; at < bytes.size();) {
    if (bytes.compare(at, head.size(), head) != 0) return std::nullopt;
    size_t p = at + head.size();
    size_t n = 0;
    const size_t digits = p;
    while (p < bytes.size() && bytes[p] >= '0' && bytes[p] <= '9') n = n * 10 + static_cast<size_t>(bytes[p++] - '0');
    if (p == digits || p >= bytes.size() || bytes[p] != '\n' || bytes.size() - (p + 1) < n) return std::nullopt;
    articles.push_back(bytes.substr(p + 1, n));
    at = p + 1 + n;
  }
  return articles;
}

// The date of a separator line, by the C library.
std::string asctimeOf(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm);
  return text;
}

// The message an article becomes: a Newsgroups field first where it has
// none, ended by a line feed where it does not end in one.
std::string messageOf(const std::string& article, const std::string& group, bool addNewsgroups) {
  std::string m;
  if (addNewsgroups) {
    const size_t nl = article.find('\n');
    const bool crlf = nl != std::string::npos && nl > 0 && article[nl - 1] == '\r';
    m = "Newsgroups: " + group + (crlf ? "\r\n" : "\n");
  }
  m += article;
  if (!article.empty() && article.back() != '\n') m += '\n';
  return m;
}

// ---- a hand-made store -------------------------------------------------------------

struct Case {
  std::string id;
  std::string article;
  std::string sender;
  int64_t date;  // of the separator line
  bool addsNewsgroups;
};

const int64_t DAY_STAMP = int64_t{DAY} * 86400;

std::vector<Case> handMade() {
  return {
      {"plain@x",
       "From: Jo Bloggs <jo@example.org>\nNewsgroups: comp.test\nSubject: plain\n"
       "Date: Mon, 12 Dec 1994 10:00:00 +0100\nMessage-ID: <plain@x>\n\nHello.\n",
       "jo@example.org", 787222800, false},
      {"from-lines@x",
       "From: sam@example.net (Sam)\nSubject: quoting\nDate: 12 Dec 94 10:00:00 -0500\n"
       "Message-ID: <from-lines@x>\n\nFrom the start of a line,\n>From a quoted one,\n>>From a twice quoted one,\n"
       "but not From inside one.\nFrom\n",
       "sam@example.net", 787244400, true},
      {"no-end@x", "From: a@b\nMessage-ID: <no-end@x>\nDate: 1 Jan 1995\n\nthe last line has no end", "a@b", 788936400,
       true},
      {"crlf@x",
       "From: c@d\r\nMessage-ID: <crlf@x>\r\nDate: Tue, 3 Jan 1995 09:30:00 +0000\r\n\r\nFrom a line\r\nends\r\n",
       "c@d", 789125400, true},
      {"no-date@x", "From: e@f\nNewsgroups: comp.test,comp.other\nMessage-ID: <no-date@x>\n\nundated\n", "e@f",
       DAY_STAMP, false},
      {"bad-date@x", "Date: unknown\nMessage-ID: <bad-date@x>\n\nno sender either\n", "MAILER-DAEMON", DAY_STAMP,
       true},
      {"starts-with-from@x", "From me Sat Jan  1 00:00:00 1994\nMessage-ID: <starts-with-from@x>\n\nodd\n",
       "MAILER-DAEMON", DAY_STAMP, true},
  };
}

// comp.test: the hand-made articles, with one Message-ID the history lacks
// and one whose day file is gone; comp.empty: no records; comp.none: no
// overview file at all.
class HandMade : public ::testing::Test {
 protected:
  void SetUp() override {
    cases = handMade();
    std::vector<std::string> articles, ids;
    for (const Case& c : cases) {
      articles.push_back(c.article);
      ids.push_back(c.id);
    }
    ids.insert(ids.begin() + 2, "missing@x");
    ids.push_back("gone@x");
    store.dayFile(DAY, articles);
    store.dayFile(DAY + 1, {"Message-ID: <gone@x>\n\nsoon gone\n"});
    store.active("comp.test comptest 1 1\ncomp.empty compempt 1 1\ncomp.none compnone 1 1\n");
    store.records("comptest", ids);
    writeFile(store.overview("compempt"), FILE_HEADER);
    ASSERT_EQ(store.rehist().status, 0);
    fs::remove(store.news(DAY + 1));
  }

  // What standard error must say for comp.test's two lost articles.
  std::string lostMessages() const {
    return "comp.test: <missing@x> skipped: not in the history\n"
           "comp.test: <gone@x> skipped: cannot open " +
           store.home() + "/news/" + std::to_string(DAY + 1) + ": No such file or directory\n";
  }

  void expectMbox(const std::string& path) {
    const std::vector<Message> got = readMbox(path);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      EXPECT_EQ(got[i].from, c.sender + " " + asctimeOf(c.date)) << c.id;
      EXPECT_EQ(got[i].bytes, messageOf(c.article, "comp.test", c.addsNewsgroups)) << c.id;
    }
  }

  Store store;
  std::vector<Case> cases;
};

TEST_F(HandMade, EveryArticleComesBackFromTheMboxByteForByte) {
  ScratchDir out;
  const RunResult r = store.exportRun({"--output", out.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, lostMessages());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(out.names(), (std::vector<std::string>{"comp.empty", "comp.none", "comp.test"}));
  expectMbox(out / "comp.test");
  EXPECT_EQ(readFile(out / "comp.empty"), "");
  EXPECT_EQ(readFile(out / "comp.none"), "");
}

TEST_F(HandMade, StandardOutputHoldsTheSameGroupsInOneStream) {
  ScratchDir dir;
  const RunResult all = store.exportRun({});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.err, lostMessages());
  const RunResult named = store.exportRun({"--output", "-", "COMP.TEST", "comp.empty", "comp.test"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.out, all.out);
  writeFile(dir / "all", all.out);
  expectMbox(dir / "all");
}

TEST_F(HandMade, BothLayoutsGiveTheSameMbox) {
  const RunResult earlier = store.exportRun({});
  ASSERT_EQ(store.convert().status, 0);
  ASSERT_FALSE(fs::exists(store.home() + "/config"));
  const RunResult current = store.exportRun({});
  EXPECT_EQ(current.status, 1);
  EXPECT_EQ(current.out, earlier.out);
  EXPECT_EQ(current.err, earlier.err);
  // A store the tools cannot tell: config renamed by hand, records still
  // of the earlier layout. The option says which.
  Store odd;
  odd.dayFile(DAY, {cases[0].article});
  odd.active("comp.test comptest 1 1\n");
  odd.records("comptest", {cases[0].id});
  ASSERT_EQ(odd.rehist().status, 0);
  fs::rename(odd.home() + "/config", odd.home() + "/global");
  const RunResult told = odd.exportRun({"--layout", "earlier"});
  EXPECT_EQ(told.status, 0) << told.err;
  EXPECT_EQ(told.out, "From jo@example.org Mon Dec 12 09:00:00 1994\n" + cases[0].article + "\n");
  EXPECT_NE(odd.exportRun({}).out, told.out);
}

TEST_F(HandMade, ANewsBatchHoldsEachArticleUnchanged) {
  const RunResult r = store.exportRun({"--format", "rnews", "comp.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, lostMessages());
  const auto batch = readBatch(r.out);
  ASSERT_TRUE(batch.has_value()) << r.out;
  ASSERT_EQ(batch->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*batch)[i], cases[i].article) << cases[i].id;
  // The same bytes through a file of the group's own.
  ScratchDir out;
  EXPECT_EQ(store.exportRun({"--format=rnews", "--output=" + out.path(), "comp.test"}).status, 1);
  EXPECT_EQ(readFile(out / "comp.test"), r.out);
}

TEST_F(HandMade, ADayFileAnotherProgramHoldsIsSkippedArticleByArticle) {
  const int fd = ::open(store.news(DAY).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::unique_lock<std::mutex> spawning(e2e::spawnMutex());
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  spawning.unlock();
  const RunResult r = store.exportRun({"comp.test"});
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  for (const Case& c : cases)
    EXPECT_NE(r.err.find("comp.test: <" + c.id + "> skipped: " + store.news(DAY) + " is held by another program\n"),
              std::string::npos)
        << r.err;
}

// ---- a generated store ---------------------------------------------------------------

struct Generated {
  storegen::Manifest manifest;
  Store store;
  std::map<uint32_t, std::string> days;  // read once
};

// The raw article text of a manifest's article, from the spool itself.
std::string articleText(Generated& g, const storegen::ArticleInfo& a) {
  std::string& day = g.days[a.day];
  if (day.empty()) day = readFile(g.store.home() + "/" + g.manifest.newsDirName + "/" + std::to_string(a.day));
  return day.substr(a.offset + 4, static_cast<size_t>(a.length));
}

bool hasNewsgroups(const std::string& article) {
  for (size_t at = 0; at < article.size();) {
    const size_t nl = article.find('\n', at);
    const std::string line = article.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.empty() || line == "\r") return false;
    if (line.size() >= 11 && strncasecmp(line.c_str(), "newsgroups:", 11) == 0) return true;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return false;
}

void generate(Generated& g, uint32_t articles, uint32_t groups, uint64_t seed) {
  fs::remove_all(g.store.home());
  storegen::GenOptions o;
  o.seed = seed;
  o.articles = articles;
  o.groups = groups;
  o.days = 6;
  std::string error;
  ASSERT_TRUE(storegen::generateStore(o, g.store.home(), &g.manifest, &error)) << error;
  ASSERT_EQ(g.store.rehist().status, 0);
}

TEST(ExportGenerated, AGroupOfTenThousandArticlesComesBackWhole) {
  Generated g;
  generate(g, 10100, 1, 23);
  const storegen::GroupInfo& group = g.manifest.groups[0];
  ASSERT_GE(group.records.size(), 10000u);
  ScratchDir out;
  const RunResult r = g.store.exportRun({"--output", out.path()});
  const std::vector<Message> got = readMbox(out / group.name);
  size_t next = 0, missing = 0;
  for (const storegen::OverviewEntry& e : group.records) {
    if (!e.complete) continue;
    if (e.article < 0) {
      ++missing;
      EXPECT_NE(r.err.find(group.name + ": <" + e.messageId + "> skipped"), std::string::npos) << e.messageId;
      continue;
    }
    ASSERT_LT(next, got.size());
    const std::string text = articleText(g, g.manifest.articles[static_cast<size_t>(e.article)]);
    ASSERT_EQ(got[next].bytes, messageOf(text, group.name, !hasNewsgroups(text))) << "record " << e.number;
    ++next;
  }
  EXPECT_EQ(next, got.size());
  EXPECT_EQ(r.status, missing > 0 ? 1 : 0) << r.err;
  ASSERT_GT(next, 9000u);
}

TEST(ExportGenerated, BothLayoutsAndBothFormsOfOutputAgree) {
  Generated g;
  generate(g, 3000, 5, 5);
  ScratchDir dir;
  const RunResult earlier = g.store.exportRun({});
  const RunResult batch = g.store.exportRun({"--format", "rnews"});
  ASSERT_EQ(g.store.convert().status, 0);
  const RunResult current = g.store.exportRun({});
  EXPECT_EQ(current.out, earlier.out);
  EXPECT_EQ(current.err, earlier.err);
  const auto articles = readBatch(batch.out);
  ASSERT_TRUE(articles.has_value());
  writeFile(dir / "all", current.out);
  const std::vector<Message> messages = readMbox(dir / "all");
  ASSERT_EQ(messages.size(), articles->size());
  size_t i = 0;
  for (const storegen::GroupInfo& group : g.manifest.groups)
    for (const storegen::OverviewEntry& e : group.records) {
      if (!e.complete || e.article < 0) continue;
      ASSERT_LT(i, articles->size());
      const std::string text = articleText(g, g.manifest.articles[static_cast<size_t>(e.article)]);
      EXPECT_EQ((*articles)[i], text);
      EXPECT_EQ(messages[i].bytes, messageOf(text, group.name, !hasNewsgroups(text)));
      ++i;
    }
  EXPECT_EQ(i, articles->size());
}

// ---- the command line and the ways a run ends ---------------------------------------

TEST(ExportCommandLine, HelpVersionAndUsageErrors) {
  Store store;
  store.active("comp.test comptest 1 1\n");
  const RunResult help = store.exportRun({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: tavo-export ", 0), 0u) << help.out;
  const RunResult version = store.exportRun({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.substr(0, version.out.find('\n')), "tavo-export (tavo-tools) " TAVO_TOOLS_VERSION);
  struct Usage {
    std::vector<std::string> args;
    std::string says;
  } usage[] = {{{"--bogus"}, "unknown option '--bogus'"},
               {{"--format", "maildir"}, "unknown format 'maildir'"},
               {{"--format"}, "option '--format' needs a value"},
               {{"--layout=new"}, "unknown layout 'new'"},
               {{"--output="}, "an empty output directory"},
               {{"comp.test", "no.such.group"}, "no group no.such.group in " + store.home() + "/active"},
               {{"--output", store.home() + "/news/../overview"}, "is inside the store"}};
  for (const Usage& u : usage) {
    const RunResult r = store.exportRun(u.args);
    EXPECT_EQ(r.status, 2) << u.says;
    EXPECT_NE(r.err.find(u.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(ExportCommandLine, FatalErrorsEndWith255AndWriteNothing) {
  Store store;
  store.active("comp.test comptest 1 1\n");
  store.records("comptest", {"a@x"});
  store.dayFile(DAY, {"Message-ID: <a@x>\n\nbody\n"});
  RunResult r = e2e::run(e2e::exportProgram(), {}, {}, {"TAVO"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Must set environment variable TAVO\n");
  // Day files without a history to find them by.
  r = store.exportRun({});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("run tavo-rehist first"), std::string::npos) << r.err;
  ASSERT_EQ(store.rehist().status, 0);
  // What a rebuild that was killed leaves.
  const std::string dir = readFile(store.home() + "/history.dir");
  writeFile(store.home() + "/history.dir", std::string("\0\0\xFF\xFF", 4) + "rebuild in progress\n");
  r = store.exportRun({});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("a rebuild of the history was interrupted; run tavo-rehist"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  writeFile(store.home() + "/history.dir", dir);
  // A rebuild or a conversion running: the page file held exclusively.
  const int fd = ::open((store.home() + "/history.pag").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::unique_lock<std::mutex> spawning(e2e::spawnMutex());
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  spawning.unlock();
  r = store.exportRun({});
  ::close(fd);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("locked by another program"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  r = store.exportRun({});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ExportCommandLine, AnEmptyStoreExportsNothingAndSucceeds) {
  Store store;
  store.active("");
  const RunResult r = store.exportRun({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
