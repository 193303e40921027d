// What the platform refuses to open: links where it would write, files that
// are not regular, and the temporary files that are created anew.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_text.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace platform {
namespace {

using testsupport::namesIn;
using testsupport::readFile;
using ::testsupport::ScratchDir;
using testsupport::writeFile;
using Names = std::vector<std::string>;

using ::testsupport::exists;
using ::testsupport::isLink;

// A store directory and, beside it, a file that must never change.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::makeDirectory(store()));
    ASSERT_TRUE(writeFile(target(), "precious"));
  }
  std::string store() { return dir / "store"; }
  std::string inStore(const std::string& name) { return store() + "/" + name; }
  std::string target() { return dir / "target"; }
  std::string absent() { return dir / "absent"; }
  void plant(const std::string& name, const std::string& to) {
    ASSERT_EQ(::symlink(to.c_str(), inStore(name).c_str()), 0) << strerror(errno);
  }

  ScratchDir dir;
};

struct WriteCase {
  const char* name;
  int access;
  int flags;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class LinkRefused : public LinkTest, public ::testing::WithParamInterface<WriteCase> {};

// Through the exact name and through a case variant, to a file or to
// nothing: neither the target nor a new file appears, the link stays.
TEST_P(LinkRefused, AtTheLastComponentOfAnOpenThatCanWrite) {
  const WriteCase& c = GetParam();
  struct Planted {
    const char* onDisk;
    const char* requested;
    bool dangling;
  };
  for (const Planted& p : {Planted{"history.pag", "history.pag", false}, Planted{"HISTORY.PAG", "history.pag", false},
                           Planted{"history.pag", "history.pag", true}, Planted{"HISTORY.PAG", "history.pag", true}}) {
    SCOPED_TRACE(std::string(p.onDisk) + (p.dangling ? " dangling" : ""));
    plant(p.onDisk, p.dangling ? absent() : target());
    errno = 0;
    EXPECT_EQ(posix().open(inStore(p.requested).c_str(), c.access, SHARE_DENY_WRITE, c.flags), BAD_HANDLE);
    EXPECT_EQ(errno, ERR_SYMLINK);
    EXPECT_EQ(readFile(target()), "precious");
    EXPECT_FALSE(exists(absent()));
    EXPECT_EQ(namesIn(store()), Names{p.onDisk});
    EXPECT_TRUE(isLink(inStore(p.onDisk)));
    ASSERT_EQ(::unlink(inStore(p.onDisk).c_str()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Opens, LinkRefused,
    ::testing::Values(WriteCase{"CreateTruncate", ACCESS_READWRITE, OPEN_CREATE | OPEN_TRUNCATE | OPEN_MAPPED},
                      WriteCase{"ReadWrite", ACCESS_READWRITE, 0}, WriteCase{"WriteOnly", ACCESS_WRITE, OPEN_TRUNCATE},
                      WriteCase{"ReadCreating", ACCESS_READ, OPEN_CREATE},
                      WriteCase{"Temporary", ACCESS_WRITE, OPEN_TEMPORARY}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(LinkTest, ReadingFollowsLinks) {
  plant("active", target());
  ASSERT_EQ(::symlink(dir.path().c_str(), inStore("news").c_str()), 0);
  for (const std::string& name : {std::string("active"), std::string("ACTIVE"), std::string("news/target")}) {
    File f(posix().open(inStore(name).c_str(), ACCESS_READ, SHARE_DENY_WRITE, 0));
    ASSERT_TRUE(f.isOpen()) << name << ": " << strerror(errno);
    char buf[16] = {};
    EXPECT_EQ(posix().read(f.get(), buf, sizeof buf), 8) << name;
    EXPECT_STREQ(buf, "precious");
  }
  // A loop is no link refused: the read says what the system says.
  plant("loop", inStore("loop"));
  errno = 0;
  EXPECT_EQ(posix().open(inStore("loop").c_str(), ACCESS_READ, SHARE_DENY_WRITE, 0), BAD_HANDLE);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(errorText(errno), std::string("Too many levels of symbolic links"));
  // A linked directory on the way is no link in the last component.
  File w(posix().open(inStore("news/new").c_str(), ACCESS_READWRITE, SHARE_COMPAT, OPEN_CREATE));
  EXPECT_TRUE(w.isOpen()) << strerror(errno);
  EXPECT_TRUE(exists(dir / "new"));
}

TEST_F(LinkTest, RenameNoReplaceReportsALinkAtTheTarget) {
  ASSERT_TRUE(writeFile(inStore("config"), "settings"));
  for (const std::string& to : {target(), absent()}) {
    plant("GLOBAL", to);
    errno = 0;
    EXPECT_EQ(posix().renameNoReplace(inStore("config").c_str(), inStore("global").c_str()), -1);
    EXPECT_EQ(errno, ERR_SYMLINK);
    EXPECT_EQ(readFile(inStore("config")), "settings");
    EXPECT_TRUE(isLink(inStore("GLOBAL")));
    ASSERT_EQ(::unlink(inStore("GLOBAL").c_str()), 0);
  }
  EXPECT_EQ(readFile(target()), "precious");
  EXPECT_FALSE(exists(absent()));
}

TEST_F(LinkTest, RenameReplaceReplacesTheLinkItself) {
  for (const std::string& to : {target(), absent()}) {
    ASSERT_TRUE(writeFile(inStore("convert.tmp"), "converted"));
    plant("COMP.0", to);
    ASSERT_EQ(posix().renameReplace(inStore("convert.tmp").c_str(), inStore("comp.0").c_str()), 0)
        << strerror(errno);
    EXPECT_FALSE(isLink(inStore("COMP.0")));
    EXPECT_EQ(readFile(inStore("COMP.0")), "converted");
    EXPECT_EQ(namesIn(store()), Names{"COMP.0"});
    ASSERT_EQ(::unlink(inStore("COMP.0").c_str()), 0);
  }
  EXPECT_EQ(readFile(target()), "precious");
  EXPECT_FALSE(exists(absent()));
}

// ---- temporaries -----------------------------------------------------------------

TEST_F(LinkTest, TemporaryReplacesAStaleFileWithANewOne) {
  struct Case {
    const char* stale;  // left by an earlier run, or null
    Names after;
  };
  for (const Case& c : {Case{nullptr, {"history.dtm"}}, Case{"history.dtm", {"history.dtm"}},
                        Case{"HISTORY.DTM", {"history.dtm"}}}) {
    SCOPED_TRACE(c.stale ? c.stale : "none");
    if (c.stale) {
      ASSERT_TRUE(writeFile(inStore(c.stale), "stale directory"));
    }
    File f(posix().open(inStore("history.dtm").c_str(), ACCESS_WRITE, SHARE_DENY_WRITE, OPEN_TEMPORARY));
    ASSERT_TRUE(f.isOpen()) << strerror(errno);
    EXPECT_EQ(posix().fileSize(f.get()), 0);
    EXPECT_EQ(posix().write(f.get(), "new", 3), 3);
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(namesIn(store()), c.after);
    EXPECT_EQ(readFile(inStore("history.dtm")), "new");
    ASSERT_EQ(::unlink(inStore("history.dtm").c_str()), 0);
  }
}

TEST_F(LinkTest, TemporaryRefusesWhatIsNoRegularFile) {
  ASSERT_TRUE(testsupport::makeDirectory(inStore("dir.dtm")));
  ASSERT_EQ(::mkfifo(inStore("fifo.dtm").c_str(), 0666), 0);
  struct Case {
    const char* name;
    int err;
  };
  for (const Case& c : {Case{"dir.dtm", EISDIR}, Case{"FIFO.DTM", ERR_NOT_REGULAR}}) {
    errno = 0;
    EXPECT_EQ(posix().open(inStore(c.name).c_str(), ACCESS_WRITE, SHARE_COMPAT, OPEN_TEMPORARY), BAD_HANDLE);
    EXPECT_EQ(errno, c.err) << c.name;
  }
  EXPECT_EQ(namesIn(store()), (Names{"dir.dtm", "fifo.dtm"}));
}

TEST_F(LinkTest, StreamModeWbxOpensATemporary) {
  ASSERT_TRUE(writeFile(inStore("convert.tmp"), "left over from a killed run"));
  auto out = Stream::open(inStore("convert.tmp").c_str(), "wbx");
  ASSERT_TRUE(out) << strerror(errno);
  EXPECT_EQ(out->write("x", 1), 1u);
  EXPECT_TRUE(out->close());
  EXPECT_EQ(readFile(inStore("convert.tmp")), "x");
  ASSERT_EQ(::unlink(inStore("convert.tmp").c_str()), 0);
  plant("convert.tmp", target());
  errno = 0;
  EXPECT_EQ(Stream::open(inStore("convert.tmp").c_str(), "wbx"), nullptr);
  EXPECT_EQ(errno, ERR_SYMLINK);
  EXPECT_EQ(readFile(target()), "precious");
}

// ---- files that are not regular --------------------------------------------------

struct SpecialCase {
  const char* name;
  int access;
};

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

class SpecialFile : public LinkTest, public ::testing::WithParamInterface<SpecialCase> {
 protected:
  // Makes each kind of file that is not a regular one under `name`.
  void makeAll() {
    ASSERT_EQ(::mkfifo(inStore("fifo").c_str(), 0666), 0);
    ASSERT_EQ(::symlink("/dev/zero", inStore("zero").c_str()), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = inStore("socket");
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    ::close(s);
  }
};

// In a child with an alarm: an open that blocks on a FIFO fails by the
// signal instead of hanging the test run.
TEST_P(SpecialFile, IsRefusedWithoutBlocking) {
  const SpecialCase& c = GetParam();
  makeAll();
  for (const char* name : {"fifo", "FIFO", "zero", "socket"}) {
    // Read-only: a link is followed, and still no special file is read.
    if (c.access != ACCESS_READ && std::strcmp(name, "zero") == 0) continue;
    const std::string path = inStore(name);
    EXPECT_EXIT(
        {
          ::alarm(20);
          errno = 0;
          const Handle h = posix().open(path.c_str(), c.access, SHARE_DENY_WRITE, 0);
          std::_Exit(h == BAD_HANDLE && errno == ERR_NOT_REGULAR ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Access, SpecialFile,
                         ::testing::Values(SpecialCase{"Read", ACCESS_READ}, SpecialCase{"Write", ACCESS_WRITE},
                                           SpecialCase{"ReadWrite", ACCESS_READWRITE}),
                         [](const ::testing::TestParamInfo<SpecialCase>& info) { return std::string(info.param.name); });

TEST_F(LinkTest, ALinkToADeviceIsRefusedWhereItWouldBeWritten) {
  plant("history.pag", "/dev/null");
  errno = 0;
  EXPECT_EQ(posix().open(inStore("history.pag").c_str(), ACCESS_READWRITE, SHARE_COMPAT, OPEN_CREATE | OPEN_TRUNCATE),
            BAD_HANDLE);
  EXPECT_EQ(errno, ERR_SYMLINK);
}

TEST_F(LinkTest, ARegularFileOpensBlockingAsBefore) {
  ASSERT_TRUE(writeFile(inStore("19000"), "day"));
  File f(posix().open(inStore("19000").c_str(), ACCESS_READ, SHARE_DENY_WRITE, 0));
  ASSERT_TRUE(f.isOpen());
  EXPECT_EQ(::fcntl(f.get(), F_GETFL) & O_NONBLOCK, 0);
}

// ---- texts -------------------------------------------------------------------------

TEST(ErrorText, ThePlatformsOwnCodes) {
  struct Case {
    int err;
    const char* text;
    int number;
    bool denied;
  } cases[] = {
      {ERR_SYMLINK, "is a symbolic link, not replaced", ELOOP, true},
      {ERR_NOT_REGULAR, "not a regular file", EINVAL, true},
      {ERR_LOCKED, "locked by another program", EACCES, true},
      {EACCES, std::strerror(EACCES), EACCES, true},
      {ENOENT, std::strerror(ENOENT), ENOENT, false},
      {EISDIR, std::strerror(EISDIR), EISDIR, false},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(errorText(c.err), c.text) << c.err;
    EXPECT_EQ(errnoNumber(c.err), c.number) << c.err;
    EXPECT_EQ(accessDenied(c.err), c.denied) << c.err;
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// What isLink answers, name by name, the last component found in any case.
TEST_F(LinkTest, IsLinkTellsALinkFromWhatItPointsTo) {
  ASSERT_TRUE(testsupport::makeDirectory(inStore("SUB")));
  ASSERT_TRUE(writeFile(inStore("file"), "x"));
  plant("dir-link", dir.path());
  plant("FILE-LINK", target());
  plant("dangling", absent());
  const struct {
    const char* name;
    bool link;
  } rows[] = {{"dir-link", true},   {"file-link", true}, {"dangling", true}, {"SUB", false},
              {"sub", false},       {"file", false},     {"missing", false}, {"dir-link/target", false}};
  for (const auto& r : rows) EXPECT_EQ(posix().isLink(inStore(r.name).c_str()), r.link) << r.name;
}

// One file however its name reaches it: through a link, in another letter
// case, and after a rename puts it under another name; a replaced file is
// another one.
TEST_F(LinkTest, AStampNamesTheFileItselfThroughLinksCaseAndRenames) {
  ASSERT_TRUE(writeFile(inStore("a.0"), "old"));
  ASSERT_TRUE(writeFile(inStore("new.tmp"), "new"));
  plant("link.0", "a.0");
  auto identity = [](const std::string& path) {
    FileStamp s;
    EXPECT_EQ(posix().stamp(path.c_str(), s), 0) << path;
    return std::make_pair(s.device, s.inode);
  };
  const auto old = identity(inStore("a.0"));
  EXPECT_EQ(identity(inStore("link.0")), old);
  EXPECT_EQ(identity(inStore("A.0")), old);
  EXPECT_NE(identity(inStore("new.tmp")), old);
  const auto written = identity(inStore("new.tmp"));
  // An open handle keeps naming the file it was opened on.
  File held(posix().open(inStore("a.0").c_str(), ACCESS_READ, SHARE_COMPAT, 0));
  ASSERT_TRUE(held.isOpen());
  ASSERT_EQ(posix().renameReplace(inStore("new.tmp").c_str(), inStore("a.0").c_str()), 0);
  EXPECT_EQ(identity(inStore("a.0")), written);
  EXPECT_EQ(identity(inStore("link.0")), written);
  FileStamp atHandle;
  ASSERT_EQ(posix().stampOf(held.get(), atHandle), 0);
  EXPECT_EQ(std::make_pair(atHandle.device, atHandle.inode), old);
  EXPECT_EQ(atHandle.size, 3);
  FileStamp none;
  errno = 0;
  EXPECT_EQ(posix().stamp(inStore("missing").c_str(), none), -1);
  EXPECT_EQ(errno, ENOENT);
  plant("dangling", absent());
  errno = 0;
  EXPECT_EQ(posix().stamp(inStore("dangling").c_str(), none), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(LinkTest, SyncDirectoryFindsTheDirectoryInAnyCaseAndFailsForNone) {
  ASSERT_TRUE(testsupport::makeDirectory(inStore("OVERVIEW")));
  EXPECT_EQ(posix().syncDirectory(inStore("overview").c_str()), 0);
  EXPECT_EQ(posix().syncDirectory(store().c_str()), 0);
  errno = 0;
  EXPECT_EQ(posix().syncDirectory(inStore("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(writeFile(inStore("file"), "x"));
  errno = 0;
  EXPECT_EQ(posix().syncDirectory(inStore("file").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
}  // namespace platform
