#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error_text.h"
#include "platform/fault_platform.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace platform {
namespace {

using testsupport::namesIn;
using testsupport::readFile;
using ::testsupport::ScratchDir;
using testsupport::writeFile;
using Names = std::vector<std::string>;

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

  // Reads the whole file through the layer under test.
  std::string readThrough(const std::string& path) {
    File f(posix().open(path.c_str(), ACCESS_READ, SHARE_COMPAT, 0));
    if (!f.isOpen()) return "<error " + std::to_string(errno) + ">";
    std::string out;
    char buf[256];
    long r;
    while ((r = posix().read(f.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
    return out;
  }

  Handle openCreate(const std::string& path, int flags = OPEN_CREATE | OPEN_TRUNCATE) {
    return posix().open(path.c_str(), ACCESS_READWRITE, SHARE_COMPAT, flags);
  }

  ScratchDir dir;
};

// ---- names -------------------------------------------------------------------

struct LookupCase {
  const char* onDisk;     // created directly: directories end in '/'
  const char* requested;  // relative to the scratch directory
  const char* contents;   // expected, or null when the open must fail with ENOENT
};

// The requested name, bytes other than letters, digits, dot and slash as %XX.
void PrintTo(const LookupCase& c, std::ostream* os) {
  for (const char* p = c.requested; *p; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (std::isalnum(b) || b == '.' || b == '/') {
      *os << *p;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", b);
      *os << escaped;
    }
  }
}

class PlatformLookup : public PlatformTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(PlatformLookup, OpensByAnyCaseAndEitherSeparator) {
  const LookupCase& c = GetParam();
  std::string onDisk = c.onDisk;
  size_t slash = onDisk.find('/');
  if (slash != std::string::npos) {
    ASSERT_TRUE(testsupport::makeDirectory(dir / onDisk.substr(0, slash)));
  }
  ASSERT_TRUE(writeFile(dir / onDisk, "payload"));
  const std::string requested = dir / c.requested;
  if (c.contents == nullptr) {
    errno = 0;
    EXPECT_EQ(posix().open(requested.c_str(), ACCESS_READ, SHARE_COMPAT, 0), BAD_HANDLE);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(posix().exists(requested.c_str()));
  } else {
    EXPECT_EQ(readThrough(requested), c.contents);
    EXPECT_TRUE(posix().exists(requested.c_str()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlatformLookup,
    ::testing::Values(LookupCase{"HISTORY.PAG", "HISTORY.PAG", "payload"},
                      LookupCase{"HISTORY.PAG", "history.pag", "payload"},
                      LookupCase{"history.pag", "History.Pag", "payload"},
                      LookupCase{"NEWS/19000", "news/19000", "payload"},
                      LookupCase{"NEWS/ACTIVE", "news/active", "payload"},
                      LookupCase{"NEWS/ACTIVE", "news\\active", "payload"},
                      LookupCase{"NEWS/ACTIVE", "NEWS\\ACTIVE", "payload"},
                      LookupCase{"NEWS/ACTIVE", "news/activ", nullptr},
                      LookupCase{"NEWS/ACTIVE", "new/active", nullptr},
                      // Only ASCII letters fold: Latin-1 0xC9 is not 0xE9.
                      LookupCase{"\xC9T\xC9", "\xE9t\xE9", nullptr}));

TEST_F(PlatformTest, CreateReusesAnExistingCaseVariant) {
  ASSERT_TRUE(writeFile(dir / "HISTORY.PAG", "old contents"));
  File f(openCreate(dir / "history.pag"));
  ASSERT_TRUE(f.isOpen()) << strerror(errno);
  ASSERT_EQ(posix().write(f.get(), "new", 3), 3);
  ASSERT_EQ(f.close(), 0);
  EXPECT_EQ(namesIn(dir.path()), Names{"HISTORY.PAG"});
  EXPECT_EQ(readFile(dir / "HISTORY.PAG"), "new");
}

TEST_F(PlatformTest, CreateWithoutTruncateKeepsContents) {
  ASSERT_TRUE(writeFile(dir / "SUPERSED.DIR", "keep"));
  File f(openCreate(dir / "supersed.dir", OPEN_CREATE));
  ASSERT_TRUE(f.isOpen());
  EXPECT_EQ(posix().fileSize(f.get()), 4);
  EXPECT_EQ(namesIn(dir.path()), Names{"SUPERSED.DIR"});
}

TEST_F(PlatformTest, NewNamesKeepTheProgramsSpellingInsideAResolvedDirectory) {
  ASSERT_TRUE(testsupport::makeDirectory(dir / "OVERVIEW"));
  File f(openCreate(dir / "overview\\Comp.Lang"));
  ASSERT_TRUE(f.isOpen()) << strerror(errno);
  EXPECT_EQ(namesIn(dir.path()), Names{"OVERVIEW"});
  EXPECT_EQ(namesIn(dir / "OVERVIEW"), Names{"Comp.Lang"});
}

TEST_F(PlatformTest, ExactCreateLooksForNoVariant) {
  ASSERT_TRUE(testsupport::makeDirectory(dir / "OVERVIEW"));
  ASSERT_TRUE(writeFile(dir / "OVERVIEW/CONVERT.TMP", "old"));
  // An existing exact name is opened as always.
  ASSERT_TRUE(writeFile(dir / "OVERVIEW/same", "keep"));
  File same(openCreate(dir / "OVERVIEW/same", OPEN_CREATE | OPEN_EXACT));
  ASSERT_TRUE(same.isOpen()) << strerror(errno);
  EXPECT_EQ(posix().fileSize(same.get()), 4);
  // The variant is not looked for: the caller said none is there.
  File f(openCreate(dir / "OVERVIEW/convert.tmp", OPEN_CREATE | OPEN_TRUNCATE | OPEN_EXACT));
  ASSERT_TRUE(f.isOpen()) << strerror(errno);
  EXPECT_EQ(namesIn(dir / "OVERVIEW"), (Names{"CONVERT.TMP", "convert.tmp", "same"}));
  EXPECT_EQ(readFile(dir / "OVERVIEW/CONVERT.TMP"), "old");
  // A directory on the way that needs resolving makes it an ordinary create.
  File g(openCreate(dir / "overview/Same", OPEN_CREATE | OPEN_EXACT));
  ASSERT_TRUE(g.isOpen()) << strerror(errno);
  EXPECT_EQ(posix().fileSize(g.get()), 4);
  EXPECT_EQ(namesIn(dir / "OVERVIEW").size(), 3u);
  // Without create it means nothing.
  EXPECT_EQ(posix().open((dir / "OVERVIEW/Missing").c_str(), ACCESS_READ, SHARE_COMPAT, OPEN_EXACT), BAD_HANDLE);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformTest, CreateInMissingDirectoryFails) {
  errno = 0;
  EXPECT_EQ(openCreate(dir / "nodir/file"), BAD_HANDLE);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(namesIn(dir.path()), Names{});
}

TEST_F(PlatformTest, OpenWithoutCreateDoesNotCreate) {
  errno = 0;
  EXPECT_EQ(posix().open((dir / "missing").c_str(), ACCESS_READWRITE, SHARE_COMPAT, 0), BAD_HANDLE);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(namesIn(dir.path()), Names{});
}

TEST_F(PlatformTest, SeveralCaseVariantsAreNoMatch) {
  ASSERT_TRUE(writeFile(dir / "abc", "lower"));
  ASSERT_TRUE(writeFile(dir / "ABC", "upper"));
  const std::string mixed = dir / "Abc";
  errno = 0;
  EXPECT_EQ(posix().open(mixed.c_str(), ACCESS_READ, SHARE_COMPAT, 0), BAD_HANDLE);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(posix().exists(mixed.c_str()));
  // Neither creating a third variant nor renaming onto one is allowed.
  errno = 0;
  EXPECT_EQ(openCreate(mixed), BAD_HANDLE);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_TRUE(writeFile(dir / "src", "s"));
  EXPECT_EQ(posix().renameNoReplace((dir / "src").c_str(), mixed.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(namesIn(dir.path()), (Names{"ABC", "abc", "src"}));
  // The exact spellings still work.
  EXPECT_EQ(readThrough(dir / "abc"), "lower");
}

TEST_F(PlatformTest, OpeningADirectoryFails) {
  ASSERT_TRUE(testsupport::makeDirectory(dir / "NEWS"));
  for (int access : {ACCESS_READ, ACCESS_READWRITE}) {
    errno = 0;
    EXPECT_EQ(posix().open((dir / "news").c_str(), access, SHARE_DENY_WRITE, 0), BAD_HANDLE);
    EXPECT_EQ(errno, EISDIR) << "access " << access;
  }
}

TEST_F(PlatformTest, IsDirectoryResolvesCase) {
  ASSERT_TRUE(testsupport::makeDirectory(dir / "NEWS"));
  ASSERT_TRUE(writeFile(dir / "ACTIVE", ""));
  EXPECT_TRUE(posix().isDirectory((dir / "news").c_str()));
  EXPECT_TRUE(posix().isDirectory((dir / "NEWS").c_str()));
  EXPECT_FALSE(posix().isDirectory((dir / "active").c_str()));
  EXPECT_FALSE(posix().isDirectory((dir / "missing").c_str()));
  EXPECT_TRUE(posix().exists((dir / "active").c_str()));
}

TEST_F(PlatformTest, MakeDirTreatsACaseVariantAsExisting) {
  ASSERT_TRUE(testsupport::makeDirectory(dir / "NEWS"));
  errno = 0;
  EXPECT_EQ(posix().makeDir((dir / "news").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(posix().makeDir((dir / "news\\Sub").c_str()), 0);
  EXPECT_EQ(namesIn(dir.path()), Names{"NEWS"});
  EXPECT_EQ(namesIn(dir / "NEWS"), Names{"Sub"});
  errno = 0;
  EXPECT_EQ(posix().makeDir((dir / "a/b").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformTest, RenameNoReplaceRefusesAnExistingTarget) {
  struct Case {
    const char* target;  // existing file
    const char* to;      // requested target name
  };
  for (const Case& c : {Case{"global", "global"}, Case{"GLOBAL", "global"}, Case{"global", "GLOBAL"}}) {
    ScratchDir d;
    ASSERT_TRUE(writeFile(d / "config", "new settings"));
    ASSERT_TRUE(writeFile(d / c.target, "old settings"));
    errno = 0;
    EXPECT_EQ(posix().renameNoReplace((d / "config").c_str(), (d / c.to).c_str()), -1) << c.target;
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readFile(d / "config"), "new settings");
    EXPECT_EQ(readFile(d / c.target), "old settings");
    EXPECT_EQ(namesIn(d.path()).size(), 2u);
  }
}

TEST_F(PlatformTest, RenameNoReplaceFindsTheSourceByCase) {
  ASSERT_TRUE(writeFile(dir / "CONFIG", "settings"));
  ASSERT_EQ(posix().renameNoReplace((dir / "config").c_str(), (dir / "global").c_str()), 0) << strerror(errno);
  EXPECT_EQ(namesIn(dir.path()), Names{"global"});
  EXPECT_EQ(readFile(dir / "global"), "settings");
  errno = 0;
  EXPECT_EQ(posix().renameNoReplace((dir / "config").c_str(), (dir / "other").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformTest, RenameReplaceOverwritesTheExistingVariant) {
  ASSERT_TRUE(testsupport::makeDirectory(dir / "OVERVIEW"));
  ASSERT_TRUE(writeFile(dir / "OVERVIEW/COMP.LANG", "old"));
  ASSERT_TRUE(writeFile(dir / "convert.tmp", "new"));
  ASSERT_EQ(posix().renameReplace((dir / "CONVERT.TMP").c_str(), (dir / "overview/comp.lang").c_str()), 0)
      << strerror(errno);
  EXPECT_EQ(namesIn(dir.path()), Names{"OVERVIEW"});
  EXPECT_EQ(namesIn(dir / "OVERVIEW"), Names{"COMP.LANG"});
  EXPECT_EQ(readFile(dir / "OVERVIEW/COMP.LANG"), "new");
  // Without an existing target, the given spelling is used.
  ASSERT_TRUE(writeFile(dir / "convert.tmp", "more"));
  ASSERT_EQ(posix().renameReplace((dir / "convert.tmp").c_str(), (dir / "overview/Misc").c_str()), 0);
  EXPECT_EQ(namesIn(dir / "OVERVIEW"), (Names{"COMP.LANG", "Misc"}));
}

TEST_F(PlatformTest, RemoveResolvesCase) {
  ASSERT_TRUE(writeFile(dir / "HISTORY.DIR", "x"));
  EXPECT_EQ(posix().remove((dir / "history.dir").c_str()), 0);
  EXPECT_EQ(namesIn(dir.path()), Names{});
  errno = 0;
  EXPECT_EQ(posix().remove((dir / "history.dir").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformTest, ListDirGivesEveryEntryIncludingDots) {
  ASSERT_TRUE(testsupport::makeDirectory(dir / "NEWS"));
  ASSERT_TRUE(writeFile(dir / "NEWS/19001", ""));
  ASSERT_TRUE(writeFile(dir / "NEWS/.hidden", ""));
  ASSERT_TRUE(testsupport::makeDirectory(dir / "NEWS/SUB"));
  Names names{"stale"};
  ASSERT_EQ(posix().listDir((dir / "news").c_str(), names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Names{".", "..", ".hidden", "19001", "SUB"}));
  errno = 0;
  EXPECT_EQ(posix().listDir((dir / "none").c_str(), names), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformTest, HandleOperations) {
  File f(openCreate(dir / "data"));
  ASSERT_TRUE(f.isOpen());
  EXPECT_EQ(posix().write(f.get(), "0123456789", 10), 10);
  EXPECT_EQ(posix().writeAt(f.get(), "AB", 2, 4), 2);
  EXPECT_EQ(posix().fileSize(f.get()), 10);
  char buf[8] = {};
  EXPECT_EQ(posix().readAt(f.get(), buf, 4, 3), 4);
  EXPECT_EQ(std::string(buf, 4), "3AB6");
  // pread/pwrite leave the offset where write put it.
  EXPECT_EQ(posix().seek(f.get(), 0, SEEK_CUR), 10);
  EXPECT_EQ(posix().read(f.get(), buf, 4), 0);
  EXPECT_EQ(posix().seek(f.get(), -3, SEEK_END), 7);
  EXPECT_EQ(posix().read(f.get(), buf, 8), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(posix().sync(f.get()), 0);
  EXPECT_EQ(f.close(), 0);
  EXPECT_EQ(readFile(dir / "data"), "0123AB6789");
}

TEST_F(PlatformTest, ReadOnlyOpenRefusesWrites) {
  ASSERT_TRUE(writeFile(dir / "ro", "abc"));
  File f(posix().open((dir / "ro").c_str(), ACCESS_READ, SHARE_COMPAT, OPEN_TRUNCATE));
  ASSERT_TRUE(f.isOpen());
  EXPECT_EQ(posix().write(f.get(), "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  f.reset();
  EXPECT_EQ(readFile(dir / "ro"), "abc");
}

TEST_F(PlatformTest, FreeSpace) {
  EXPECT_GT(posix().freeSpace(dir.path().c_str()), 0u);
  EXPECT_EQ(posix().freeSpace((dir / "missing/deeper").c_str()), 0u);
}

TEST_F(PlatformTest, GetEnv) {
  ASSERT_EQ(::setenv("PLATFORM_TEST_VAR", "C:\\TAVO", 1), 0);
  EXPECT_STREQ(posix().getEnv("PLATFORM_TEST_VAR"), "C:\\TAVO");
  ::unsetenv("PLATFORM_TEST_VAR");
  EXPECT_EQ(posix().getEnv("PLATFORM_TEST_VAR"), nullptr);
}

TEST(PlatformScope, InstallsAndRestores) {
  EXPECT_EQ(&current(), &posix());
  FaultPlatform outer(posix());
  {
    ScopedPlatform useOuter(outer);
    EXPECT_EQ(&current(), &outer);
    FaultPlatform inner(outer);
    {
      ScopedPlatform useInner(inner);
      EXPECT_EQ(&current(), &inner);
    }
    EXPECT_EQ(&current(), &outer);
  }
  EXPECT_EQ(&current(), &posix());
}

// ---- owners and permission bits ------------------------------------------------

mode_t bitsOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What a new file takes from the one it is to replace, by the original's kind.
struct OwnershipCase {
  const char* rule;
  int kind;      // 0 a regular file, 1 a link to one, 2 a directory, 3 missing
  mode_t bits;   // of the original (of the link's target)
  bool copied;   // the new file takes the bits; else it keeps its own
  mode_t taken;  // what it takes
};

void PrintTo(const OwnershipCase& c, std::ostream* os) { *os << c.rule; }

class CopyOwnership : public PlatformTest, public ::testing::WithParamInterface<OwnershipCase> {};

TEST_P(CopyOwnership, TheNewFileTakesTheOriginalsPermissionBits) {
  const OwnershipCase& c = GetParam();
  const std::string original = dir / "orig";
  const std::string target = dir / "target";
  switch (c.kind) {
    case 0:
      writeFile(original, "old");
      ASSERT_EQ(::chmod(original.c_str(), c.bits), 0);
      break;
    case 1:
      writeFile(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), c.bits), 0);
      ASSERT_EQ(::symlink(target.c_str(), original.c_str()), 0);
      break;
    case 2:
      ASSERT_EQ(::mkdir(original.c_str(), c.bits), 0);
      ASSERT_EQ(::chmod(original.c_str(), c.bits), 0);
      break;
    default:
      break;
  }
  File created(posix().open((dir / "new").c_str(), ACCESS_WRITE, SHARE_COMPAT, OPEN_TEMPORARY));
  ASSERT_TRUE(created.isOpen());
  ASSERT_EQ(::fchmod(created.get(), 0644), 0);
  EXPECT_EQ(posix().copyOwnership(created.get(), original.c_str()), 0);
  EXPECT_EQ(bitsOf(dir / "new"), c.copied ? c.taken : 0644u) << std::oct << bitsOf(dir / "new");
}

INSTANTIATE_TEST_SUITE_P(
    Originals, CopyOwnership,
    ::testing::Values(OwnershipCase{"APrivateFileMakesItPrivate", 0, 0600, true, 0600},
                      OwnershipCase{"AReadOnlyFileMakesItReadOnly", 0, 0440, true, 0440},
                      OwnershipCase{"ASetUserIdBitIsNotTaken", 0, 04755, true, 0755},
                      OwnershipCase{"ALinkGivesNothing", 1, 0600, false, 0},
                      OwnershipCase{"ADirectoryGivesNothing", 2, 0700, false, 0},
                      OwnershipCase{"AMissingOriginalGivesNothing", 3, 0, false, 0}),
    [](const auto& info) { return std::string(info.param.rule); });

// Root's new file or directory in a directory of someone else's is theirs;
// the owner of a replaced file passes to the new one.
TEST_F(PlatformTest, RootsNewFilesBelongToTheDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t USER = 65534;
  constexpr gid_t GROUP = 65534;
  const std::string home = dir / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), USER, GROUP), 0);
  struct stat st;
  for (const int flags : {OPEN_CREATE, OPEN_TEMPORARY}) {
    const std::string path = home + "/made" + std::to_string(flags);
    File f(posix().open(path.c_str(), ACCESS_WRITE, SHARE_COMPAT, flags));
    ASSERT_TRUE(f.isOpen());
    ASSERT_EQ(::fstat(f.get(), &st), 0);
    EXPECT_EQ(st.st_uid, USER) << flags;
    EXPECT_EQ(st.st_gid, GROUP) << flags;
  }
  const std::string made = home + "/made";
  ASSERT_EQ(posix().makeDir(made.c_str()), 0);
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, USER);
  EXPECT_EQ(st.st_gid, GROUP);
  // An existing file opened for writing is left as it is.
  const std::string mine = home + "/mine";
  writeFile(mine, "x");
  File kept(posix().open(mine.c_str(), ACCESS_WRITE, SHARE_COMPAT, OPEN_CREATE));
  ASSERT_TRUE(kept.isOpen());
  ASSERT_EQ(::fstat(kept.get(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  const std::string other = dir / "other";
  writeFile(other, "old");
  ASSERT_EQ(::chown(other.c_str(), 1234, 5678), 0);
  File created(posix().open((dir / "new").c_str(), ACCESS_WRITE, SHARE_COMPAT, OPEN_TEMPORARY));
  ASSERT_TRUE(created.isOpen());
  ASSERT_EQ(posix().copyOwnership(created.get(), other.c_str()), 0);
  ASSERT_EQ(::fstat(created.get(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
}

// ---- sharing -------------------------------------------------------------------

struct SharingCase {
  const char* name;
  int firstAccess, firstShare;
  int secondAccess, secondShare;
  bool refused;
};

void PrintTo(const SharingCase& c, std::ostream* os) { *os << c.name; }

class PlatformSharing : public PlatformTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(PlatformSharing, SecondOpenerMeetsTheFirstOnesDenyMode) {
  const SharingCase& c = GetParam();
  ASSERT_TRUE(writeFile(dir / "HISTORY.PAG", "pages"));
  File first(posix().open((dir / "HISTORY.PAG").c_str(), c.firstAccess, c.firstShare, 0));
  ASSERT_TRUE(first.isOpen());
  errno = 0;
  File second(posix().open((dir / "history.pag").c_str(), c.secondAccess, c.secondShare, 0));
  if (c.refused) {
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(errno, ERR_LOCKED);
    // Once the first opener is gone the file is free again.
    first.reset();
    File again(posix().open((dir / "history.pag").c_str(), c.secondAccess, c.secondShare, 0));
    EXPECT_TRUE(again.isOpen());
  } else {
    EXPECT_TRUE(second.isOpen()) << strerror(errno);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PlatformSharing,
    ::testing::Values(
        SharingCase{"ReadersDenyingWriteCoexist", ACCESS_READ, SHARE_DENY_WRITE, ACCESS_READ, SHARE_DENY_WRITE, false},
        SharingCase{"WriterRefusedWhileReaderDeniesWrite", ACCESS_READ, SHARE_DENY_WRITE, ACCESS_READWRITE,
                    SHARE_DENY_WRITE, true},
        SharingCase{"ReaderRefusedWhileWriterDeniesWrite", ACCESS_READWRITE, SHARE_DENY_WRITE, ACCESS_READ,
                    SHARE_DENY_WRITE, true},
        SharingCase{"WriteOnlyDenyWriteIsExclusive", ACCESS_WRITE, SHARE_DENY_WRITE, ACCESS_READ, SHARE_DENY_WRITE,
                    true},
        SharingCase{"DenyAllRefusesDenyWriteReader", ACCESS_READWRITE, SHARE_DENY_ALL, ACCESS_READ, SHARE_DENY_WRITE,
                    true},
        SharingCase{"DenyAllRefusesDenyAll", ACCESS_READWRITE, SHARE_DENY_ALL, ACCESS_READWRITE, SHARE_DENY_ALL, true},
        SharingCase{"ReaderDenyAllRefusesReader", ACCESS_READ, SHARE_DENY_ALL, ACCESS_READ, SHARE_DENY_WRITE, true},
        SharingCase{"CompatibilityIgnoresDenyAll", ACCESS_READWRITE, SHARE_DENY_ALL, ACCESS_READWRITE, SHARE_COMPAT,
                    false},
        SharingCase{"CompatibilityHolderStopsNobody", ACCESS_READWRITE, SHARE_COMPAT, ACCESS_READWRITE, SHARE_DENY_ALL,
                    false}),
    [](const ::testing::TestParamInfo<SharingCase>& info) { return std::string(info.param.name); });

TEST_F(PlatformTest, RefusedTruncatingCreateLeavesTheDataAlone) {
  ASSERT_TRUE(writeFile(dir / "HISTORY.PAG", "the reader's pages"));
  File reader(posix().open((dir / "HISTORY.PAG").c_str(), ACCESS_READ, SHARE_DENY_WRITE, 0));
  ASSERT_TRUE(reader.isOpen());
  errno = 0;
  EXPECT_EQ(posix().open((dir / "history.pag").c_str(), ACCESS_READWRITE, SHARE_DENY_WRITE,
                         OPEN_CREATE | OPEN_TRUNCATE),
            BAD_HANDLE);
  EXPECT_EQ(errno, ERR_LOCKED);
  EXPECT_EQ(readFile(dir / "HISTORY.PAG"), "the reader's pages");
  EXPECT_EQ(namesIn(dir.path()), Names{"HISTORY.PAG"});
  reader.reset();
  File writer(posix().open((dir / "history.pag").c_str(), ACCESS_READWRITE, SHARE_DENY_WRITE,
                           OPEN_CREATE | OPEN_TRUNCATE));
  ASSERT_TRUE(writer.isOpen());
  EXPECT_EQ(readFile(dir / "HISTORY.PAG"), "");
}

}  // namespace
}  // namespace platform
