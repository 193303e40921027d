// What a program that only reads the store, and writes a stream, asks of the
// platform: a sharing lock let go of and taken again on an open handle, a
// file's stamp, whether a handle is a terminal, a broken pipe as EPIPE, and
// its own temporary removed when a signal stops it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/error_text.h"
#include "platform/interrupt.h"
#include "platform/platform.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace platform {
namespace {

using ::testsupport::readFile;
using ::testsupport::ScratchDir;
using ::testsupport::writeFile;

class ReaderServices : public ::testing::Test {
 protected:
  Handle openReader(const std::string& name, int flags = 0) {
    return posix().open((dir / name).c_str(), ACCESS_READ, SHARE_DENY_WRITE, flags);
  }
  // Whether a writer that denies others writing gets in now.
  bool writerGetsIn(const std::string& name) {
    File w(posix().open((dir / name).c_str(), ACCESS_READWRITE, SHARE_DENY_WRITE, 0));
    return w.isOpen();
  }
  ScratchDir dir;
};

TEST_F(ReaderServices, ALockLetGoOfAdmitsAWriterAndIsTakenAgain) {
  ASSERT_TRUE(writeFile(dir / "f", "0123456789"));
  File reader(openReader("f"));
  ASSERT_TRUE(reader.isOpen());
  EXPECT_FALSE(writerGetsIn("f"));
  ASSERT_EQ(posix().setSharing(reader.get(), ACCESS_READ, SHARE_COMPAT), 0);
  EXPECT_TRUE(writerGetsIn("f"));
  ASSERT_EQ(posix().setSharing(reader.get(), ACCESS_READ, SHARE_DENY_WRITE), 0);
  EXPECT_FALSE(writerGetsIn("f"));
  // Taken twice is held once.
  ASSERT_EQ(posix().setSharing(reader.get(), ACCESS_READ, SHARE_DENY_WRITE), 0);
  ASSERT_EQ(posix().setSharing(reader.get(), ACCESS_READ, SHARE_COMPAT), 0);
  EXPECT_TRUE(writerGetsIn("f"));
}

TEST_F(ReaderServices, ALockAWriterHoldsIsRefusedAndNoneIsHeld) {
  ASSERT_TRUE(writeFile(dir / "f", "0123456789"));
  File reader(openReader("f"));
  ASSERT_EQ(posix().setSharing(reader.get(), ACCESS_READ, SHARE_COMPAT), 0);
  {
    File writer(posix().open((dir / "f").c_str(), ACCESS_READWRITE, SHARE_DENY_WRITE, 0));
    ASSERT_TRUE(writer.isOpen());
    errno = 0;
    EXPECT_EQ(posix().setSharing(reader.get(), ACCESS_READ, SHARE_DENY_WRITE), -1);
    EXPECT_EQ(errno, ERR_LOCKED);
  }
  // The refusal left nothing behind: the next writer gets in, and so does
  // the reader afterwards.
  EXPECT_TRUE(writerGetsIn("f"));
  EXPECT_EQ(posix().setSharing(reader.get(), ACCESS_READ, SHARE_DENY_WRITE), 0);
}

// Cut short while no lock was held, a mapped file is read by calls, which
// see the end, until the lock is back; then the mapping serves the file as it
// is now. Touching the mapping past the new end would be SIGBUS.
TEST_F(ReaderServices, AMappingIsNotReadWhileItsLockIsLetGoOf) {
  const std::string bytes(3 * 4096, 'x');
  ASSERT_TRUE(writeFile(dir / "f", bytes));
  File reader(openReader("f", OPEN_MAPPED));
  ASSERT_TRUE(reader.isOpen());
  Platform& os = posix();
  ASSERT_NE(os.mappedAt(reader.get(), 8, 8000), nullptr);
  ASSERT_EQ(os.setSharing(reader.get(), ACCESS_READ, SHARE_COMPAT), 0);
  EXPECT_EQ(os.mappedAt(reader.get(), 8, 0), nullptr);
  ASSERT_EQ(::truncate((dir / "f").c_str(), 100), 0);
  char buf[16];
  EXPECT_EQ(os.readAt(reader.get(), buf, 16, 8000), 0);
  EXPECT_EQ(os.readAt(reader.get(), buf, 16, 96), 4);
  ASSERT_EQ(os.setSharing(reader.get(), ACCESS_READ, SHARE_DENY_WRITE), 0);
  EXPECT_EQ(os.mappedAt(reader.get(), 8, 8000), nullptr);
  EXPECT_EQ(os.readAt(reader.get(), buf, 16, 8000), 0);
  const uint8_t* p = os.mappedAt(reader.get(), 100, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 100), bytes.substr(0, 100));
  // Grown again meanwhile: the new bytes are mapped once the lock is back.
  ASSERT_EQ(os.setSharing(reader.get(), ACCESS_READ, SHARE_COMPAT), 0);
  ASSERT_TRUE(writeFile(dir / "f", bytes + "tail"));
  ASSERT_EQ(os.setSharing(reader.get(), ACCESS_READ, SHARE_DENY_WRITE), 0);
  p = os.mappedAt(reader.get(), 4, 3 * 4096);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "tail");
}

TEST_F(ReaderServices, AStampTellsAChangedOrReplacedFile) {
  ASSERT_TRUE(writeFile(dir / "HISTORY.DIR", "one"));
  Platform& os = posix();
  FileStamp first, again, later;
  ASSERT_EQ(os.stamp((dir / "history.dir").c_str(), first), 0);
  EXPECT_EQ(first.size, 3);
  ASSERT_EQ(os.stamp((dir / "HISTORY.DIR").c_str(), again), 0);
  EXPECT_EQ(first, again);
  // Replaced by a rename: another file under the same name.
  ASSERT_TRUE(writeFile(dir / "new", "one"));
  ASSERT_EQ(os.renameReplace((dir / "new").c_str(), (dir / "HISTORY.DIR").c_str()), 0);
  ASSERT_EQ(os.stamp((dir / "HISTORY.DIR").c_str(), later), 0);
  EXPECT_FALSE(later == first);
  EXPECT_EQ(later.size, 3);
  // A link leads to its file.
  ASSERT_EQ(::symlink((dir / "HISTORY.DIR").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(os.stamp((dir / "link").c_str(), again), 0);
  EXPECT_EQ(again, later);
  errno = 0;
  EXPECT_EQ(os.stamp((dir / "missing").c_str(), again), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ReaderServices, OnlyATerminalIsOne) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(posix().isTerminal(fds[0]));
  EXPECT_FALSE(posix().isTerminal(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals";
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  EXPECT_TRUE(posix().isTerminal(slave));
  ::close(slave);
  ::close(master);
}

TEST_F(ReaderServices, ABrokenPipeIsAnErrorOnceIgnored) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setBrokenPipeIgnored(true);
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(3);
    ::close(fds[0]);
    const long r = posix().write(fds[1], "x", 1);
    ::_exit(r == -1 && errno == EPIPE ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(brokenPipeStatus(), 128 + SIGPIPE);
}

// The file listed goes with the signal, which still ends the process; one
// let go of before stays, and an ignored signal stays ignored.
TEST_F(ReaderServices, ASignalRemovesTheFilesListedAndStillEndsTheProcess) {
  const std::string listed = dir / "listed.tmp", unlisted = dir / "unlisted.tmp";
  ASSERT_TRUE(writeFile(listed, "half"));
  ASSERT_TRUE(writeFile(unlisted, "whole"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    { RemovedOnSignal gone(unlisted.c_str()); }
    RemovedOnSignal guard(listed.c_str());
    ::raise(SIGTERM);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(readFile(listed), "<missing>");
  EXPECT_EQ(readFile(unlisted), "whole");

  ASSERT_TRUE(writeFile(listed, "half"));
  const pid_t ignoring = ::fork();
  ASSERT_GE(ignoring, 0);
  if (ignoring == 0) {
    ::signal(SIGHUP, SIG_IGN);
    RemovedOnSignal guard(listed.c_str());
    ::raise(SIGHUP);
    ::_exit(7);
  }
  ASSERT_EQ(::waitpid(ignoring, &status, 0), ignoring);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(readFile(listed), "half");
}

TEST(ProcessId, IsTheOperatingSystemsNumber) { EXPECT_EQ(processId(), static_cast<long>(::getpid())); }

}  // namespace
}  // namespace platform
