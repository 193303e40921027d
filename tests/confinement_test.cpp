// rehist and convert on a store unpacked from someone else's archive: links
// planted where the tools write, overview names that climb out, FIFOs and
// devices where files belong. Nothing outside the store changes, every run
// ends, and each says what it refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::CONVERT;
using testsupport::exists;
using testsupport::hex;
using testsupport::isLink;
using testsupport::le16;
using testsupport::le32;
using testsupport::readFile;
using testsupport::REHIST;
using testsupport::RunResult;
using testsupport::ScratchDir;
using testsupport::writeFile;

const std::string FILE_HEADER = le32(0x12345678) + le32(0x9ABCDEF0);
constexpr uint32_t DAY = 9000;

std::string oldRecord(const std::string& id) { return le32(1) + '\0' + "s\na\n" + id + "\n\n"; }

std::string newRecord(const std::string& id, int32_t bytes, int16_t lines) {
  return le32(1) + "s\na\n" + le32(0) + id + "\n\n" + le32(static_cast<uint32_t>(bytes)) +
         le16(static_cast<uint16_t>(lines)) + '\0';
}

const std::string ARTICLE = "Message-ID: <a@x>\nLines: 3\n\nbody\n";
const std::string OLD_FILE = FILE_HEADER + oldRecord("a@x");
const std::string NEW_FILE = FILE_HEADER + newRecord("a@x", static_cast<int32_t>(ARTICLE.size()), 3);

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Runs a tool and kills it when it has not ended after a generous while: a
// run that hangs fails the test instead of the whole test run.
RunResult runGuarded(const std::string& program, const std::string& home) {
  std::unique_ptr<Child> child = Child::start(program, {}, {{"TAVO", home}}, {"TMP"});
  if (!child) return RunResult{};
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) child->signal(SIGKILL);
  });
  RunResult r = child->wait();
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  return r;
}

// A store in <root>/store with one group, one day file and, beside the store,
// a file the tools must never touch.
class Store {
 public:
  Store() {
    fs::create_directories(home() + "/overview");
    fs::create_directories(home() + "/news");
    writeFile(home() + "/active", "alt.test test.0 7 7\n");
    writeFile(overview("test.0"), OLD_FILE);
    writeFile(news(DAY), le32(static_cast<uint32_t>(ARTICLE.size())) + ARTICLE);
    writeFile(target(), "precious\n");
  }
  std::string root() const { return dir_.path(); }
  std::string home() const { return dir_ / "store"; }
  std::string at(const std::string& name) const { return home() + "/" + name; }
  std::string overview(const std::string& name) const { return home() + "/overview/" + name; }
  std::string news(uint32_t day) const { return home() + "/news/" + std::to_string(day); }
  std::string target() const { return dir_ / "target"; }
  std::string absent() const { return dir_ / "absent"; }

  RunResult rehist() const { return runGuarded(REHIST.program(), home()); }
  RunResult convert() const { return runGuarded(CONVERT.program(), home()); }
  RunResult run(const std::string& tool) const { return tool == "rehist" ? rehist() : convert(); }
  // A message with @HOME for the home directory.
  std::string expand(std::string text) const {
    replaceAll(text, "@HOME", home());
    return text;
  }

 private:
  ScratchDir dir_;
};

// ---------------------------------------------------------------------------
// Links planted at every file that the tools create, truncate or replace.

struct PlantedLink {
  const char* name;
  const char* tool;
  const char* file;          // relative to the home directory
  bool historyFirst;         // rehist builds the history before the link is planted
  bool noSupersedes;         // convert must create the supersedes database
  bool toExistingFile;       // else the link dangles
  int status;
  const char* err;           // @HOME for the home directory
  bool linkReplaced;         // the name is a regular file afterwards
};

void PrintTo(const PlantedLink& c, std::ostream* os) { *os << c.name; }

class PlantedLinks : public ::testing::TestWithParam<PlantedLink> {};

TEST_P(PlantedLinks, TheTargetOutsideTheStoreStaysAsItWas) {
  const PlantedLink& c = GetParam();
  Store s;
  if (c.historyFirst) {
    ASSERT_EQ(s.rehist().status, 0);
    ASSERT_EQ(s.convert().status, 0);
    // Back to a store of the earlier release, to be converted again on purpose.
    writeFile(s.overview("test.0"), OLD_FILE);
    fs::remove(s.at("convert.jnl"));
  }
  writeFile(s.at("config"), "settings\n");
  if (c.noSupersedes) {
    fs::remove(s.at("supersed.dir"));
    fs::remove(s.at("supersed.pag"));
  }
  const std::string planted = s.at(c.file);
  fs::remove(planted);
  const std::string to = c.toExistingFile ? s.target() : s.absent();
  ASSERT_EQ(::symlink(to.c_str(), planted.c_str()), 0);

  const RunResult r = s.run(c.tool);
  EXPECT_EQ(r.err, s.expand(c.err));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(readFile(s.target()), "precious\n");
  EXPECT_FALSE(exists(s.absent()));
  EXPECT_NE(isLink(planted), c.linkReplaced);
  // The group's file never becomes a link to what was planted.
  if (std::string(c.file) != "overview/test.0") {
    EXPECT_FALSE(isLink(s.overview("test.0")));
  }
  if (std::string(c.file) == "global") {
    EXPECT_EQ(readFile(s.at("config")), "settings\n");
  }
}

constexpr const char* LINK_REFUSED = ": is a symbolic link, not replaced\n";

std::vector<PlantedLink> plantedLinks() {
  static const std::string tmpRefused = std::string("@HOME/overview/convert.tmp") + LINK_REFUSED;
  static const std::string t01Refused = std::string("@HOME/overview/convert.t01") + LINK_REFUSED;
  static const std::string t31Refused = std::string("@HOME/overview/CONVERT.T31") + LINK_REFUSED;
  static const std::string pagRefused = std::string("@HOME/history") + LINK_REFUSED;
  static const std::string dtmRefused = std::string("@HOME/history: cannot write database") + LINK_REFUSED;
  static const std::string supersedDtmRefused = std::string("@HOME/supersed: cannot write database") + LINK_REFUSED;
  static const std::string globalRefused = std::string("@HOME/global") + LINK_REFUSED;
  std::vector<PlantedLink> rows;
  for (bool existing : {true, false}) {
    const std::string kind = existing ? "ToAFile" : "Dangling";
    // Kept for the whole run: the rows point into them.
    static std::list<std::string> names;
    auto name = [&](const char* what) { return names.emplace_back(what + kind).c_str(); };
    rows.push_back({name("ConvertTmp"), "convert", "overview/convert.tmp", true, false, existing, 255,
                    tmpRefused.c_str(), false});
    rows.push_back({name("ConvertT01"), "convert", "overview/convert.t01", true, false, existing, 255,
                    t01Refused.c_str(), false});
    rows.push_back({name("ConvertT31OtherCase"), "convert", "overview/CONVERT.T31", true, false, existing, 255,
                    t31Refused.c_str(), false});
    rows.push_back({name("HistoryDtm"), "rehist", "history.dtm", false, false, existing, 255, dtmRefused.c_str(),
                    false});
    rows.push_back({name("SupersedDtm"), "convert", "supersed.dtm", true, true, existing, 255,
                    supersedDtmRefused.c_str(), false});
    rows.push_back({name("HistoryPagTruncatedByRehist"), "rehist", "history.pag", false, false, existing, 255,
                    pagRefused.c_str(), false});
    rows.push_back({name("HistoryPagOpenedForWritingByConvert"), "convert", "history.pag", true, false, existing,
                    255, "cannot open @HOME/history\n", false});
    rows.push_back({name("HistoryDirCreatedAnew"), "rehist", "history.dir", false, false, existing, 0, "", true});
    rows.push_back({name("Global"), "convert", "global", true, false, existing, 0, globalRefused.c_str(), false});
  }
  // A supersedes directory file that is missing is created anew; one that
  // is a link to a file would be read through it, which reading may do.
  rows.push_back({"SupersedDirCreatedAnewDangling", "convert", "supersed.dir", true, true, false, 0, "", true});
  // The overview file itself: never written through nor replaced, so not
  // converted, and the run cannot end with 0; a dangling one is a group
  // without a file.
  rows.push_back({"OverviewFileToAFile", "convert", "overview/test.0", true, false, true, 255,
                  "@HOME/overview/test.0: a symbolic link to a file that no other group converts; replace the link "
                  "by the file; not converted\n",
                  false});
  rows.push_back({"OverviewFileDangling", "convert", "overview/test.0", true, false, false, 0, "", false});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Files, PlantedLinks, ::testing::ValuesIn(plantedLinks()),
                         [](const ::testing::TestParamInfo<PlantedLink>& info) { return std::string(info.param.name); });

// A link to an overview file that no group of its own converts: the other
// groups are converted, the link and what it leads to stay as they were,
// and every run says so with 255 until the link is replaced by the file.
TEST(PlantedLinksConvert, AnOverviewFileThatIsALinkIsNeitherWrittenThroughNorReplaced) {
  Store s;
  writeFile(s.at("active"), "alt.test test.0 7 7\nalt.other other.0 7 7\n");
  writeFile(s.overview("other.0"), OLD_FILE);
  ASSERT_EQ(s.rehist().status, 0);
  writeFile(s.target(), OLD_FILE);
  fs::remove(s.overview("test.0"));
  ASSERT_EQ(::symlink(s.target().c_str(), s.overview("test.0").c_str()), 0);
  const std::string refused =
      s.overview("test.0") + ": a symbolic link to a file that no other group converts; replace the link by the file; "
                             "not converted\n";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const RunResult r = s.convert();
    EXPECT_EQ(r.out, "converting alt.test\nconverting alt.other\n");
    EXPECT_EQ(r.err, (run == 0 ? "" : "resuming the conversion that " + s.at("convert.jnl") + " records\n") + refused);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(isLink(s.overview("test.0")));
    EXPECT_EQ(readFile(s.target()), OLD_FILE);
    EXPECT_EQ(hex(readFile(s.overview("other.0"))), hex(NEW_FILE));
  }
  // The file itself in the link's place: the next run converts it, and the
  // one converted before is left alone.
  fs::remove(s.overview("test.0"));
  fs::copy_file(s.target(), s.overview("test.0"));
  const RunResult r = s.convert();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(hex(readFile(s.overview("test.0"))), hex(NEW_FILE));
  EXPECT_EQ(hex(readFile(s.overview("other.0"))), hex(NEW_FILE));
  EXPECT_EQ(readFile(s.target()), OLD_FILE);
}

// ---------------------------------------------------------------------------
// Overview-file names from the active file.

struct ActiveField {
  const char* name;
  const char* field;  // @ROOT for the directory above the home directory
};

void PrintTo(const ActiveField& c, std::ostream* os) { *os << c.name; }

class OverviewFields : public ::testing::TestWithParam<ActiveField> {};

TEST_P(OverviewFields, OutsideTheOverviewDirectoryNothingIsReadOrChanged) {
  const ActiveField& c = GetParam();
  Store s;
  // Every place the field could reach holds an overview file that a
  // conversion would change.
  fs::create_directories(s.overview("a"));
  fs::create_directories(s.overview("sub"));
  const std::vector<std::string> reachable = {s.at("x"), s.root() + "/x", s.root() + "/abs/x", s.overview("C:x")};
  fs::create_directories(s.root() + "/abs");
  for (const std::string& p : reachable) writeFile(p, OLD_FILE);
  writeFile(s.overview("sub/x"), OLD_FILE);
  // A directory inside that leads outside.
  fs::create_directory_symlink(s.root() + "/abs", s.overview("out"));
  std::string field = c.field;
  replaceAll(field, "@ROOT", s.root());
  writeFile(s.at("active"), "alt.bad " + field + " 7 7\nalt.good sub/x 7 7\n");
  ASSERT_EQ(s.rehist().status, 0);

  const RunResult r = s.convert();
  EXPECT_EQ(r.out, "converting alt.bad\nconverting alt.good\n");
  EXPECT_EQ(r.err, "alt.bad: overview file " + field + " is outside the overview directory, group skipped\n");
  EXPECT_EQ(r.status, 0);
  for (const std::string& p : reachable) EXPECT_EQ(hex(readFile(p)), hex(OLD_FILE)) << p;
  // A name that stays inside, below a subdirectory, is converted.
  EXPECT_EQ(hex(readFile(s.overview("sub/x"))), hex(NEW_FILE));
  EXPECT_FALSE(exists(s.overview("convert.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Names, OverviewFields,
    ::testing::Values(ActiveField{"Parent", "../x"}, ActiveField{"ParentBackslash", "..\\x"},
                      ActiveField{"GrandParent", "../../x"}, ActiveField{"DownAndUp", "a/../../x"},
                      ActiveField{"Absolute", "@ROOT/abs/x"}, ActiveField{"AbsoluteBackslash", "\\abs\\x"},
                      ActiveField{"DriveLetter", "C:x"}, ActiveField{"Dot", "."}, ActiveField{"DotDot", ".."},
                      ActiveField{"ThroughALinkedDirectory", "out/x"},
                      ActiveField{"ThroughALinkedDirectoryBackslash", "out\\x"},
                      ActiveField{"ThroughALinkedDirectoryOtherCase", "OUT/x"}),
    [](const ::testing::TestParamInfo<ActiveField>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// FIFOs and devices where the tools read files.

struct SpecialPlace {
  const char* name;
  const char* tool;
  const char* file;  // relative to the home directory
  const char* kind;  // "fifo", "zero" (a link to /dev/zero) or "dir"
  int status;
  const char* err;
  const char* out;  // convert's progress lines
};

void PrintTo(const SpecialPlace& c, std::ostream* os) { *os << c.name; }

class SpecialFiles : public ::testing::TestWithParam<SpecialPlace> {};

TEST_P(SpecialFiles, TheRunEndsWithTheMessage) {
  const SpecialPlace& c = GetParam();
  Store s;
  ASSERT_EQ(s.rehist().status, 0);
  const std::string path = s.at(c.file);
  fs::remove(path);
  const std::string kind = c.kind;
  if (kind == "fifo") {
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  }
  if (kind == "zero") {
    ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
  }
  if (kind == "dir") fs::create_directories(path);

  const RunResult r = s.run(c.tool);
  EXPECT_EQ(r.err, s.expand(c.err));
  EXPECT_EQ(r.status, c.status);
  if (std::string(c.tool) == "rehist" && std::string(c.file).rfind("news/", 0) == 0) {
    // The other day file was indexed all the same: convert finds its article.
    writeFile(s.overview("test.0"), OLD_FILE);
    EXPECT_EQ(s.convert().err, "");
    EXPECT_EQ(hex(readFile(s.overview("test.0"))), hex(NEW_FILE));
  } else {
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(exists(s.overview("convert.tmp")));
    if (std::string(c.file) != "overview/test.0") {
      EXPECT_EQ(readFile(s.overview("test.0")), OLD_FILE);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, SpecialFiles,
    ::testing::Values(
        SpecialPlace{"FifoAsDayFile", "rehist", "news/9001", "fifo", 255, "@HOME/news/9001: not a regular file\n", ""},
        SpecialPlace{"DevZeroAsDayFile", "rehist", "news/9001", "zero", 255, "@HOME/news/9001: not a regular file\n",
                     ""},
        // As before: a directory in the spool is reported and passed over.
        SpecialPlace{"DirectoryAsDayFile", "rehist", "news/9001", "dir", 0, "@HOME/news/9001: Is a directory\n", ""},
        SpecialPlace{"FifoAsOverviewFile", "convert", "overview/test.0", "fifo", 255,
                     "@HOME/overview/test.0: not a regular file\n", "converting alt.test\n"},
        SpecialPlace{"DevZeroAsOverviewFile", "convert", "overview/test.0", "zero", 255,
                     "@HOME/overview/test.0: not a regular file\n", "converting alt.test\n"},
        SpecialPlace{"FifoAsActive", "convert", "active", "fifo", 255, "@HOME/active: not a regular file\n", ""},
        SpecialPlace{"DevZeroAsActive", "rehist", "active", "zero", 255, "@HOME/active: not a regular file\n", ""},
        SpecialPlace{"FifoAsHistoryPag", "rehist", "history.pag", "fifo", 255, "@HOME/history: not a regular file\n",
                     ""},
        SpecialPlace{"FifoAsHistoryDir", "convert", "history.dir", "fifo", 255, "cannot open @HOME/history\n", ""},
        // The article is there but cannot be read: no zeros for it, the group stays.
        SpecialPlace{"FifoAsDayFileOfAnArticle", "convert", "news/9000", "fifo", 255,
                     "cannot open @HOME/news/9000: errno 22\n", "converting alt.test\n"}),
    [](const ::testing::TestParamInfo<SpecialPlace>& info) { return std::string(info.param.name); });

}  // namespace
