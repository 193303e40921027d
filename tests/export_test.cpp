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
#include <sys/ioctl.h>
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
#include "test_support/child.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "tools/storegen/storegen.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::CONVERT;
using testsupport::EXPORT;
using testsupport::filesIn;
using testsupport::le16;
using testsupport::le32;
using testsupport::readFile;
using testsupport::REHIST;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::snapshot;

const std::string FILE_HEADER = le32(0x12345678) + le32(0x9ABCDEF0);

void put(const std::string& path, const std::string& bytes) {
  EXPECT_TRUE(testsupport::writeFile(path, bytes)) << path;
}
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

class Store {
 public:
  Store() {
    fs::create_directories(home() + "/overview");
    fs::create_directories(home() + "/news");
    put(home() + "/config", "config\n");
  }
  const std::string& home() const { return dir_.path(); }
  std::string news(uint32_t day) const { return home() + "/news/" + std::to_string(day); }
  std::string overview(const std::string& file) const { return home() + "/overview/" + file; }
  std::map<std::string, std::string> env() const { return {{"TAVO", home()}}; }

  void active(const std::string& text) const { put(home() + "/active", text); }
  void dayFile(uint32_t day, const std::vector<std::string>& articles) const {
    std::string bytes;
    for (const std::string& a : articles) bytes += le32(static_cast<uint32_t>(a.size())) + a;
    put(news(day), bytes);
  }
  // The group's overview file in the earlier layout, a record per id.
  void records(const std::string& file, const std::vector<std::string>& ids) const {
    std::string bytes = FILE_HEADER;
    for (size_t i = 0; i < ids.size(); ++i) bytes += oldRecord(static_cast<uint32_t>(i + 1), ids[i]);
    put(overview(file), bytes);
  }
  void currentRecords(const std::string& file, const std::vector<std::string>& ids) const {
    std::string bytes = FILE_HEADER;
    for (size_t i = 0; i < ids.size(); ++i) bytes += newRecord(static_cast<uint32_t>(i + 1), ids[i]);
    put(overview(file), bytes);
  }

  RunResult rehist() const { return testsupport::run(REHIST.program(), {}, env(), {"TMP"}); }
  RunResult convert() const { return testsupport::run(CONVERT.program(), {}, env(), {"TMP"}); }
  // An export that must leave the store exactly as it found it.
  RunResult exportRun(const std::vector<std::string>& args) const {
    const auto before = snapshot(home());
    RunResult r = testsupport::run(EXPORT.program(), args, env(), {"TMP"});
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
  const RunResult r = testsupport::run(python, {TAVO_MBOX_READER, path, out.path()});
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

// Separator lines: the quoting leaves no other line starting "From ".
size_t countSeparators(const std::string& mbox) {
  size_t n = mbox.compare(0, 5, "From ") == 0 ? 1 : 0;
  for (size_t at = 0; (at = mbox.find("\nFrom ", at)) != std::string::npos; ++at) ++n;
  return n;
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
    put(store.overview("compempt"), FILE_HEADER);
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
  put(dir / "all", all.out);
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

// A copy that stopped short leaves part of the last record: that article is
// not exported, and the status and a message say so.
TEST_F(HandMade, AFileCutInsideItsLastRecordSaysSoAndEndsWith1) {
  const std::vector<std::string> kept = {"plain@x", "from-lines@x"};
  struct Cut {
    const char* name;
    bool current;  // the layout
    size_t cut;    // bytes taken off the end
  };
  for (const Cut& c : {Cut{"OldLayoutInItsReferences", false, 1}, Cut{"OldLayoutInItsMessageId", false, 8},
                       Cut{"CurrentLayoutInItsTail", true, 1}, Cut{"CurrentLayoutInItsMessageId", true, 14}}) {
    auto write = [&](const std::vector<std::string>& ids) {
      if (c.current) {
        store.currentRecords("comptest", ids);
      } else {
        store.records("comptest", ids);
      }
    };
    std::vector<std::string> ids = kept;
    ids.push_back("starts-with-from@x");
    write(kept);
    const std::string whole = readFile(store.overview("comptest"));
    write(ids);
    std::string bytes = readFile(store.overview("comptest"));
    bytes.resize(bytes.size() - c.cut);
    put(store.overview("comptest"), bytes);
    const RunResult r =
        store.exportRun({"--format", "rnews", "--layout", c.current ? "current" : "earlier", "comp.test"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, store.overview("comptest") + ": the last record is cut short at byte " +
                         std::to_string(whole.size()) + "; not exported\n")
        << c.name;
    const auto batch = readBatch(r.out);
    ASSERT_TRUE(batch.has_value()) << c.name;
    EXPECT_EQ(batch->size(), kept.size()) << c.name;
  }
  // Cut at a record's end: nothing is missing.
  store.records("comptest", kept);
  const RunResult r = store.exportRun({"--format", "rnews", "comp.test"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(HandMade, ADayFileAnotherProgramHoldsIsSkippedArticleByArticle) {
  const int fd = ::open(store.news(DAY).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::unique_lock<std::mutex> spawning(testsupport::spawnMutex());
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

void generate(Generated& g, uint32_t articles, uint32_t groups, uint64_t seed, uint32_t days = 6) {
  fs::remove_all(g.store.home());
  storegen::GenOptions o;
  o.seed = seed;
  o.articles = articles;
  o.groups = groups;
  o.days = days;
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
  put(dir / "all", current.out);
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

// With few descriptors to spare, the day files, the overview files and the
// groups' files that wait for their syncs take turns with them: every file
// comes out as with many, and standard output too.
TEST(ExportGenerated, WithFewDescriptorsToSpareEveryFileComesOutAsWithMany) {
  Generated g;
  generate(g, 2000, 40, 37, 30);
  ASSERT_GE(g.manifest.dayFiles.size(), 25u);
  ScratchDir reference;
  const RunResult many = g.store.exportRun({"--output", reference.path()});
  ASSERT_LE(many.status, 1) << many.err;
  // Refused where a file of either kind is opened, in the run's middle.
  ScratchDir countsDir;
  for (const std::string plan : {"path:/overview/,open:5:EMFILE", "path:.tavo-export-,open:5:EMFILE"}) {
    ScratchDir refused;
    const RunResult r = testsupport::run(testsupport::faultRunnerProgram(),
                                         {plan, countsDir / "counts", "export", "--output", refused.path()},
                                         g.store.env(), {"TMP"});
    EXPECT_EQ(r.status, many.status) << plan;
    EXPECT_EQ(r.err, many.err) << plan;
    EXPECT_TRUE(filesIn(refused.path()) == filesIn(reference.path())) << plan;
    EXPECT_EQ(testsupport::readFaultCounts(countsDir / "counts")->fired, 1u) << plan;
  }
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' checks need descriptors of their own: a run with none to
  // spare is left to the build without them.
  GTEST_SKIP() << "no run with few descriptors under the sanitizers";
#endif
  const RunResult stream = g.store.exportRun({});
  auto withFew = [&g](std::vector<std::string> args) {
    const auto before = snapshot(g.store.home());
    args.insert(args.begin(), {"-c", "ulimit -n 16 && exec \"$0\" \"$@\"", EXPORT.program()});
    RunResult r = testsupport::run("/bin/sh", args, g.store.env(), {"TMP"});
    EXPECT_TRUE(snapshot(g.store.home()) == before) << "the export changed the store";
    return r;
  };
  ScratchDir out;
  const RunResult few = withFew({"--output", out.path()});
  EXPECT_EQ(few.status, many.status);
  EXPECT_EQ(few.err, many.err);
  EXPECT_TRUE(filesIn(out.path()) == filesIn(reference.path()));
  const RunResult fewStream = withFew({});
  EXPECT_EQ(fewStream.status, stream.status);
  EXPECT_TRUE(fewStream.out == stream.out);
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
               {{"--output", store.home() + "/news/../overview"}, "is inside the store"},
               // A directory still to be made, its name ending in a slash.
               {{"--output", store.home() + "/overview/new/"}, "is inside the store"},
               {{"--output=" + store.home() + "/new//"}, "is inside the store"},
               // A backslash, which the platform takes for a slash.
               {{"--output", store.home() + "\\new"}, "is inside the store"},
               {{"--output", store.home() + "/overview\\new\\"}, "is inside the store"}};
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
  RunResult r = testsupport::run(EXPORT.program(), {}, {}, {"TAVO"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Must set environment variable TAVO\n");
  // Day files without a history to find them by.
  r = store.exportRun({});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("run tavo-rehist first"), std::string::npos) << r.err;
  ASSERT_EQ(store.rehist().status, 0);
  // What a rebuild that was killed leaves.
  const std::string dir = readFile(store.home() + "/history.dir");
  put(store.home() + "/history.dir", std::string("\0\0\xFF\xFF", 4) + "rebuild in progress\n");
  r = store.exportRun({});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("a rebuild of the history was interrupted; run tavo-rehist"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  put(store.home() + "/history.dir", dir);
  // A rebuild or a conversion running: the page file held exclusively.
  const int fd = ::open((store.home() + "/history.pag").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::unique_lock<std::mutex> spawning(testsupport::spawnMutex());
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

// A TAVO that names no directory (mistyped, a disk not mounted) is no store
// without `active`, whose one default group would export nothing and end
// with 0: the run stops before it makes or writes anything.
TEST(ExportCommandLine, AHomeThatIsNoDirectoryEndsWith255AndMakesNothing) {
  ScratchDir dir;
  put(dir / "file", "not a store\n");
  struct Home {
    std::string home;
    std::string says;
  } homes[] = {{dir / "missing", dir / "missing" + ": No such file or directory; nothing exported\n"},
               {dir / "file", dir / "file" + ": Not a directory; nothing exported\n"},
               {dir / "missing/", dir / "missing/" + ": No such file or directory; nothing exported\n"}};
  for (const Home& h : homes) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--output", dir / "out"}, {"--format=rnews", "junk"}}) {
      const RunResult r = testsupport::run(EXPORT.program(), args, {{"TAVO", h.home}}, {"TMP"});
      EXPECT_EQ(r.status, 255) << h.home;
      EXPECT_EQ(r.err, h.says);
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_EQ(readFile(dir / "file"), "not a store\n");
}

TEST(ExportCommandLine, AnEmptyStoreExportsNothingAndSucceeds) {
  Store store;
  store.active("");
  const RunResult r = store.exportRun({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// ---- a run whose output is taken at the test's own pace ---------------------------------

// The export as a child with its standard output and error where the test
// says; the raw wait status, so that an exit is told from a signal's death.
class Spawned {
 public:
  Spawned(const Store& store, const std::vector<std::string>& args, int out, int err) {
    std::vector<std::string> env{"TAVO=" + store.home()};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TAVO=", 5) != 0 && std::strncmp(*e, "TMP=", 4) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(EXPORT.program().c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::lock_guard<std::mutex> spawning(testsupport::spawnMutex());
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Spawned() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// A pipe's two ends, closed with the object.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (fd[0] >= 0) ::close(fd[0]);
    fd[0] = -1;
  }
  void closeWrite() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
  std::string readAll() {
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
  }
};

// Groups whose mbox is megabytes long: articles of 512 KiB, each listed
// many times, so that the export's output runs far ahead of its reader.
void bigStore(const Store& store, int groups, int copies) {
  std::vector<std::string> articles;
  std::string active;
  for (int g = 0; g < groups; ++g) {
    const std::string id = "big" + std::to_string(g) + "@x";
    std::string body;
    while (body.size() < 512 * 1024) body += "From a line the quoting changes, and a plain one\nplain\n";
    articles.push_back("Message-ID: <" + id + ">\nNewsgroups: big\n\n" + body);
    const std::string file = "big" + std::to_string(g);
    store.records(file, std::vector<std::string>(static_cast<size_t>(copies), id));
    active += "big." + std::to_string(g) + " " + file + " 1 1\n";
  }
  store.dayFile(DAY, articles);
  store.active(active);
  ASSERT_EQ(store.rehist().status, 0);
}

TEST(ExportPipe, AReaderThatGoesAwayEndsTheRunQuietlyWithoutASignalsDeath) {
  Store store;
  bigStore(store, 1, 20);
  Pipe out, err;
  Spawned run(store, {}, out.fd[1], err.fd[1]);
  ASSERT_TRUE(run.started());
  out.closeWrite();
  err.closeWrite();
  // As `tavo-export | head -c 100` does.
  char first[100];
  size_t got = 0;
  while (got < sizeof first) {
    const ssize_t n = ::read(out.fd[0], first + got, sizeof first - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  out.closeRead();
  EXPECT_EQ(std::string(first, 15), "From MAILER-DAE");
  EXPECT_EQ(err.readAll(), "");
  const int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), EXIT_BROKEN_PIPE);
}

// Stopped at a full pipe, the export holds no lock: rehist rebuilds the
// history and convert converts the store meanwhile, and the export then
// goes on with what they made, to the same bytes as a run left alone.
TEST(ExportPipe, AReaderThatWaitsKeepsNoOtherProgramOut) {
  Store store;
  bigStore(store, 3, 12);
  const RunResult alone = store.exportRun({});
  ASSERT_EQ(alone.status, 0) << alone.err;
  ASSERT_GT(alone.out.size(), size_t{12} << 20);

  Pipe out, err;
  ASSERT_GE(::fcntl(out.fd[1], F_SETPIPE_SZ, 4096), 4096);
  Spawned run(store, {}, out.fd[1], err.fd[1]);
  ASSERT_TRUE(run.started());
  out.closeWrite();
  err.closeWrite();
  // The first group's first buffer written, and the pipe full behind it.
  const auto waitFull = [&] {
    for (int i = 0; i < 2000; ++i) {
      int queued = 0;
      ::ioctl(out.fd[0], FIONREAD, &queued);
      if (queued >= 4096) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(waitFull());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(store.rehist().status, 0);
  const RunResult converted = store.convert();
  EXPECT_EQ(converted.status, 0) << converted.err;
  ASSERT_TRUE(fs::exists(store.home() + "/global"));
  EXPECT_EQ(out.readAll(), alone.out);
  EXPECT_EQ(err.readAll(), "");
  const int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The export with standard error on a pseudo-terminal and standard output
// on `out`: its raw wait status and what the terminal showed, or nullopt
// where there are no pseudo-terminals.
struct OnTerminal {
  int status;
  std::string seen;
};
std::optional<OnTerminal> runOnTerminal(const Store& store, const std::vector<std::string>& args, const char* out) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return std::nullopt;
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(terminal, 0);
  const int outFd = ::open(out, O_WRONLY);
  EXPECT_GE(outFd, 0);
  Spawned run(store, args, outFd, terminal);
  EXPECT_TRUE(run.started());
  ::close(outFd);
  ::close(terminal);
  OnTerminal r{run.wait(), ""};
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) r.seen.append(buf, static_cast<size_t>(n));
  ::close(master);
  return r;
}

TEST(ExportPipe, OnATerminalStandardErrorSaysHowFarEachGroupHasCome) {
  Store store;
  store.dayFile(DAY, {"Message-ID: <a@x>\n\none\n", "Message-ID: <b@x>\n\ntwo\n"});
  store.active("comp.one one 1 1\ncomp.two two 1 1\n");
  store.records("one", {"a@x", "lost@x", "b@x"});
  store.records("two", {});
  ASSERT_EQ(store.rehist().status, 0);
  const std::optional<OnTerminal> r = runOnTerminal(store, {}, "/dev/null");
  if (!r) GTEST_SKIP() << "no pseudo-terminals";
  const std::string& seen = r->seen;
  ASSERT_TRUE(WIFEXITED(r->status));
  EXPECT_EQ(WEXITSTATUS(r->status), 1);
  // The terminal ends its lines in a carriage return and a line feed.
  EXPECT_NE(seen.find("\rcomp.one: 0 of 3 articles\r\ncomp.one: <lost@x> skipped: not in the history\r\n"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("\rcomp.one: 3 of 3 articles\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\rcomp.two: 0 of 0 articles\r\n"), std::string::npos) << seen;
}

// A run that fails halfway through a group says why on a line of its own,
// not at the end of the group's progress line.
TEST(ExportPipe, OnATerminalAFailureHalfwayThroughAGroupHasALineOfItsOwn) {
  Store store;
  bigStore(store, 1, 20);
  const std::optional<OnTerminal> r = runOnTerminal(store, {}, "/dev/full");
  if (!r) GTEST_SKIP() << "no pseudo-terminals";
  ASSERT_TRUE(WIFEXITED(r->status));
  EXPECT_EQ(WEXITSTATUS(r->status), 255);
  EXPECT_EQ(r->seen, "\rbig.0: 0 of 20 articles\r\nstandard output: No space left on device\r\n");
}

// ---- files in a directory ------------------------------------------------------------------

TEST_F(HandMade, AGroupsFileIsReplacedWholeAndALinkThereIsNotFollowed) {
  ScratchDir out, elsewhere;
  put(elsewhere / "target", "not ours");
  ASSERT_EQ(::symlink((elsewhere / "target").c_str(), (out / "comp.test").c_str()), 0);
  put(out / "comp.empty", "an older export, longer than the new one");
  put(out / "unrelated", "left alone");
  const RunResult r = store.exportRun({"--output", out.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(elsewhere / "target"), "not ours");
  EXPECT_FALSE(testsupport::isLink(out / "comp.test"));
  expectMbox(out / "comp.test");
  EXPECT_EQ(readFile(out / "comp.empty"), "");
  EXPECT_EQ(readFile(out / "unrelated"), "left alone");
  EXPECT_EQ(out.names(), (std::vector<std::string>{"comp.empty", "comp.none", "comp.test", "unrelated"}));
}

// The groups' files are renamed in while later ones are written: a failure
// shows at the rename, and every other group finished by then goes in.
TEST_F(HandMade, AFileThatCannotBePutInPlaceEndsTheRunWithTheFinishedOnesWhole) {
  ScratchDir out;
  fs::create_directories(out / "comp.empty/in-the-way");
  const RunResult r = store.exportRun({"--output", out.path()});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("cannot replace " + out.path() + "/comp.empty: "), std::string::npos) << r.err;
  expectMbox(out / "comp.test");
  EXPECT_TRUE(fs::is_directory(out / "comp.empty/in-the-way"));
  EXPECT_EQ(readFile(out / "comp.none"), "");
  EXPECT_EQ(out.names(), (std::vector<std::string>{"comp.empty", "comp.none", "comp.test"}));
}

TEST(ExportDirectory, AGroupNameThatIsNoFileNameIsRefusedAndNothingLandsOutsideTheDirectory) {
  Store store;
  store.dayFile(DAY, {"Message-ID: <a@x>\n\none\n"});
  store.active(
      "../escape one 1 1\n.hidden one 1 1\nsub/dir one 1 1\nback\\slash one 1 1\n.. one 1 1\nfine one 1 1\n"
      "FINE one 1 1\n");
  store.records("one", {"a@x"});
  ASSERT_EQ(store.rehist().status, 0);
  ScratchDir parent;
  const std::string out = parent / "out";
  const RunResult r = store.exportRun({"--output", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(parent.names(), std::vector<std::string>{"out"});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"fine"});
  for (const char* bad : {"../escape", ".hidden", "sub/dir", "back\\slash", ".."})
    EXPECT_NE(r.err.find(std::string(bad) + ": not a file's name ("), std::string::npos) << bad << "\n" << r.err;
  EXPECT_NE(r.err.find("FINE: named again by a later line of " + store.home() + "/active; that line is skipped"),
            std::string::npos)
      << r.err;
  // To standard output every one of them goes, each once.
  const RunResult all = store.exportRun({});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(countSeparators(all.out), 6u);
}

// An article larger than the output's buffer goes out in pieces, its
// quoting whole across them: a run of '>' longer than a piece, and lines
// that start where a piece ends.
TEST(ExportPipe, AnArticleLargerThanTheBufferComesBackWhole) {
  Store store;
  std::string body;
  while (body.size() < (size_t{5} << 20)) {
    body += "plain line\nFrom a line\n>From a quoted line\n";
    if (body.size() % 7 == 0) body += std::string(70000, '>') + "From the end of a long run\n";
  }
  body += std::string(65536 * 2, '>') + "From";
  const std::string article = "Message-ID: <huge@x>\n\n" + body;
  store.dayFile(DAY, {article});
  store.active("comp.huge huge 1 1\n");
  store.records("huge", {"huge@x", "huge@x"});
  ASSERT_EQ(store.rehist().status, 0);
  ScratchDir out;
  const RunResult r = store.exportRun({"--output", out.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<Message> got = readMbox(out / "comp.huge");
  ASSERT_EQ(got.size(), 2u);
  for (const Message& m : got) EXPECT_TRUE(m.bytes == messageOf(article, "comp.huge", true));
  const RunResult batch = store.exportRun({"--format", "rnews"});
  EXPECT_EQ(batch.out, "#! rnews " + std::to_string(article.size()) + "\n" + article + "#! rnews " +
                           std::to_string(article.size()) + "\n" + article);
}

// ---- stopped at any moment -------------------------------------------------------------------

bool isTemporary(const std::string& name) {
  return name.rfind(".tavo-export-", 0) == 0 && name.size() > 17 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// The directory's files: each the old one or the new one whole, or none
// where there was none; the export's own temporaries aside.
void expectWholeOrOld(const ScratchDir& out, const std::map<std::string, std::string>& old,
                      const std::map<std::string, std::string>& fresh, const std::string& when) {
  for (const std::string& name : out.names()) {
    if (isTemporary(name)) continue;
    const std::string bytes = readFile(out / name);
    const auto o = old.find(name), n = fresh.find(name);
    ASSERT_TRUE((o != old.end() && bytes == o->second) || (n != fresh.end() && bytes == n->second))
        << name << " is neither whole " << when;
  }
}


TEST_F(HandMade, StoppedAfterAnyCallTheFilesAreWholeAndTheNextRunFinishes) {
  ScratchDir reference;
  ASSERT_EQ(store.exportRun({"--output", reference.path()}).status, 1);
  const std::map<std::string, std::string> fresh = filesIn(reference.path());
  const std::map<std::string, std::string> old = {{"comp.test", "an older export\n"}, {"comp.none", "older\n"}};
  ScratchDir countsDir;
  const std::string counts = countsDir / "counts";
  auto runner = [&](const std::string& plan, const std::string& out) {
    return testsupport::run(testsupport::faultRunnerProgram(), {plan, counts, "export", "--output", out}, store.env(), {"TMP"});
  };
  {
    ScratchDir out;
    ASSERT_EQ(runner("-", out.path()).status, 1);
  }
  const auto counted = testsupport::readFaultCounts(counts);
  ASSERT_TRUE(counted.has_value());
  const uint64_t ops = counted->operations;
  ASSERT_GT(ops, 50u);
  const auto before = snapshot(store.home());
  // A crash at every call in turn.
  for (uint64_t n = 0; n <= ops; ++n) {
    ScratchDir out;
    for (const auto& [name, bytes] : old) put(out / name, bytes);
    const RunResult crashed = runner("crash:" + std::to_string(n), out.path());
    ASSERT_TRUE(crashed.status == 86 || crashed.status == 1) << "crash:" << n << ": " << crashed.err;
    expectWholeOrOld(out, old, fresh, "after crash:" + std::to_string(n));
    const RunResult again = store.exportRun({"--output", out.path()});
    ASSERT_EQ(again.status, 1) << again.err;
    ASSERT_EQ(filesIn(out.path()), fresh) << "the run after crash:" << n;
  }
  EXPECT_TRUE(snapshot(store.home()) == before);
}

// Killed at random moments while it writes a directory of large files, and
// interrupted: whole files or the old ones, and a run after it finishes.
TEST(ExportDirectory, KilledOrInterruptedAtRandomMomentsTheFilesAreWhole) {
  Store store;
  bigStore(store, 6, 8);
  ScratchDir reference;
  ASSERT_EQ(store.exportRun({"--output", reference.path()}).status, 0);
  const std::map<std::string, std::string> fresh = filesIn(reference.path());
  std::map<std::string, std::string> old;
  for (const auto& [name, bytes] : fresh) old[name] = "older " + name + "\n";
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(store.exportRun({"--output", reference.path()}).status, 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::mt19937 rng(std::random_device{}());
  int stopped = 0;
  for (int round = 0; round < 12; ++round) {
    ScratchDir out;
    for (const auto& [name, bytes] : old) put(out / name, bytes);
    const int sig = round % 2 == 0 ? SIGKILL : SIGINT;
    const int devNull = ::open("/dev/null", O_WRONLY);
    Spawned run(store, {"--output", out.path()}, devNull, devNull);
    ::close(devNull);
    ASSERT_TRUE(run.started());
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<uint64_t>(span.count() + 1)));
    run.signal(sig);
    const int status = run.wait();
    const std::string when = "after signal " + std::to_string(sig) + " in round " + std::to_string(round);
    stopped += WIFSIGNALED(status) ? 1 : 0;
    expectWholeOrOld(out, old, fresh, when);
    if (sig == SIGINT) {
      // Interrupted, it takes its temporary with it, and dies of the signal.
      ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
          << when;
      for (const std::string& name : out.names()) EXPECT_FALSE(isTemporary(name)) << name << " " << when;
    }
    ASSERT_EQ(store.exportRun({"--output", out.path()}).status, 0) << when;
    ASSERT_EQ(filesIn(out.path()), fresh) << when;
  }
  EXPECT_GT(stopped, 0) << "no run was stopped before it ended";
}

TEST_F(HandMade, ATemporaryAKilledRunLeftIsRemovedAndOneInUseIsNot) {
  ScratchDir out;
  put(out / ".tavo-export-1-0.tmp", "left by a killed run");
  put(out / ".tavo-export-2-5.tmp", "being written");
  const int fd = ::open((out / ".tavo-export-2-5.tmp").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::unique_lock<std::mutex> spawning(testsupport::spawnMutex());
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  spawning.unlock();
  EXPECT_EQ(store.exportRun({"--output", out.path()}).status, 1);
  ::close(fd);
  EXPECT_EQ(out.names(), (std::vector<std::string>{".tavo-export-2-5.tmp", "comp.empty", "comp.none", "comp.test"}));
  EXPECT_EQ(readFile(out / ".tavo-export-2-5.tmp"), "being written");
}

// More groups than the export keeps waiting for their syncs at once (16),
// an article or a few each, every group's file there from an older run.
struct ManyGroups {
  static constexpr uint32_t GROUPS = 18;
  Generated g;
  std::vector<std::string> names;  // in the order they are exported
  std::map<std::string, std::string> old, fresh;
  int status = -1;
  std::string err;

  void make(uint32_t articles) {
    generate(g, articles, GROUPS, 53, 3);
    for (const storegen::GroupInfo& group : g.manifest.groups) {
      names.push_back(group.name);
      old[group.name] = "older " + group.name + "\n";
    }
    ScratchDir reference;
    const RunResult r = g.store.exportRun({"--output", reference.path()});
    status = r.status;
    err = r.err;
    fresh = filesIn(reference.path());
    ASSERT_EQ(fresh.size(), GROUPS);
  }
  void putOld(const ScratchDir& out) const {
    for (const auto& [name, bytes] : old) put(out / name, bytes);
  }
  RunResult faulty(const std::string& plan, const ScratchDir& out, const std::string& counts) const {
    return testsupport::run(testsupport::faultRunnerProgram(), {plan, counts, "export", "--output", out.path()},
                            g.store.env(), {"TMP"});
  }
};

// Without its line feed.
std::string lastLine(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// A group's file whose sync or rename fails, whichever group it is: the run
// names it and ends with 255, as at any fatal error. That group keeps its
// old file; every group before it has its new one, and any after it one or
// the other, whole; no temporary is left.
TEST(ExportDirectory, AFailingSyncOrRenameOfAnyGroupsFileIsReportedAndTheOthersAreWhole) {
  ManyGroups m;
  m.make(100);
  ScratchDir countsDir;
  for (const char* step : {"sync", "rename"}) {
    for (uint32_t n = 1; n <= ManyGroups::GROUPS; ++n) {
      const std::string plan = std::string("path:.tavo-export-,") + step + ":" + std::to_string(n) + ":EIO";
      ScratchDir out;
      m.putOld(out);
      const RunResult r = m.faulty(plan, out, countsDir / "counts");
      ASSERT_EQ(r.status, 255) << plan << "\n" << r.err;
      const std::string& name = m.names[n - 1];
      const std::string said = lastLine(r.err);
      if (std::string(step) == "sync") {
        const std::string tail = "-" + std::to_string(n - 1) + ".tmp: Input/output error";
        EXPECT_EQ(said.rfind(out.path() + "/.tavo-export-", 0), 0u) << plan << ": " << said;
        EXPECT_TRUE(said.size() > tail.size() && said.compare(said.size() - tail.size(), tail.size(), tail) == 0)
            << plan << ": " << said;
      } else {
        EXPECT_EQ(said, "cannot replace " + out.path() + "/" + name + ": Input/output error") << plan;
      }
      // What was said before the failure is what a whole run says up to there.
      EXPECT_EQ(m.err.rfind(r.err.substr(0, r.err.size() - said.size() - 1), 0), 0u) << plan;
      const std::map<std::string, std::string> files = filesIn(out.path());
      ASSERT_EQ(files.size(), m.names.size()) << plan;
      for (uint32_t i = 0; i < m.names.size(); ++i) {
        const std::string& bytes = files.at(m.names[i]);
        if (i + 1 < n)
          EXPECT_TRUE(bytes == m.fresh.at(m.names[i])) << plan << ": " << m.names[i] << " is not the new file";
        else if (i + 1 == n)
          EXPECT_EQ(bytes, m.old.at(name)) << plan;
        else
          EXPECT_TRUE(bytes == m.fresh.at(m.names[i]) || bytes == m.old.at(m.names[i]))
              << plan << ": " << m.names[i] << " is neither whole";
      }
    }
  }
}

// Stopped after any call of a run that puts groups' files in place while it
// writes later ones: each file the old one or the new one, whole, and the
// next run finishes them all.
TEST(ExportDirectory, StoppedAfterAnyCallWithManyGroupsTheFilesAreWholeAndTheNextRunFinishes) {
  ManyGroups m;
  m.make(ManyGroups::GROUPS);
  ScratchDir countsDir;
  const std::string counts = countsDir / "counts";
  {
    ScratchDir out;
    ASSERT_EQ(m.faulty("-", out, counts).status, m.status);
  }
  const auto counted = testsupport::readFaultCounts(counts);
  ASSERT_TRUE(counted.has_value());
  for (uint64_t n = 0; n <= counted->operations; ++n) {
    ScratchDir out;
    m.putOld(out);
    const RunResult crashed = m.faulty("crash:" + std::to_string(n), out, counts);
    ASSERT_TRUE(crashed.status == 86 || crashed.status == m.status) << "crash:" << n << ": " << crashed.err;
    expectWholeOrOld(out, m.old, m.fresh, "after crash:" + std::to_string(n));
    const RunResult again = m.g.store.exportRun({"--output", out.path()});
    ASSERT_EQ(again.status, m.status) << again.err;
    ASSERT_TRUE(filesIn(out.path()) == m.fresh) << "the run after crash:" << n;
  }
}

}  // namespace
