// A store that belongs to someone else, run over as root from cron: every
// file a tool replaces or creates is still its user's afterwards, and a
// private one stays private.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/child.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "tools/storegen/storegen.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CONVERT;
using testsupport::EXPORT;
using testsupport::REHIST;
using testsupport::RunResult;
using testsupport::ScratchDir;

// The store's user: nobody's ids, whether or not the system names them.
constexpr uid_t USER = 65534;
constexpr gid_t GROUP = 65534;

struct Owned {
  uid_t uid;
  gid_t gid;
  mode_t bits;
};

Owned ownerOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

void setMode(const std::string& path, mode_t bits) { ASSERT_EQ(::chmod(path.c_str(), bits), 0) << path; }

// Everything under home, home itself included, given to the store's user.
void giveAway(const std::string& home) {
  ASSERT_EQ(::lchown(home.c_str(), USER, GROUP), 0);
  for (const auto& e : fs::recursive_directory_iterator(home))
    ASSERT_EQ(::lchown(e.path().c_str(), USER, GROUP), 0) << e.path();
}

struct FileCase {
  const char* rule;
  const char* file;  // under the store's home
  mode_t before;     // 0: the run creates it
  mode_t after;      // 0: as the umask leaves a new file
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.rule; }

class Ownership : public testing::TestWithParam<FileCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    home_ = *dir_ / "store";
    storegen::GenOptions options;
    options.seed = 11;
    options.articles = 300;
    options.groups = 3;
    options.days = 2;
    storegen::Manifest manifest;
    std::string error;
    ASSERT_TRUE(storegen::generateStore(options, home_, &manifest, &error)) << error;
    for (const storegen::GroupInfo& g : manifest.groups) overviews_.push_back("overview/" + g.diskFile);
    group_ = manifest.groups[0].name;
    ASSERT_GE(overviews_.size(), 2u);
    // A history from an earlier run, so that rehist replaces one.
    ASSERT_EQ(testsupport::run(REHIST.program(), {}, {{"TAVO", home_}}, {"TMP"}).status, 0);
    for (const FileCase& c : CASES) {
      const std::string f = file(c);
      if (c.before != 0) setMode(home_ + "/" + f, c.before);
    }
    asRoot_ = ::geteuid() == 0;
    if (asRoot_) giveAway(home_);
    rehist_ = new RunResult(testsupport::run(REHIST.program(), {}, {{"TAVO", home_}}, {"TMP"}));
    convert_ = new RunResult(testsupport::run(CONVERT.program(), {}, {{"TAVO", home_}}, {"TMP"}));
  }
  static void TearDownTestSuite() {
    delete rehist_;
    delete convert_;
    delete dir_;
  }

  // The two overview rows stand for the first and second group's files.
  static std::string file(const FileCase& c) {
    const std::string f = c.file;
    if (f == "@FIRST") return overviews_[0];
    if (f == "@SECOND") return overviews_[1];
    return f;
  }

 public:
  static const std::vector<FileCase> CASES;

 protected:
  static ScratchDir* dir_;
  static std::string home_;
  static std::vector<std::string> overviews_;
  static std::string group_;  // the first group's name
  static bool asRoot_;
  static RunResult* rehist_;
  static RunResult* convert_;
};

ScratchDir* Ownership::dir_ = nullptr;
std::string Ownership::home_;
std::vector<std::string> Ownership::overviews_;
std::string Ownership::group_;
bool Ownership::asRoot_ = false;
RunResult* Ownership::rehist_ = nullptr;
RunResult* Ownership::convert_ = nullptr;

const std::vector<FileCase> Ownership::CASES = {
    {"AReplacedOverviewFileKeepsItsPrivateMode", "@FIRST", 0600, 0600},
    {"AReplacedOverviewFileKeepsItsGroupReadableMode", "@SECOND", 0640, 0640},
    {"TheReplacedHistoryDirectoryFileKeepsItsMode", "history.dir", 0600, 0600},
    {"TheHistoryPageFileRewrittenInPlaceKeepsItsMode", "history.pag", 0600, 0600},
    {"TheGroupListRenamedKeepsItsMode", "global", 0, 0},
    {"ANewJournalIsTheStoresUsers", "convert.jnl", 0, 0},
    {"ANewSupersedesDatabaseIsTheStoresUsers", "supersed.pag", 0, 0},
};

TEST_P(Ownership, TheFileIsStillTheStoresUsers) {
  ASSERT_EQ(rehist_->status, 0) << rehist_->err;
  ASSERT_EQ(convert_->status, 0) << convert_->err;
  const FileCase& c = GetParam();
  const Owned now = ownerOf(home_ + "/" + file(c));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const mode_t expected = c.after != 0 ? c.after : (0666 & ~mask);
  EXPECT_EQ(now.bits, expected) << std::oct << now.bits;
  if (!asRoot_) GTEST_SKIP() << "owners checked only when the test runs as root";
  EXPECT_EQ(now.uid, USER);
  EXPECT_EQ(now.gid, GROUP);
}

// The export's mailbox, where it replaces the user's own.
TEST_F(Ownership, AMailboxTheExportReplacesIsStillItsUsers) {
  ASSERT_EQ(convert_->status, 0) << convert_->err;
  ScratchDir out;
  const std::string mailbox = out / group_;
  {
    std::FILE* f = std::fopen(mailbox.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  setMode(mailbox, 0600);
  if (asRoot_) {
    ASSERT_EQ(::chown(mailbox.c_str(), USER, GROUP), 0);
  }
  const RunResult r =
      testsupport::run(EXPORT.program(), {"--output", out.path(), group_}, {{"TAVO", home_}}, {"TMP"});
  // 1: the sample's articles missing from its spool are skipped.
  ASSERT_EQ(r.status, 1) << r.err;
  ASSERT_GT(std::filesystem::file_size(mailbox), 0u);
  const Owned now = ownerOf(mailbox);
  EXPECT_EQ(now.bits, 0600u) << std::oct << now.bits;
  if (!asRoot_) GTEST_SKIP() << "owners checked only when the test runs as root";
  EXPECT_EQ(now.uid, USER);
  EXPECT_EQ(now.gid, GROUP);
}

INSTANTIATE_TEST_SUITE_P(Files, Ownership, testing::ValuesIn(Ownership::CASES),
                         [](const auto& info) { return std::string(info.param.rule); });

}  // namespace
