// Positional I/O on handles opened with OPEN_MAPPED: every result, byte and
// file length must be what the same calls give on a plain handle.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error_text.h"
#include "platform/fault_platform.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace platform {
namespace {

using testsupport::readFile;
using ::testsupport::ScratchDir;
using testsupport::writeFile;

// How many mappings of the file the process holds; -1 when that cannot be told.
int mappingsOf(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return -1;
  const std::string wanted = real;
  std::free(real);
  std::ifstream maps("/proc/self/maps");
  if (!maps) return -1;
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= wanted.size() && line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0)
      ++count;
  }
  return count;
}

struct Step {
  enum Kind { READ, WRITE, SIZE, APPEND_SEQUENTIAL } kind;
  int64_t offset;
  size_t n;          // bytes to read
  const char* data;  // bytes to write
};

struct Scenario {
  const char* name;
  const char* initial;
  std::vector<Step> steps;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

Step rd(int64_t offset, size_t n) { return {Step::READ, offset, n, nullptr}; }
Step wr(int64_t offset, const char* data) { return {Step::WRITE, offset, 0, data}; }
Step size() { return {Step::SIZE, 0, 0, nullptr}; }
Step seqWrite(const char* data) { return {Step::APPEND_SEQUENTIAL, 0, 0, data}; }

// What each call returned, with errno on failure and the bytes read.
std::string transcript(Handle h, const std::vector<Step>& steps) {
  Platform& os = posix();
  std::string out;
  for (const Step& s : steps) {
    long r = 0;
    std::string bytes;
    switch (s.kind) {
      case Step::READ:
        bytes.assign(s.n, '?');
        r = os.readAt(h, bytes.data(), s.n, s.offset);
        bytes.resize(r > 0 ? static_cast<size_t>(r) : 0);
        break;
      case Step::WRITE:
        r = os.writeAt(h, s.data, std::strlen(s.data), s.offset);
        break;
      case Step::SIZE:
        r = static_cast<long>(os.fileSize(h));
        break;
      case Step::APPEND_SEQUENTIAL:
        r = os.write(h, s.data, std::strlen(s.data));
        break;
    }
    out += std::to_string(r);
    if (r < 0) out += " errno " + std::to_string(errno);
    out += " [" + bytes + "]\n";
  }
  out += "offset " + std::to_string(os.seek(h, 0, SEEK_CUR)) + "\n";
  return out;
}

class MappedIo : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

  Handle openLocked(const std::string& name, int access, int flags) {
    return posix().open((dir / name).c_str(), access, SHARE_DENY_WRITE, flags);
  }

  ScratchDir dir;
};

class MappedIoScenario : public MappedIo, public ::testing::WithParamInterface<Scenario> {};

TEST_P(MappedIoScenario, MatchesUnmappedCallsByteForByte) {
  const Scenario& c = GetParam();
  ASSERT_TRUE(writeFile(dir / "plain", c.initial));
  ASSERT_TRUE(writeFile(dir / "mapped", c.initial));
  File plain(openLocked("plain", ACCESS_READWRITE, 0));
  File mapped(openLocked("mapped", ACCESS_READWRITE, OPEN_MAPPED));
  ASSERT_TRUE(plain.isOpen());
  ASSERT_TRUE(mapped.isOpen());
  const int maps = mappingsOf(dir / "mapped");
  if (maps < 0) GTEST_SKIP() << "no /proc/self/maps";
  ASSERT_EQ(maps, 1) << "the handle is not mapped, so nothing here is tested";

  const std::string expected = transcript(plain.get(), c.steps);
  EXPECT_EQ(transcript(mapped.get(), c.steps), expected);
  // Seen by others before the close, and after it.
  EXPECT_EQ(readFile(dir / "mapped"), readFile(dir / "plain"));
  EXPECT_EQ(plain.close(), 0);
  EXPECT_EQ(mapped.close(), 0);
  EXPECT_EQ(readFile(dir / "mapped"), readFile(dir / "plain"));
}

const char* const TEN = "0123456789";

INSTANTIATE_TEST_SUITE_P(
    Calls, MappedIoScenario,
    ::testing::Values(
        Scenario{"ReadsInside", TEN, {rd(0, 10), rd(3, 4), rd(9, 1), rd(5, 0)}},
        Scenario{"ReadsAtAndPastEnd", TEN, {rd(7, 10), rd(10, 4), rd(4096, 4), rd(1 << 30, 1), size()}},
        Scenario{"ReadsEmptyFile", "", {rd(0, 1), rd(0, 0), size()}},
        Scenario{"BadOffsets", TEN, {rd(-1, 2), wr(-4, "xy"), rd(INT64_MAX, 1), size()}},
        Scenario{"WritesInside", TEN, {wr(0, "ab"), wr(8, "YZ"), wr(4, ""), rd(0, 10), size()}},
        Scenario{"WriteSpanningEnd", TEN, {wr(8, "abcdef"), size(), rd(6, 10), wr(12, "Q"), rd(0, 20)}},
        Scenario{"AppendsThenRewritesThem", TEN,
                 {wr(10, "abc"), wr(13, "def"), size(), wr(11, "XY"), rd(8, 10), wr(0, "!"), rd(0, 16)}},
        Scenario{"HoleThenFilled", TEN,
                 {wr(20, "tail"), size(), rd(8, 20), wr(14, "mid"), wr(10, "ab"), wr(12, "cd"), wr(17, "efg"),
                  rd(0, 30), wr(22, "**"), rd(18, 8)}},
        Scenario{"PastSeveralPages", "", {wr(10000, "far"), wr(0, "near"), rd(9998, 8), wr(4094, "straddle"),
                                          rd(4090, 16), size()}},
        Scenario{"KeepsSequentialOffset", TEN,
                 {seqWrite("ab"), wr(30, "x"), wr(10, "yy"), seqWrite("cd"), wr(8000, "z"), wr(12, "w"), seqWrite("ef"),
                  rd(0, 40), size()}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST_F(MappedIo, OtherOpenersSeeWritesAtOnceAndTheirsAreSeen) {
  ASSERT_TRUE(writeFile(dir / "f", "aaaaaaaa"));
  File mapped(openLocked("f", ACCESS_READWRITE, OPEN_MAPPED));
  File other(posix().open((dir / "f").c_str(), ACCESS_READWRITE, SHARE_COMPAT, 0));
  ASSERT_TRUE(mapped.isOpen());
  ASSERT_TRUE(other.isOpen());
  char buf[16];

  ASSERT_EQ(posix().writeAt(mapped.get(), "MM", 2, 2), 2);
  ASSERT_EQ(posix().readAt(other.get(), buf, 8, 0), 8);
  EXPECT_EQ(std::string(buf, 8), "aaMMaaaa");
  EXPECT_EQ(readFile(dir / "f"), "aaMMaaaa");

  ASSERT_EQ(posix().writeAt(other.get(), "oo", 2, 5), 2);
  ASSERT_EQ(posix().readAt(mapped.get(), buf, 8, 0), 8);
  EXPECT_EQ(std::string(buf, 8), "aaMMaooa");

  // Grown by the other opener: read as the file now is, not as it was.
  ASSERT_EQ(posix().writeAt(other.get(), "tail", 4, 8), 4);
  ASSERT_EQ(posix().readAt(mapped.get(), buf, 16, 6), 6);
  EXPECT_EQ(std::string(buf, 6), "oatail");
  EXPECT_EQ(posix().fileSize(mapped.get()), 12);
  ASSERT_EQ(posix().writeAt(mapped.get(), "T", 1, 8), 1);
  EXPECT_EQ(readFile(dir / "f"), "aaMMaooaTail");
}

TEST_F(MappedIo, TruncatingCreateLeavesNothingOfTheOldFile) {
  ASSERT_TRUE(writeFile(dir / "f", std::string(5000, 'o')));
  File f(openLocked("f", ACCESS_READWRITE, OPEN_CREATE | OPEN_TRUNCATE | OPEN_MAPPED));
  ASSERT_TRUE(f.isOpen());
  char buf[8];
  EXPECT_EQ(posix().fileSize(f.get()), 0);
  EXPECT_EQ(posix().readAt(f.get(), buf, 8, 0), 0);
  EXPECT_EQ(posix().readAt(f.get(), buf, 8, 4096), 0);
  ASSERT_EQ(posix().writeAt(f.get(), "new", 3, 0), 3);
  ASSERT_EQ(posix().writeAt(f.get(), "N", 1, 0), 1);
  EXPECT_EQ(posix().sync(f.get()), 0);
  EXPECT_EQ(readFile(dir / "f"), "New");
  EXPECT_EQ(f.close(), 0);
  EXPECT_EQ(readFile(dir / "f"), "New");
}

TEST_F(MappedIo, ReadOnlyOpenReadsAndRefusesWrites) {
  ASSERT_TRUE(writeFile(dir / "f", TEN));
  File f(openLocked("f", ACCESS_READ, OPEN_MAPPED));
  ASSERT_TRUE(f.isOpen());
  const int maps = mappingsOf(dir / "f");
  if (maps >= 0) {
    EXPECT_EQ(maps, 1);
  }
  char buf[16];
  ASSERT_EQ(posix().readAt(f.get(), buf, 4, 6), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(posix().readAt(f.get(), buf, 16, 6), 4);
  EXPECT_EQ(posix().writeAt(f.get(), "x", 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(posix().sync(f.get()), 0);
  EXPECT_EQ(f.close(), 0);
  EXPECT_EQ(readFile(dir / "f"), TEN);
}

// The process's resident pages of mapped files, in KiB; -1 when that cannot
// be told.
long residentFileKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssFile:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  return -1;
}

// A file read all over has its pages brought in when it is mapped; one read
// at a few places (OPEN_SPARSE) only those it reads, with the same bytes.
TEST_F(MappedIo, ASparseFileBringsInOnlyThePagesItReads) {
  // Large enough that the pages of three reads are a small part of it: a
  // kernel may map a large folio (up to 2 MiB) at each.
  constexpr size_t SIZE = 32u << 20;
  std::string bytes(SIZE, '\0');
  for (size_t i = 0; i < SIZE; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(writeFile(dir / "day", bytes));
  if (residentFileKib() < 0 || mappingsOf(dir / "day") < 0) GTEST_SKIP() << "no /proc/self/status";
  struct Case {
    int flags;
    long atLeastKib, atMostKib;
  };
  for (const Case& c : {Case{OPEN_MAPPED, 31 << 10, LONG_MAX}, Case{OPEN_MAPPED | OPEN_SPARSE, 0, 8 << 10}}) {
    const long before = residentFileKib();
    File f(openLocked("day", ACCESS_READ, c.flags));
    ASSERT_TRUE(f.isOpen());
    ASSERT_EQ(mappingsOf(dir / "day"), 1) << c.flags;
    char buf[8];
    for (const int64_t at : {int64_t{0}, int64_t{5} << 20, int64_t{SIZE - 8}}) {
      ASSERT_EQ(posix().readAt(f.get(), buf, sizeof buf, at), 8);
      EXPECT_EQ(std::string(buf, 8), bytes.substr(static_cast<size_t>(at), 8)) << c.flags << " at " << at;
    }
    const long grown = residentFileKib() - before;
    EXPECT_GE(grown, c.atLeastKib) << c.flags;
    EXPECT_LE(grown, c.atMostKib) << c.flags;
    EXPECT_EQ(f.close(), 0);
  }
}

TEST_F(MappedIo, CloseUnmapsAndDescriptorsAreReusedUnmapped) {
  ASSERT_TRUE(writeFile(dir / "a", TEN));
  ASSERT_TRUE(writeFile(dir / "b", "bbbbbbbbbb"));
  if (mappingsOf(dir / "a") < 0) GTEST_SKIP() << "no /proc/self/maps";
  for (int i = 0; i < 50; ++i) {
    File f(openLocked("a", ACCESS_READWRITE, OPEN_MAPPED));
    ASSERT_TRUE(f.isOpen());
    ASSERT_EQ(mappingsOf(dir / "a"), 1);
    EXPECT_EQ(f.close(), 0);
    ASSERT_EQ(mappingsOf(dir / "a"), 0);
  }
  // The same descriptor number, now a plain handle on another file: nothing
  // of the old mapping may answer for it.
  File a(openLocked("a", ACCESS_READWRITE, OPEN_MAPPED));
  const Handle h = a.get();
  EXPECT_EQ(a.close(), 0);
  File b(openLocked("b", ACCESS_READWRITE, 0));
  ASSERT_EQ(b.get(), h);
  char buf[4];
  ASSERT_EQ(posix().readAt(b.get(), buf, 4, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "bbbb");
  ASSERT_EQ(posix().writeAt(b.get(), "B", 1, 0), 1);
  EXPECT_EQ(readFile(dir / "a"), TEN);
  EXPECT_EQ(readFile(dir / "b"), "Bbbbbbbbbb");
}

// Without a lock another of our openers could shrink the file under the
// mapping; write-only handles cannot be mapped at all. Both still work.
TEST_F(MappedIo, UnlockedAndWriteOnlyHandlesStayPlain) {
  ASSERT_TRUE(writeFile(dir / "u", TEN));
  ASSERT_TRUE(writeFile(dir / "w", TEN));
  File unlocked(posix().open((dir / "u").c_str(), ACCESS_READWRITE, SHARE_COMPAT, OPEN_MAPPED));
  File writeOnly(openLocked("w", ACCESS_WRITE, OPEN_MAPPED));
  ASSERT_TRUE(unlocked.isOpen());
  ASSERT_TRUE(writeOnly.isOpen());
  if (mappingsOf(dir / "u") < 0) GTEST_SKIP() << "no /proc/self/maps";
  EXPECT_EQ(mappingsOf(dir / "u"), 0);
  EXPECT_EQ(mappingsOf(dir / "w"), 0);
  EXPECT_EQ(posix().writeAt(unlocked.get(), "U", 1, 1), 1);
  EXPECT_EQ(posix().writeAt(writeOnly.get(), "W", 1, 12), 1);
  EXPECT_EQ(readFile(dir / "u"), "0U23456789");
  EXPECT_EQ(readFile(dir / "w"), std::string(TEN) + std::string(2, '\0') + "W");
}

TEST_F(MappedIo, PlannedFaultsStillFirePerCall) {
  ASSERT_TRUE(writeFile(dir / "f", TEN));
  FaultPlatform faults(posix());
  faults.failRead(2);
  faults.failWrite(1, ENOSPC);
  faults.diskFullAfter(3);
  File f(faults.open((dir / "f").c_str(), ACCESS_READWRITE, SHARE_DENY_WRITE, OPEN_MAPPED));
  ASSERT_TRUE(f.isOpen());
  char buf[4];
  EXPECT_EQ(faults.readAt(f.get(), buf, 4, 0), 4);
  EXPECT_EQ(faults.readAt(f.get(), buf, 4, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(faults.writeAt(f.get(), "abcd", 4, 0), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(faults.writeAt(f.get(), "abcd", 4, 0), 3);
  EXPECT_EQ(faults.writeAt(f.get(), "d", 1, 3), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(faults.close(f.release()), 0);
  EXPECT_EQ(readFile(dir / "f"), "abc3456789");
}

// ---------------------------------------------------------------------------
// A mapped file that another program cuts short: what lay past the new end
// reads as zeros, nothing ends the process, and the handle says what
// happened from then on.

class CutShort : public MappedIo {
 protected:
  // A file of three pages, mapped, and its length cut behind the handle's
  // back, as a program that ignores flock would.
  Handle openAndCut(int access, int64_t to) {
    EXPECT_TRUE(writeFile(dir / "f", std::string(3 * 4096, 'a')));
    const Handle h = openLocked("f", access, OPEN_MAPPED);
    EXPECT_NE(h, BAD_HANDLE);
    EXPECT_EQ(::truncate((dir / "f").c_str(), to), 0);
    return h;
  }
};

// Bytes read in place through mappedAt: the pages past the new end are
// zeros, the mapping says why, and everything after fails with it.
TEST_F(CutShort, BytesReadInPlaceAreZerosAndTheHandleSaysWhy) {
  File f(openAndCut(ACCESS_READ, 4096));
  const uint8_t* p = posix().mappedAt(f.get(), 4096, 8192);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(posix().mappingFailure(f.get()), 0);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[4095], 0);
  EXPECT_EQ(posix().mappingFailure(f.get()), ERR_SHRUNK);
  EXPECT_EQ(posix().mappedAt(f.get(), 1, 0), nullptr);
  char buf[4];
  EXPECT_EQ(posix().readAt(f.get(), buf, 4, 0), -1);
  EXPECT_EQ(errno, ERR_SHRUNK);
  EXPECT_STREQ(errorText(ERR_SHRUNK), "cut short by another program while in use");
  EXPECT_EQ(errnoNumber(ERR_SHRUNK), EIO);
  EXPECT_EQ(f.close(), 0);
  // A fresh handle maps the file as it is now.
  File again(openLocked("f", ACCESS_READ, OPEN_MAPPED));
  EXPECT_EQ(posix().mappingFailure(again.get()), 0);
  EXPECT_EQ(posix().readAt(again.get(), buf, 4, 4092), 4);
  EXPECT_EQ(std::string(buf, 4), "aaaa");
}

// The calls that copy through the mapping themselves fail at once: a read
// that met a lost page, and a write whose bytes went to a zero page, never
// to the file; a sync then says the writes are not all there.
TEST_F(CutShort, CallsThroughTheMappingFailWithTheReason) {
  {
    File f(openAndCut(ACCESS_READWRITE, 0));
    char buf[8];
    EXPECT_EQ(posix().readAt(f.get(), buf, 8, 5000), -1);
    EXPECT_EQ(errno, ERR_SHRUNK);
    EXPECT_EQ(posix().writeAt(f.get(), "x", 1, 0), -1);
    EXPECT_EQ(errno, ERR_SHRUNK);
    EXPECT_EQ(posix().sync(f.get()), -1);
    EXPECT_EQ(errno, ERR_SHRUNK);
    EXPECT_EQ(posix().resize(f.get(), 4096), -1);
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(readFile(dir / "f"), "");
  }
  {
    File f(openAndCut(ACCESS_READWRITE, 4096));
    EXPECT_EQ(posix().writeAt(f.get(), "xy", 2, 9000), -1);
    EXPECT_EQ(errno, ERR_SHRUNK);
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(readFile(dir / "f"), std::string(4096, 'a'));
  }
}

// Cut short without a touch of the lost pages: the sync of a handle that
// wrote through the mapping sees the file shorter than what it wrote.
TEST_F(CutShort, ASyncSeesAFileShorterThanItsWrites) {
  File f(openAndCut(ACCESS_READWRITE, 1000));
  EXPECT_EQ(posix().sync(f.get()), -1);
  EXPECT_EQ(errno, ERR_SHRUNK);
  EXPECT_EQ(posix().mappingFailure(f.get()), ERR_SHRUNK);
}

// A stream read through the mapping reports the loss as its error, asked
// at the end of the work that read the bytes.
TEST_F(CutShort, AStreamOverTheMappingReportsItAsItsError) {
  ASSERT_TRUE(writeFile(dir / "f", std::string(3 * 4096, 'a')));
  auto s = Stream::open((dir / "f").c_str(), "rb", SHARE_DENY_WRITE, OPEN_MAPPED);
  ASSERT_NE(s, nullptr);
  char buf[16];
  ASSERT_EQ(s->read(buf, 4), 4u);
  ASSERT_EQ(::truncate((dir / "f").c_str(), 0), 0);
  s->seek(8192);
  EXPECT_EQ(s->read(buf, 4), 4u);  // zeros, in place
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
  EXPECT_TRUE(s->error());
  EXPECT_EQ(s->errorNumber(), ERR_SHRUNK);
  // Another window is not served from the lost mapping.
  s->seek(0);
  EXPECT_EQ(s->read(buf, 4), 0u);
}

// Ended by the SIGBUS, or by the handler that was there before ours (a
// sanitizer's reports it and aborts), but never gone on.
bool endedByTheBusError(int status) {
  return WIFSIGNALED(status) ? WTERMSIG(status) == SIGBUS || WTERMSIG(status) == SIGABRT
                             : WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

// The handler takes only faults in the platform's own mappings: a SIGBUS
// sent, or one from a mapping of someone else's, goes where it went before.
TEST_F(CutShort, OtherBusErrorsStillEndTheProcess) {
  File f(openAndCut(ACCESS_READ, 0));  // the handler is in place
  EXPECT_EXIT(
      {
        ::raise(SIGBUS);
        std::exit(0);
      },
      endedByTheBusError, "");
  ASSERT_TRUE(writeFile(dir / "g", std::string(8192, 'g')));
  EXPECT_EXIT(
      {
        const int fd = ::open((dir / "g").c_str(), O_RDONLY);
        auto* p = static_cast<volatile const char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
        ::ftruncate(::open((dir / "g").c_str(), O_RDWR), 0);
        (void)p[4096];
        std::exit(0);
      },
      endedByTheBusError, "");
}

}  // namespace
}  // namespace platform
