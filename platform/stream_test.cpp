#include "platform/stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error_text.h"
#include "platform/fault_platform.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace platform {
namespace {

using testsupport::readFile;
using ::testsupport::ScratchDir;
using testsupport::writeFile;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

  std::string path(const char* name = "file") { return dir / name; }

  std::unique_ptr<Stream> openWith(const std::string& contents, const char* mode = "rb", size_t bufSize = 0) {
    EXPECT_TRUE(writeFile(path(), contents));
    auto s = Stream::open(path().c_str(), mode);
    EXPECT_NE(s, nullptr) << strerror(errno);
    if (s && bufSize != 0) s->setBufferSize(bufSize);
    return s;
  }

  ScratchDir dir;
};

// ---- reading -------------------------------------------------------------------

struct LineCase {
  const char* name;
  std::string contents;
  size_t bufSize;  // 0: the default
  int lineSize;
  std::vector<std::string> lines;  // what successive getLine calls give before the false
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class StreamLines : public StreamTest, public ::testing::WithParamInterface<LineCase> {
 protected:
  // Every line getLine gives before it says there is none, then the state.
  void expectLines(const char* mode) {
    const LineCase& c = GetParam();
    auto s = openWith(c.contents, mode, c.bufSize);
    ASSERT_NE(s, nullptr);
    std::vector<std::string> got;
    std::vector<char> buf(static_cast<size_t>(c.lineSize) + 1, '#');
    while (s->getLine(buf.data(), c.lineSize) && got.size() < 20) got.emplace_back(buf.data());
    EXPECT_EQ(got, c.lines);
    EXPECT_TRUE(s->eof());
    EXPECT_FALSE(s->error());
  }
};

TEST_P(StreamLines, GetLineBehavesLikeFgets) { expectLines("rb"); }

INSTANTIATE_TEST_SUITE_P(
    Lines, StreamLines,
    ::testing::Values(LineCase{"Empty", "", 0, 512, {}},
                      LineCase{"TwoLines", "a\nbc\n", 0, 512, {"a\n", "bc\n"}},
                      LineCase{"LastLineUnterminated", "a\nbc", 0, 512, {"a\n", "bc"}},
                      LineCase{"EmptyLines", "\n\n", 0, 512, {"\n", "\n"}},
                      LineCase{"LongLineSplitAtSizeMinusOne", "abcdefg\n", 0, 4, {"abc", "def", "g\n"}},
                      LineCase{"ExactFitLeavesNewlineForNextCall", "abc\nd\n", 0, 4, {"abc", "\n", "d\n"}},
                      LineCase{"LinesAcrossBufferRefills", "one\ntwo\nthree\n", 3, 512, {"one\n", "two\n", "three\n"}},
                      LineCase{"OneByteBuffer", "xy\nz", 1, 512, {"xy\n", "z"}},
                      LineCase{"CarriageReturnsAreKept", "a\r\nb\r\n", 0, 512, {"a\r\n", "b\r\n"}},
                      LineCase{"NulBytesPassThrough", std::string("a\0b\n", 4), 0, 512, {"a"}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Text mode as DOS gives it: CR LF arrives as LF before the line is cut into
// chunks, a lone CR stays, Ctrl-Z ends the file.
class StreamTextLines : public StreamLines {};

TEST_P(StreamTextLines, GetLineSeesDosText) { expectLines("r"); }

INSTANTIATE_TEST_SUITE_P(
    TextLines, StreamTextLines,
    ::testing::Values(LineCase{"CrLfBecomesLf", "a\r\nb\r\n", 0, 512, {"a\n", "b\n"}},
                      LineCase{"CrLfAcrossRefills", "a\r\nb", 2, 512, {"a\n", "b"}},
                      LineCase{"CrLfRightAtTheChunkLimit", "ab\r\nd\n", 0, 4, {"ab\n", "d\n"}},
                      LineCase{"LoneCrStays", "a\rb\n", 0, 512, {"a\rb\n"}},
                      LineCase{"CrAtTheEndStays", "a\r", 0, 512, {"a\r"}},
                      LineCase{"CtrlZEndsTheFile", "a\n\x1a" "b\n", 0, 512, {"a\n"}},
                      LineCase{"CtrlZInsideALine", "ab\x1a" "cd\n", 1, 512, {"ab"}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(StreamTest, GetLineWithRoomForNothing) {
  auto s = openWith("abc");
  char buf[2] = {'#', '#'};
  EXPECT_TRUE(s->getLine(buf, 1));
  EXPECT_EQ(buf[0], '\0');
  EXPECT_FALSE(s->getLine(buf, 0));
  EXPECT_EQ(s->tell(), 0);
}

TEST_F(StreamTest, ReadIsShortAtEndOfFile) {
  auto s = openWith("0123456789", "rb", 4);
  char buf[16] = {};
  EXPECT_EQ(s->read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "012");
  EXPECT_FALSE(s->eof());
  EXPECT_EQ(s->read(buf, 16), 7u);
  EXPECT_EQ(std::string(buf, 7), "3456789");
  EXPECT_TRUE(s->eof());
  EXPECT_EQ(s->tell(), 10);
  EXPECT_EQ(s->read(buf, 1), 0u);
  EXPECT_FALSE(s->error());
}

TEST_F(StreamTest, SeekAndTell) {
  std::string data;
  for (int i = 0; i < 10000; ++i) data += static_cast<char>('a' + i % 26);
  auto s = openWith(data, "rb", 512);
  char buf[8];
  for (int64_t at : {5000, 10, 9995, 511, 512, 0}) {
    ASSERT_TRUE(s->seek(at));
    EXPECT_EQ(s->tell(), at);
    ASSERT_EQ(s->read(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), data.substr(static_cast<size_t>(at), 4)) << at;
    EXPECT_EQ(s->tell(), at + 4);
  }
  // A seek past the end reads nothing; seeking back clears end of file.
  ASSERT_TRUE(s->seek(20000));
  EXPECT_EQ(s->read(buf, 1), 0u);
  EXPECT_TRUE(s->eof());
  ASSERT_TRUE(s->seek(1));
  EXPECT_FALSE(s->eof());
  EXPECT_EQ(s->read(buf, 1), 1u);
  EXPECT_EQ(buf[0], 'b');
  EXPECT_FALSE(s->seek(-1));
  EXPECT_EQ(s->errorNumber(), EINVAL);
}

TEST_F(StreamTest, BufferedDataCostsNoSystemCall) {
  std::string data;
  for (int i = 0; i < 100; ++i) data += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(writeFile(path(), data));
  FaultPlatform counting(posix());
  ScopedPlatform use(counting);
  auto s = Stream::open(path().c_str(), "rb");
  ASSERT_NE(s, nullptr);
  s->setBufferSize(256);
  char buf[64];
  int lines = 0;
  while (s->getLine(buf, sizeof buf)) ++lines;
  EXPECT_EQ(lines, 100);
  // One read per window of data and one meeting the end.
  EXPECT_EQ(counting.reads(), (data.size() + 255) / 256 + 1);
  // Inside the window: no read at all, in either direction.
  ASSERT_TRUE(s->seek(300));
  ASSERT_EQ(s->read(buf, 4), 4u);
  const uint64_t before = counting.reads();
  ASSERT_TRUE(s->seek(500));
  ASSERT_EQ(s->read(buf, 11), 11u);
  EXPECT_EQ(std::string(buf, 11), data.substr(500, 11));
  ASSERT_TRUE(s->seek(301));
  ASSERT_EQ(s->getLine(buf, sizeof buf), true);
  EXPECT_EQ(counting.reads(), before);
  EXPECT_EQ(std::string(buf), data.substr(301, data.find('\n', 301) - 301 + 1));
}

// A dropped buffer is read again where the window was, and the bytes are
// the file's: nothing of the old window is served. Writes still pending keep
// their buffer.
TEST_F(StreamTest, DroppedBufferIsReadAfresh) {
  std::string data;
  for (int i = 0; i < 40; ++i) data += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(writeFile(path(), data));
  FaultPlatform counting(posix());
  ScopedPlatform use(counting);
  auto s = Stream::open(path().c_str(), "rb");
  ASSERT_NE(s, nullptr);
  s->setBufferSize(64);
  char buf[16];
  ASSERT_EQ(s->read(buf, 4), 4u);
  EXPECT_EQ(counting.reads(), 1u);
  ASSERT_TRUE(writeFile(path(), std::string(data.size(), 'x')));
  ASSERT_TRUE(s->seek(10));
  ASSERT_EQ(s->read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), data.substr(10, 4));  // still the window
  s->dropBuffer();
  ASSERT_TRUE(s->seek(10));
  ASSERT_EQ(s->read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "xxxx");
  EXPECT_EQ(counting.reads(), 2u);
  EXPECT_EQ(s->tell(), 14);

  auto w = Stream::open(path("out").c_str(), "wb");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->write("abc", 3), 3u);
  w->dropBuffer();
  ASSERT_EQ(w->write("def", 3), 3u);
  ASSERT_TRUE(w->close());
  EXPECT_EQ(readFile(path("out")), "abcdef");
}

// A released handle outlives its stream and is the caller's to close; a
// stream with bytes still to write keeps its handle.
TEST_F(StreamTest, ReleasedHandleOutlivesTheStream) {
  ASSERT_TRUE(writeFile(path(), "0123456789"));
  Handle h = BAD_HANDLE;
  {
    auto s = Stream::open(path().c_str(), "rb");
    ASSERT_NE(s, nullptr);
    char c;
    ASSERT_EQ(s->read(&c, 1), 1u);
    h = s->release();
    ASSERT_NE(h, BAD_HANDLE);
    EXPECT_EQ(s->read(&c, 1), 0u);
    EXPECT_TRUE(s->error());
  }
  char buf[4];
  EXPECT_EQ(posix().readAt(h, buf, 4, 6), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(posix().close(h), 0);

  auto w = Stream::open(path("out").c_str(), "wb");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->write("abc", 3), 3u);
  EXPECT_EQ(w->release(), BAD_HANDLE);
  ASSERT_TRUE(w->close());
  EXPECT_EQ(readFile(path("out")), "abc");
}

TEST_F(StreamTest, LargeReadBypassesTheBuffer) {
  std::string data(10000, 'q');
  data[9999] = 'z';
  auto s = openWith(data, "rb", 16);
  std::vector<char> buf(10000);
  ASSERT_EQ(s->read(buf.data(), 2), 2u);
  ASSERT_EQ(s->read(buf.data(), 9998), 9998u);
  EXPECT_EQ(buf[9997], 'z');
}

// ---- writing -------------------------------------------------------------------

TEST_F(StreamTest, WriteCreatesAndTruncates) {
  ASSERT_TRUE(writeFile(path(), "a much longer previous content"));
  auto s = Stream::open(path().c_str(), "wb");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->write("new", 3), 3u);
  EXPECT_EQ(s->tell(), 3);
  EXPECT_TRUE(s->close());
  EXPECT_EQ(readFile(path()), "new");
}

TEST_F(StreamTest, WritesOfEverySizeArriveInOrder) {
  auto s = Stream::open(path().c_str(), "wb");
  ASSERT_NE(s, nullptr);
  s->setBufferSize(8);
  std::string expected;
  for (size_t n : {1, 3, 7, 8, 9, 20, 2, 64, 5}) {
    std::string piece(n, static_cast<char>('a' + expected.size() % 26));
    ASSERT_EQ(s->write(piece.data(), piece.size()), n);
    expected += piece;
  }
  EXPECT_TRUE(s->close());
  EXPECT_EQ(readFile(path()), expected);
}

TEST_F(StreamTest, SeekFlushesAndLaterWritesLandAtTheNewPosition) {
  auto s = Stream::open(path().c_str(), "wb");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->write("header..", 8), 8u);
  ASSERT_EQ(s->write("body", 4), 4u);
  ASSERT_TRUE(s->seek(0));
  EXPECT_EQ(readFile(path()), "header..body");
  ASSERT_EQ(s->write("HEAD", 4), 4u);
  ASSERT_TRUE(s->seek(14));
  ASSERT_EQ(s->write("!", 1), 1u);
  EXPECT_TRUE(s->close());
  EXPECT_EQ(readFile(path()), std::string("HEADer..body\0\0!", 15));
}

TEST_F(StreamTest, UpdateModeMixesReadsAndWrites) {
  auto s = openWith("0123456789", "r+b", 4);
  char buf[4];
  ASSERT_EQ(s->read(buf, 2), 2u);
  // Overwrite bytes inside the read window; reading them back must see the new ones.
  ASSERT_EQ(s->write("ab", 2), 2u);
  ASSERT_TRUE(s->seek(1));
  ASSERT_EQ(s->read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "1ab4");
  ASSERT_EQ(s->write("X", 1), 1u);
  ASSERT_EQ(s->read(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "67");
  EXPECT_TRUE(s->close());
  EXPECT_EQ(readFile(path()), "01ab4X6789");
}

TEST_F(StreamTest, UpdateModeDoesNotCreate) {
  errno = 0;
  EXPECT_EQ(Stream::open(path("absent").c_str(), "r+b"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(StreamTest, OpenFailures) {
  errno = 0;
  EXPECT_EQ(Stream::open(path("absent").c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(Stream::open(path().c_str(), "a"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(Stream::open(dir.path().c_str(), "wb"), nullptr);
  EXPECT_EQ(errno, EISDIR);
  errno = 0;
  EXPECT_EQ(Stream::open(dir.path().c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, EISDIR);
}

TEST_F(StreamTest, ShareModeReachesThePlatform) {
  ASSERT_TRUE(writeFile(path("ACTIVE"), "group\n"));
  auto reader = Stream::open(path("active").c_str(), "r", SHARE_DENY_WRITE);
  ASSERT_NE(reader, nullptr);
  errno = 0;
  EXPECT_EQ(Stream::open(path("active").c_str(), "wb", SHARE_DENY_WRITE), nullptr);
  EXPECT_EQ(errno, ERR_LOCKED);
  EXPECT_EQ(readFile(path("ACTIVE")), "group\n");
}

// ---- failures ------------------------------------------------------------------

TEST_F(StreamTest, FailedWriteIsReportedByClose) {
  FaultPlatform f(posix());
  f.failWrite(1, ENOSPC);
  ScopedPlatform use(f);
  auto s = Stream::open(path().c_str(), "wb");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->write("buffered", 8), 8u);  // held in the buffer: nothing has failed yet
  EXPECT_FALSE(s->error());
  EXPECT_FALSE(s->close());
  EXPECT_TRUE(s->error());
  EXPECT_EQ(s->errorNumber(), ENOSPC);
  EXPECT_EQ(readFile(path()), "");
}

TEST_F(StreamTest, FailedFlushIsReportedByFlushAndStaysReported) {
  FaultPlatform f(posix());
  f.failWrite(1, EIO);
  ScopedPlatform use(f);
  auto s = Stream::open(path().c_str(), "wb");
  ASSERT_EQ(s->write("lost", 4), 4u);
  EXPECT_FALSE(s->flush());
  EXPECT_EQ(s->errorNumber(), EIO);
  // Later writes succeed, but the lost bytes still make close fail.
  ASSERT_EQ(s->write("kept", 4), 4u);
  EXPECT_TRUE(s->flush());
  EXPECT_FALSE(s->close());
  EXPECT_EQ(readFile(path()), "kept");
}

TEST_F(StreamTest, DiskFullMidWayCountsOnlyStoredBytes) {
  FaultPlatform f(posix());
  f.diskFullAfter(6);
  ScopedPlatform use(f);
  auto s = Stream::open(path().c_str(), "wb");
  s->setBufferSize(4);
  EXPECT_EQ(s->write("0123456789", 10), 6u);
  EXPECT_TRUE(s->error());
  EXPECT_EQ(s->errorNumber(), ENOSPC);
  EXPECT_FALSE(s->close());
  EXPECT_EQ(readFile(path()), "012345");
}

TEST_F(StreamTest, DiskFullOnALargeDirectWrite) {
  FaultPlatform f(posix());
  f.diskFullAfter(100);
  ScopedPlatform use(f);
  auto s = Stream::open(path().c_str(), "wb");
  s->setBufferSize(16);
  std::string big(1000, 'x');
  EXPECT_EQ(s->write(big.data(), big.size()), 100u);
  EXPECT_EQ(s->errorNumber(), ENOSPC);
  EXPECT_FALSE(s->close());
  EXPECT_EQ(readFile(path()).size(), 100u);
}

TEST_F(StreamTest, FailedCloseIsReported) {
  FaultPlatform f(posix());
  f.failClose(1, EIO);
  ScopedPlatform use(f);
  auto s = Stream::open(path().c_str(), "wb");
  ASSERT_EQ(s->write("data", 4), 4u);
  EXPECT_FALSE(s->close());
  EXPECT_EQ(s->errorNumber(), EIO);
  EXPECT_EQ(readFile(path()), "data");
}

TEST_F(StreamTest, WriteToAReadOnlyStreamFails) {
  auto s = openWith("abc");
  EXPECT_EQ(s->write("x", 1), 0u);
  EXPECT_EQ(s->errorNumber(), EBADF);
  EXPECT_TRUE(s->close());  // nothing written was lost
  EXPECT_EQ(readFile(path()), "abc");
}

TEST_F(StreamTest, ReadErrorsAreReportedAndTheFirstIsKept) {
  ASSERT_TRUE(writeFile(path(), "line one\nline two\n"));
  FaultPlatform f(posix());
  f.failRead(1, EIO);
  f.failRead(2, EACCES);
  ScopedPlatform use(f);
  auto s = Stream::open(path().c_str(), "rb");
  char buf[64];
  EXPECT_FALSE(s->getLine(buf, sizeof buf));
  EXPECT_TRUE(s->error());
  EXPECT_FALSE(s->eof());
  EXPECT_EQ(s->errorNumber(), EIO);
  EXPECT_EQ(s->read(buf, 4), 0u);
  EXPECT_EQ(s->errorNumber(), EIO);
  // The file itself is fine: the next attempt reads it.
  ASSERT_TRUE(s->getLine(buf, sizeof buf));
  EXPECT_STREQ(buf, "line one\n");
}

TEST_F(StreamTest, ReadErrorMidLineFailsTheLine) {
  FaultPlatform f(posix());
  f.failRead(2, EIO);
  ScopedPlatform use(f);
  ASSERT_TRUE(writeFile(path(), "abcdefgh\n"));
  auto s = Stream::open(path().c_str(), "rb");
  s->setBufferSize(4);
  char buf[64];
  EXPECT_FALSE(s->getLine(buf, sizeof buf));
  EXPECT_EQ(s->errorNumber(), EIO);
}

}  // namespace
}  // namespace platform
