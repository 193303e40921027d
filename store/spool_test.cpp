#include "store/spool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/error_text.h"
#include "platform/fault_platform.h"
#include "store/header.h"
#include "store/store.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using testsupport::le32;
using testsupport::readFile;
using testsupport::writeFile;

std::string dayRecord(const std::string& text) { return le32(static_cast<uint32_t>(text.size())) + text; }

// Bytes that differ from their neighbours, so a misplaced chunk shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 251);
  return s;
}

constexpr uint32_t DAY = 9000;
constexpr uint32_t STAMP = DAY * 86400u;

// A scratch store: a news directory and an empty history database in the
// global Store, both given back afterwards.
class SpoolTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "news");
    savedNewsDir_ = store.newsDir;
    store.newsDir = copyText(news().c_str()).release();
    ASSERT_EQ(store.history.create((dir_ / "history").c_str(), platform::SHARE_COMPAT), dbm::OpenResult::OK);
  }
  void TearDown() override {
    store.history.close();
    delete[] store.newsDir;
    store.newsDir = savedNewsDir_;
  }

  std::string news() const { return dir_ / "news"; }
  std::string dayPath(uint32_t day) const { return news() + "/" + std::to_string(day); }
  std::string file(const char* name) const { return dir_ / name; }

  void addHistory(const std::string& key, uint32_t dayStamp, int32_t position) {
    HistoryEntry e;
    e.position = position;
    e.dayStamp = dayStamp;
    uint8_t value[HistoryEntry::SIZE];
    e.encode(value);
    ASSERT_EQ(store.history.store(dbm::Datum::of(key.data(), key.size()), dbm::Datum::of(value, sizeof value)),
              dbm::StoreResult::STORED);
  }

  // openArticle for a Message-ID; the messages it wrote go to `messages`.
  std::unique_ptr<platform::Stream> open(const std::string& messageId, int32_t& length, std::string& messages,
                                         int* ioError = nullptr) {
    OverviewRecord record;
    record.messageId = copyText(messageId.c_str());
    CaptureStderr();
    int err = 0;
    auto stream = openArticle(record, length, err);
    messages = GetCapturedStderr();
    if (ioError != nullptr) *ioError = err;
    return stream;
  }

  // The same through a reader.
  platform::Stream* open(ArticleReader& reader, const std::string& messageId, int32_t& length,
                         std::string& messages) {
    OverviewRecord record;
    record.messageId = copyText(messageId.c_str());
    int ioError = 0;
    CaptureStderr();
    platform::Stream* stream = reader.open(record, length, ioError);
    messages = GetCapturedStderr();
    return stream;
  }

  // Three day files of two articles each, every article in the history as
  // "<day>-<n>@x", with a text that names it.
  void threeDays() {
    for (uint32_t day : {DAY, DAY + 1, DAY + 2}) {
      std::string bytes;
      for (int n = 0; n < 2; ++n) {
        const std::string key = std::to_string(day) + "-" + std::to_string(n) + "@x";
        addHistory(key, day * 86400u, static_cast<int32_t>(bytes.size()));
        bytes += dayRecord("Lines: " + std::to_string(n) + "\n\n" + key + "\n");
      }
      writeFile(dayPath(day), bytes);
    }
  }

  // Reads the article of `key` through the reader and checks its text.
  void expectArticle(ArticleReader& reader, uint32_t day, int n) {
    const std::string key = std::to_string(day) + "-" + std::to_string(n) + "@x";
    const std::string text = "Lines: " + std::to_string(n) + "\n\n" + key + "\n";
    int32_t length = 0;
    std::string messages;
    platform::Stream* stream = open(reader, key, length, messages);
    ASSERT_NE(stream, nullptr) << key << ": " << messages;
    EXPECT_EQ(messages, "");
    ASSERT_EQ(length, static_cast<int32_t>(text.size()));
    std::string got(text.size(), '\0');
    EXPECT_EQ(stream->read(got.data(), got.size()), got.size());
    EXPECT_EQ(got, text);
  }

 private:
  testsupport::ScratchDir dir_;
  char* savedNewsDir_ = nullptr;
};

TEST_F(SpoolTest, OpenFindsTheArticle) {
  const std::string first = "Message-ID: <a@x>\n\nfirst\n";
  const std::string second = "Lines: 2\nDate: 12 Dec 1994\n\nbody\nmore\n";
  writeFile(dayPath(DAY), dayRecord(first) + dayRecord(second));
  addHistory("b@x", STAMP, static_cast<int32_t>(4 + first.size()));

  int32_t length = -1;
  std::string messages;
  auto stream = open("b@x", length, messages);
  ASSERT_TRUE(stream);
  EXPECT_EQ(messages, "");
  EXPECT_EQ(length, static_cast<int32_t>(second.size()));
  EXPECT_EQ(stream->tell(), static_cast<int64_t>(8 + first.size()));
  std::string text(second.size(), '\0');
  EXPECT_EQ(stream->read(text.data(), text.size()), text.size());
  EXPECT_EQ(text, second);

  OwnedText lines = findHeader(*stream, static_cast<int32_t>(8 + first.size()), "Lines");
  ASSERT_TRUE(lines);
  EXPECT_STREQ(lines.get(), "2");
}

TEST_F(SpoolTest, OpenNamesTheDayByUnsignedDivision) {
  const struct {
    uint32_t stamp;
    uint32_t day;
  } cases[] = {{STAMP + 86399, DAY}, {0xFFFFFFFFu, 49710}, {0, 0}};
  for (const auto& c : cases) {
    writeFile(dayPath(c.day), dayRecord("X: y\n\n"));
    addHistory("k@x", c.stamp, 0);
    int32_t length = 0;
    std::string messages;
    EXPECT_TRUE(open("k@x", length, messages)) << messages;
    EXPECT_EQ(length, 6);
  }
}

struct OpenFailure {
  const char* what;
  std::string messageId;
  std::string expected;  // "%p" stands for the day file's path
};

TEST_F(SpoolTest, OpenFailures) {
  writeFile(dayPath(DAY), dayRecord("Lines: 1\n\nx\n"));  // 16 bytes
  addHistory("beyond@x", STAMP, 1000);
  addHistory("short@x", STAMP, 14);  // two bytes of a length prefix
  addHistory("negative@x", STAMP, -1);
  addHistory("nofile@x", (DAY + 1) * 86400u, 0);
  const std::string longId(300, 'm');

  const OpenFailure cases[] = {
      {"not in the history", "missing@x", "<missing@x> not found\n"},
      {"too long for a key", longId, "<" + longId + "> not found\n"},
      {"empty Message-ID", "", "<> not found\n"},
      {"day file missing", "nofile@x", "cannot open " + dayPath(DAY + 1) + ": errno 2\n"},
      {"position beyond the end", "beyond@x", dayPath(DAY) + ": read error\n"},
      {"half a length prefix", "short@x", dayPath(DAY) + ": read error\n"},
      {"negative position", "negative@x", dayPath(DAY) + ": seek error\n"},
  };
  for (const OpenFailure& c : cases) {
    int32_t length = 0;
    std::string messages;
    int ioError = -1;
    EXPECT_EQ(open(c.messageId, length, messages, &ioError), nullptr) << c.what;
    EXPECT_EQ(messages, c.expected) << c.what;
    // The article is really gone, or the file really ends: no read failure.
    EXPECT_EQ(ioError, 0) << c.what;
  }
}

TEST_F(SpoolTest, OpenReportsTheOpenError) {
  writeFile(dayPath(DAY), dayRecord("X: y\n\n"));
  addHistory("k@x", STAMP, 0);
  platform::FaultPlatform faults(platform::posix());
  faults.failOpen(1, EMFILE);
  platform::ScopedPlatform use(faults);
  int32_t length = 0;
  std::string messages;
  int ioError = 0;
  EXPECT_EQ(open("k@x", length, messages, &ioError), nullptr);
  EXPECT_EQ(messages, "cannot open " + dayPath(DAY) + ": errno " + std::to_string(EMFILE) + "\n");
  // The file is there: its articles must not pass for missing ones.
  EXPECT_EQ(ioError, EMFILE);
}

TEST_F(SpoolTest, OpenDeniesWritersAndReadsOnce) {
  writeFile(dayPath(DAY), dayRecord(pattern(100)) + dayRecord("Lines: 3\n\nbody\n"));
  addHistory("k@x", STAMP, 104);
  platform::FaultPlatform counting(platform::posix());
  platform::ScopedPlatform use(counting);
  int32_t length = 0;
  std::string messages;
  auto stream = open("k@x", length, messages);
  ASSERT_TRUE(stream);
  // The buffer filled at the position serves the header lookup as well.
  OwnedText lines = findHeader(*stream, 108, "Lines");
  ASSERT_TRUE(lines);
  EXPECT_STREQ(lines.get(), "3");
  EXPECT_EQ(counting.opens(), 1u);
  EXPECT_EQ(counting.reads(), 1u);

  EXPECT_EQ(platform::Stream::open(dayPath(DAY).c_str(), "r+b", platform::SHARE_DENY_WRITE), nullptr);
  EXPECT_EQ(errno, platform::ERR_LOCKED);
  EXPECT_TRUE(platform::Stream::open(dayPath(DAY).c_str(), "rb", platform::SHARE_DENY_WRITE));
}

TEST_F(SpoolTest, ReaderHoldsEveryDayFileOnceAndAgainstWriters) {
  threeDays();
  platform::FaultPlatform counting(platform::posix());
  platform::ScopedPlatform use(counting);
  ArticleReader reader;
  // Records alternating between the days, as a group's do.
  const struct {
    uint32_t day;
    int n;
  } order[] = {{DAY, 0}, {DAY + 2, 1}, {DAY + 1, 0}, {DAY, 1}, {DAY + 2, 0}, {DAY + 1, 1}, {DAY, 0}};
  for (const auto& o : order) expectArticle(reader, o.day, o.n);
  EXPECT_EQ(counting.opens(), 3u);
  EXPECT_EQ(reader.held(), 3u);
  for (uint32_t day : {DAY, DAY + 1, DAY + 2}) {
    EXPECT_EQ(platform::Stream::open(dayPath(day).c_str(), "r+b", platform::SHARE_DENY_WRITE), nullptr) << day;
    EXPECT_EQ(errno, platform::ERR_LOCKED);
  }
  reader.close();
  EXPECT_EQ(reader.held(), 0u);
  for (uint32_t day : {DAY, DAY + 1, DAY + 2})
    EXPECT_TRUE(platform::Stream::open(dayPath(day).c_str(), "r+b", platform::SHARE_DENY_WRITE)) << day;
}

TEST_F(SpoolTest, ReaderFailsAsOpenArticleAndLetsTheFileGo) {
  writeFile(dayPath(DAY), dayRecord("Lines: 1\n\nx\n"));
  addHistory("good@x", STAMP, 0);
  addHistory("beyond@x", STAMP, 1000);
  addHistory("negative@x", STAMP, -1);
  addHistory("nofile@x", (DAY + 1) * 86400u, 0);
  const char* const ids[] = {"missing@x", "nofile@x", "beyond@x", "negative@x"};
  ArticleReader reader;
  for (const char* id : ids) {
    int32_t length = 0;
    std::string expected, messages;
    EXPECT_EQ(open(id, length, expected), nullptr) << id;
    ASSERT_TRUE(open(reader, "good@x", length, messages)) << messages;
    EXPECT_EQ(reader.held(), 1u);
    EXPECT_EQ(open(reader, id, length, messages), nullptr) << id;
    EXPECT_EQ(messages, expected) << id;
  }
  // A day file whose prefix could not be read is opened afresh next time.
  int32_t length = 0;
  std::string messages;
  ASSERT_TRUE(open(reader, "good@x", length, messages));
  EXPECT_EQ(open(reader, "beyond@x", length, messages), nullptr);
  EXPECT_EQ(reader.held(), 0u);
}

// A record located ahead opens as it would without: the same stream or the
// same message, said by open, not by locate. Another record's open in
// between is looked up for itself.
TEST_F(SpoolTest, ReaderLocatingAheadChangesNothingItSays) {
  writeFile(dayPath(DAY), dayRecord("Lines: 1\n\nx\n") + dayRecord("Lines: 2\n\ny\n"));
  addHistory("first@x", STAMP, 0);
  addHistory("second@x", STAMP, 16);
  addHistory("beyond@x", STAMP, 1000);
  addHistory("negative@x", STAMP, -1);
  addHistory("nofile@x", (DAY + 1) * 86400u, 0);
  // Before the day file is held, once it is, and every failure.
  const char* const ids[] = {"first@x", "second@x", "missing@x", "nofile@x", "beyond@x", "negative@x", "first@x"};
  ArticleReader ahead, plain;
  for (const char* id : ids) {
    OverviewRecord record;
    record.messageId = copyText(id);
    int32_t plainLength = -1, aheadLength = -1;
    std::string expected;
    platform::Stream* want = open(plain, id, plainLength, expected);
    const int64_t wantAt = want ? want->tell() : -1;

    CaptureStderr();
    ahead.locate(record);
    EXPECT_EQ(GetCapturedStderr(), "") << id;
    int ioError = 0;
    CaptureStderr();
    platform::Stream* got = ahead.open(record, aheadLength, ioError);
    EXPECT_EQ(GetCapturedStderr(), expected) << id;
    EXPECT_EQ(got != nullptr, want != nullptr) << id;
    EXPECT_EQ(aheadLength, plainLength) << id;
    if (got) {
      EXPECT_EQ(got->tell(), wantAt) << id;
    }
  }
  OverviewRecord located, other;
  located.messageId = copyText("missing@x");
  other.messageId = copyText("second@x");
  ahead.locate(located);
  int32_t length = 0;
  int ioError = 0;
  CaptureStderr();
  platform::Stream* stream = ahead.open(other, length, ioError);
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->tell(), 20);
  EXPECT_EQ(length, 12);
}

TEST_F(SpoolTest, ReaderMakesRoomWhenDescriptorsRunOut) {
  threeDays();
  platform::FaultPlatform faults(platform::posix());
  faults.failOpen(3, EMFILE);
  platform::ScopedPlatform use(faults);
  ArticleReader reader;
  expectArticle(reader, DAY, 0);
  expectArticle(reader, DAY + 1, 0);
  expectArticle(reader, DAY, 1);
  // Refused once: the file unused longest (DAY + 1) goes, and the open is
  // tried again.
  expectArticle(reader, DAY + 2, 0);
  EXPECT_EQ(faults.opens(), 4u);
  EXPECT_EQ(reader.held(), 2u);
  expectArticle(reader, DAY, 0);
  EXPECT_EQ(faults.opens(), 4u);
  EXPECT_TRUE(platform::Stream::open(dayPath(DAY + 1).c_str(), "r+b", platform::SHARE_DENY_WRITE));
}

TEST_F(SpoolTest, ReaderWithNothingToLetGoReportsTheOpenError) {
  threeDays();
  platform::FaultPlatform faults(platform::posix());
  faults.failOpen(1, EMFILE);
  platform::ScopedPlatform use(faults);
  ArticleReader reader;
  int32_t length = 0;
  std::string messages;
  EXPECT_EQ(open(reader, std::to_string(DAY) + "-0@x", length, messages), nullptr);
  EXPECT_EQ(messages, "cannot open " + dayPath(DAY) + ": errno " + std::to_string(EMFILE) + "\n");
  expectArticle(reader, DAY, 0);
}

TEST_F(SpoolTest, ReaderHoldsNoMoreThanItsLimit) {
  threeDays();
  platform::FaultPlatform counting(platform::posix());
  platform::ScopedPlatform use(counting);
  ArticleReader reader(2);
  for (uint32_t day : {DAY, DAY + 1, DAY, DAY + 2, DAY}) expectArticle(reader, day, 1);
  EXPECT_EQ(counting.opens(), 3u);  // DAY stayed: it was used last before DAY + 2 came
  EXPECT_EQ(reader.held(), 2u);
  expectArticle(reader, DAY + 1, 0);
  EXPECT_EQ(counting.opens(), 4u);
}

// copyArticle from a file holding `source`, at its start, into a new file.
struct CopyResult {
  int result;
  std::string messages;
  std::string output;
};

class SpoolCopyTest : public SpoolTest {
 protected:
  CopyResult copy(const std::string& source, int32_t n, platform::FaultPlatform* faults = nullptr,
                  size_t outBuffer = platform::Stream::DEFAULT_BUFFER) {
    writeFile(file("in"), source);
    CopyResult r;
    {
      std::unique_ptr<platform::ScopedPlatform> use;
      if (faults) use = std::make_unique<platform::ScopedPlatform>(*faults);
      auto in = platform::Stream::open(file("in").c_str(), "rb");
      auto out = platform::Stream::open(file("out").c_str(), "wb");
      EXPECT_TRUE(in && out);
      out->setBufferSize(outBuffer);
      errno = 0;
      CaptureStderr();
      r.result = copyArticle(*in, n, *out);
      r.messages = GetCapturedStderr();
      out->close();
    }
    r.output = readFile(file("out"));
    return r;
  }
};

TEST_F(SpoolCopyTest, CopiesOneRecord) {
  const std::string text = pattern(1300);  // several chunks
  CopyResult r = copy(text + "next record", 1300);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(r.output, dayRecord(text));
}

TEST_F(SpoolCopyTest, EmptyTextWritesOnlyThePrefix) {
  CopyResult r = copy("abc", 0);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.output, le32(0));
}

TEST_F(SpoolCopyTest, InputEndingEarly) {
  CopyResult r = copy(pattern(700), 1000);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.messages, "errno 0 reading message\n");
  EXPECT_EQ(r.output, le32(1000) + pattern(700));
}

TEST_F(SpoolCopyTest, ReadFailure) {
  platform::FaultPlatform faults(platform::posix());
  faults.onlyPaths("in");
  faults.failRead(1, EIO);
  CopyResult r = copy(pattern(100), 100, &faults);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.messages, "errno " + std::to_string(EIO) + " reading message\n");
}

TEST_F(SpoolCopyTest, WriteFailures) {
  const struct {
    const char* what;
    size_t outBuffer;
    uint64_t failingWrite;
    int32_t n;
  } cases[] = {
      {"length prefix", 1, 1, 10},
      {"text", 1, 2, 10},
      {"buffered text filling the buffer", platform::Stream::DEFAULT_BUFFER, 1, 5000},
  };
  for (const auto& c : cases) {
    platform::FaultPlatform faults(platform::posix());
    faults.onlyPaths("out");
    faults.failWrite(c.failingWrite, ENOSPC);
    CopyResult r = copy(pattern(6000), c.n, &faults, c.outBuffer);
    EXPECT_EQ(r.result, 0) << c.what;
    EXPECT_EQ(r.messages, "errno 28 writing message\n") << c.what;
  }
}

struct MoveCase {
  const char* what;
  int32_t s;
  int32_t n;
  int32_t d;
};

class SpoolMoveTest : public SpoolTest {
 protected:
  static constexpr size_t FILE_SIZE = 5000;

  // The file after a correct move: the record written at d over the
  // original bytes.
  static std::string expectedMove(const std::string& original, const MoveCase& c) {
    std::string result = original;
    const std::string record = dayRecord(original.substr(static_cast<size_t>(c.s), static_cast<size_t>(c.n)));
    const size_t d = static_cast<size_t>(c.d);
    if (result.size() < d + record.size()) result.resize(d + record.size());
    result.replace(d, record.size(), record);
    return result;
  }

  int move(const MoveCase& c, int32_t& d, std::string& messages, platform::FaultPlatform* faults = nullptr) {
    std::unique_ptr<platform::ScopedPlatform> use;
    if (faults) use = std::make_unique<platform::ScopedPlatform>(*faults);
    auto f = platform::Stream::open(file("day").c_str(), "r+b");
    EXPECT_TRUE(f);
    d = c.d;
    errno = 0;
    CaptureStderr();
    int result = moveArticle(*f, c.s, c.n, d);
    messages = GetCapturedStderr();
    f->close();
    return result;
  }
};

TEST_F(SpoolMoveTest, Moves) {
  const MoveCase cases[] = {
      {"in place", 1000, 1300, 996},
      {"towards the start, overlapping", 1500, 1300, 1300},
      {"towards the start, apart", 3000, 700, 10},
      {"wholly behind", 100, 1300, 1500},
      {"prefix over the end of the source", 100, 1300, 1398},
      {"target inside the source", 100, 1500, 200},
      {"target one byte behind the source", 100, 1300, 97},
      {"prefix inside the source", 100, 1300, 101},
      {"short text, target inside", 100, 10, 102},
      {"empty text", 100, 0, 2000},
      {"past the end of the file", 4000, 1000, 4500},
  };
  const std::string original = pattern(FILE_SIZE);
  for (const MoveCase& c : cases) {
    writeFile(file("day"), original);
    int32_t d = 0;
    std::string messages;
    EXPECT_EQ(move(c, d, messages), 1) << c.what;
    EXPECT_EQ(messages, "") << c.what;
    EXPECT_EQ(d, c.d + 4 + c.n) << c.what;
    EXPECT_EQ(readFile(file("day")), expectedMove(original, c)) << c.what;
  }
}

TEST_F(SpoolMoveTest, SourceEndingEarly) {
  const MoveCase cases[] = {
      {"front to back", 4900, 500, 100},
      {"back to front", 4900, 500, 4950},
  };
  for (const MoveCase& c : cases) {
    writeFile(file("day"), pattern(FILE_SIZE));
    int32_t d = 0;
    std::string messages;
    EXPECT_EQ(move(c, d, messages), 0) << c.what;
    EXPECT_EQ(messages, "errno 0 reading message\n") << c.what;
    EXPECT_EQ(d, c.d) << c.what;
  }
}

TEST_F(SpoolMoveTest, WriteFailures) {
  const struct {
    MoveCase move;
    uint64_t failingWrite;
  } cases[] = {
      {{"length prefix", 1000, 600, 0}, 1},
      {{"first chunk", 1000, 600, 0}, 2},
      {{"second chunk", 1000, 600, 0}, 3},
      {{"back to front, first chunk", 100, 600, 200}, 1},
      {{"back to front, prefix", 100, 600, 200}, 3},
  };
  for (const auto& c : cases) {
    writeFile(file("day"), pattern(FILE_SIZE));
    platform::FaultPlatform faults(platform::posix());
    faults.failWrite(c.failingWrite, ENOSPC);
    int32_t d = 0;
    std::string messages;
    EXPECT_EQ(move(c.move, d, messages, &faults), 0) << c.move.what;
    EXPECT_EQ(messages, "errno 28 writing message\n") << c.move.what;
    EXPECT_EQ(d, c.move.d) << c.move.what;
  }
}

}  // namespace
