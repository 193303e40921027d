#include "store/overview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fault_platform.h"
#include "store/store.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace {

using testsupport::le16;
using testsupport::le32;
using testsupport::readFile;
using testsupport::writeFile;

const std::string FILE_HEADER = le32(0x11223344) + le32(0xA0B0C0D0);

// One record in the earlier layout.
std::string oldRecord(uint32_t number, uint8_t flag, const std::string& subject, const std::string& author,
                      const std::string& messageId, const std::string& references) {
  return le32(number) + static_cast<char>(flag) + subject + "\n" + author + "\n" + messageId + "\n" + references +
         "\n";
}

// The same record in the current layout, with no date, length or line count yet.
std::string newRecord(uint32_t number, uint8_t flag, const std::string& subject, const std::string& author,
                      const std::string& messageId, const std::string& references) {
  return le32(number) + subject + "\n" + author + "\n" + le32(0) + messageId + "\n" + references + "\n" + le32(0) +
         le16(0) + static_cast<char>(flag);
}

// How rewrite() reads and writes: a record allocated for each; two reusable
// records taking turns, as convert reads them, so that each record is read
// over the texts of the one before the last; the same, their bytes gathered
// by appendRecord and written in one piece, as a run reading ahead does.
enum class Through { NEW_RECORDS, REUSED, APPENDED };

// Copies the file header and rewrites every record of `input` the way the
// conversion does; returns the new file's bytes.
std::string rewrite(const std::string& input, int* records = nullptr, Through through = Through::NEW_RECORDS) {
  testsupport::ScratchDir files;
  writeFile(files / "old", input);
  auto in = platform::Stream::open((files / "old").c_str(), "rb");
  auto out = platform::Stream::open((files / "new").c_str(), "wb");
  EXPECT_TRUE(in && out);
  char header[8];
  if (in->read(header, 8) == 8) {
    EXPECT_EQ(out->write(header, 8), 8u);
  }
  int n = 0;
  if (through != Through::NEW_RECORDS) {
    ReusableRecord turns[2];
    std::string gathered;
    while (readOldRecord(*in, turns[n % 2])) {
      if (through == Through::APPENDED) {
        appendRecord(gathered, turns[n % 2]);
      } else {
        EXPECT_TRUE(writeRecord(*out, turns[n % 2]));
      }
      ++n;
    }
    EXPECT_EQ(out->write(gathered.data(), gathered.size()), gathered.size());
  } else {
    while (auto record = readOldRecord(*in)) {
      EXPECT_TRUE(writeRecord(*out, *record));
      ++n;
    }
  }
  EXPECT_TRUE(out->close());
  if (records) *records = n;
  return readFile(files / "new");
}

struct RewriteCase {
  const char* what;
  std::string input;     // records after the file header
  std::string expected;  // records after the file header
};

const std::string REFS_2000(2000, 'r');
const std::string LONG_SUBJECT(600, 's');

const RewriteCase REWRITE_CASES[] = {
    {"header only", "", ""},
    {"one record", oldRecord(7, 0, "Subject", "Author <a@b>", "id@host", "<r1@x> <r2@y>"),
     newRecord(7, 0, "Subject", "Author <a@b>", "id@host", "<r1@x> <r2@y>")},
    {"empty references", oldRecord(1, 1, "s", "a", "m@x", ""), newRecord(1, 1, "s", "a", "m@x", "")},
    {"flag byte 0xFF keeps bit 0 only", oldRecord(1, 0xFF, "s", "a", "m@x", "r"), newRecord(1, 1, "s", "a", "m@x", "r")},
    {"flag byte 0xFE", oldRecord(1, 0xFE, "s", "a", "m@x", "r"), newRecord(1, 0, "s", "a", "m@x", "r")},
    {"empty Message-ID and texts", oldRecord(0xFFFFFFFF, 0, "", "", "", ""), newRecord(0xFFFFFFFF, 0, "", "", "", "")},
    {"carriage returns are text", oldRecord(3, 0, "s\r", "a\r", "m\r", "r\r"), newRecord(3, 0, "s\r", "a\r", "m\r", "r\r")},
    {"records keep their order",
     oldRecord(1, 0, "one", "a1", "m1", "") + oldRecord(2, 1, "two", "a2", "m2", "x") + oldRecord(3, 0, "three", "a3", "m3", ""),
     newRecord(1, 0, "one", "a1", "m1", "") + newRecord(2, 1, "two", "a2", "m2", "x") + newRecord(3, 0, "three", "a3", "m3", "")},
    {"a record keeps nothing of the longer one read before it",
     oldRecord(1, 1, "a long subject", "a long author", "long-id@host", "<r1@x>") + oldRecord(2, 0, "b", "b", "b@x", "r") +
         oldRecord(3, 0, "", "", "", "") + oldRecord(4, 0, "s", "a", "m", ""),
     newRecord(1, 1, "a long subject", "a long author", "long-id@host", "<r1@x>") + newRecord(2, 0, "b", "b", "b@x", "r") +
         newRecord(3, 0, "", "", "", "") + newRecord(4, 0, "s", "a", "m", "")},
    {"long references keep 511 characters",
     oldRecord(1, 0, "s", "a", "m1", REFS_2000) + oldRecord(2, 0, "next", "b", "m2", "r"),
     newRecord(1, 0, "s", "a", "m1", REFS_2000.substr(0, 511)) + newRecord(2, 0, "next", "b", "m2", "r")},
    {"references of 510 characters fit one read",
     oldRecord(1, 0, "s", "a", "m1", REFS_2000.substr(0, 510)) + oldRecord(2, 0, "t", "b", "m2", ""),
     newRecord(1, 0, "s", "a", "m1", REFS_2000.substr(0, 510)) + newRecord(2, 0, "t", "b", "m2", "")},
    {"references of 511 characters leave the line feed",
     oldRecord(1, 0, "s", "a", "m1", REFS_2000.substr(0, 511)) + oldRecord(2, 0, "t", "b", "m2", ""),
     newRecord(1, 0, "s", "a", "m1", REFS_2000.substr(0, 511)) + newRecord(2, 0, "t", "b", "m2", "")},
    // Lines 1 to 3 are split by the reads: the rest of the subject becomes the
    // author, and so on; the shifted references line is too short for a record.
    {"long subject shifts the fields", oldRecord(9, 0, LONG_SUBJECT, "au", "m@x", ""),
     newRecord(9, 0, LONG_SUBJECT.substr(0, 511), LONG_SUBJECT.substr(511), "au", "m@x")},
    {"end inside the last references line",
     oldRecord(1, 0, "s", "a", "m1", "") + oldRecord(2, 0, "s2", "a2", "m2", "r2") + le32(3) + '\0' + "s3\na3\nm3\npartial",
     newRecord(1, 0, "s", "a", "m1", "") + newRecord(2, 0, "s2", "a2", "m2", "r2")},
    {"end inside a long last references line", oldRecord(1, 0, "s", "a", "m1", "") + le32(2) + '\0' + "s\na\nm\n" + REFS_2000,
     newRecord(1, 0, "s", "a", "m1", "")},
    {"end before the references line", oldRecord(1, 0, "s", "a", "m1", "") + le32(2) + '\0' + "s\na\nm\n",
     newRecord(1, 0, "s", "a", "m1", "")},
    {"end inside the subject", oldRecord(1, 0, "s", "a", "m1", "") + le32(2) + '\0' + "sub",
     newRecord(1, 0, "s", "a", "m1", "")},
    // Each text is a C string: it ends at a NUL. A references line with a NUL
    // before its line feed reads as one cut short, so the line after it is
    // dropped as the rest of it.
    {"a NUL ends each text",
     oldRecord(1, 0, std::string("s\0x", 3), std::string("a\0y", 3), std::string("m\0z", 3), "") +
         oldRecord(2, 0, "t", "b", "m2", ""),
     newRecord(1, 0, "s", "a", "m", "") + newRecord(2, 0, "t", "b", "m2", "")},
    {"a NUL in the references drops the next line",
     oldRecord(1, 0, "s", "a", "m1", std::string("r\0q", 3)) + "dropped\n" + oldRecord(2, 0, "t", "b", "m2", ""),
     newRecord(1, 0, "s", "a", "m1", "r") + newRecord(2, 0, "t", "b", "m2", "")},
    {"end after the number", oldRecord(1, 0, "s", "a", "m1", "") + le32(2), newRecord(1, 0, "s", "a", "m1", "")},
    {"end inside the number", oldRecord(1, 0, "s", "a", "m1", "") + "\x02\x00", newRecord(1, 0, "s", "a", "m1", "")},
};

TEST(OverviewRewrite, Table) {
  for (const RewriteCase& c : REWRITE_CASES) {
    EXPECT_EQ(rewrite(FILE_HEADER + c.input), FILE_HEADER + c.expected) << c.what;
    EXPECT_EQ(rewrite(FILE_HEADER + c.input, nullptr, Through::REUSED), FILE_HEADER + c.expected)
        << c.what << ", reused";
    EXPECT_EQ(rewrite(FILE_HEADER + c.input, nullptr, Through::APPENDED), FILE_HEADER + c.expected)
        << c.what << ", appended";
  }
}

// The fields the conversion fills in, and texts longer than one write of
// the stream takes, come out of appendRecord as writeRecord writes them.
TEST(OverviewRewrite, AppendedBytesAreTheWrittenOnes) {
  ReusableRecord r;
  r.number = -2;
  r.date = 0x7F010203;
  r.bytes = -1;
  r.lines = -3;
  r.flags = 0xFF;
  const std::string subjects[] = {"", "s", LONG_SUBJECT, std::string(20000, 'x')};
  for (const std::string& subject : subjects) {
    r.subject = subject;
    r.author = "a@b";
    r.messageId = "id@h";
    r.references = subject.size() > 1 ? REFS_2000 : "";
    testsupport::ScratchDir files;
    auto out = platform::Stream::open((files / "new").c_str(), "wb");
    ASSERT_TRUE(out);
    EXPECT_TRUE(writeRecord(*out, r));
    EXPECT_TRUE(out->close());
    std::string appended = "before";
    appendRecord(appended, r);
    EXPECT_EQ(appended, "before" + readFile(files / "new")) << subject.size();
  }
}

TEST(OverviewRead, Fields) {
  testsupport::ScratchDir files;
  writeFile(files / "old",
            oldRecord(0x01020304, 0x81, "Subj", "Auth", "id@h", "") + oldRecord(5, 0, "x", "y", "z", "<a> <b>"));
  auto in = platform::Stream::open((files / "old").c_str(), "rb");
  ASSERT_TRUE(in);

  auto r = readOldRecord(*in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->number, 0x01020304);
  EXPECT_EQ(r->flags, 1);
  EXPECT_STREQ(r->subject.text(), "Subj");
  EXPECT_STREQ(r->author.text(), "Auth");
  EXPECT_STREQ(r->messageId.get(), "id@h");
  EXPECT_EQ(r->references, nullptr);
  EXPECT_EQ(r->date, 0);
  EXPECT_EQ(r->bytes, 0);
  EXPECT_EQ(r->lines, 0);
  EXPECT_EQ(r->reservedText1, nullptr);

  r = readOldRecord(*in);
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->references.get(), "<a> <b>");
  EXPECT_EQ(r->flags, 0);
  EXPECT_EQ(readOldRecord(*in), nullptr);
}

// An earlier-layout record as the DOS reader wrote it, laid out by hand:
// number, flag byte, then subject, author, Message-ID and references, each
// ended by a line feed.
TEST(OverviewRead, AnEarlierLayoutRecordFromItsBytes) {
  testsupport::ScratchDir files;
  writeFile(files / "old", std::string("\x02\x01\x00\x00\x81", 5) + "Re: Hello\nB <b@x>\na2@x\n<a1@x>\n");
  auto in = platform::Stream::open((files / "old").c_str(), "rb");
  ASSERT_TRUE(in);
  auto r = readOldRecord(*in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->number, 0x0102);
  EXPECT_EQ(r->flags, 1);
  EXPECT_STREQ(r->subject.text(), "Re: Hello");
  EXPECT_STREQ(r->author.text(), "B <b@x>");
  EXPECT_STREQ(r->messageId.get(), "a2@x");
  EXPECT_STREQ(r->references.get(), "<a1@x>");
  EXPECT_EQ(readOldRecord(*in), nullptr);
}

// The Message-IDs a file's records give, by the whole readers or by the
// readers of the Message-ID alone, through a buffer of `buffer` bytes.
std::vector<std::string> idsOf(const std::string& bytes, bool current, bool whole, size_t buffer) {
  testsupport::ScratchDir files;
  writeFile(files / "ov", bytes);
  auto in = platform::Stream::open((files / "ov").c_str(), "rb");
  EXPECT_TRUE(in);
  in->setBufferSize(buffer);
  std::vector<std::string> ids;
  if (whole) {
    while (auto r = current ? readRecord(*in) : readOldRecord(*in)) ids.emplace_back(r->messageId.get());
  } else {
    std::string id = "left from an earlier record";
    while (current ? readMessageId(*in, id) : readOldMessageId(*in, id)) ids.push_back(id);
  }
  return ids;
}

// The readers of the Message-ID alone split lines, cut texts and end where
// the whole readers do, in both layouts and through buffers of any size.
TEST(OverviewRead, TheMessageIdReadersGiveTheWholeRecordsIds) {
  const std::string LONG_ID(70000, 'i');
  const std::string current[] = {
      newRecord(1, 0, LONG_SUBJECT, "a", "m1", REFS_2000) + newRecord(2, 1, "s", "a", "m2", ""),
      newRecord(1, 0, "s", "a", std::string("m\0z", 3), std::string(70000, 'r')) + newRecord(2, 0, "s", "a", "", "r"),
      newRecord(1, 0, "s", "a", LONG_ID, "") + newRecord(2, 0, "s", "a", "m2", ""),
      newRecord(1, 0, "s", "a", "m1", "") + le32(2) + "s\na\n" + le32(0) + "m2\nr\n" + "\x01\x02",
  };
  for (const size_t buffer : {platform::Stream::DEFAULT_BUFFER, size_t{1}, size_t{511}, size_t{4096 + 7}}) {
    for (const RewriteCase& c : REWRITE_CASES) {
      EXPECT_EQ(idsOf(c.input, false, false, buffer), idsOf(c.input, false, true, buffer)) << c.what << buffer;
      EXPECT_EQ(idsOf(c.expected, true, false, buffer), idsOf(c.expected, true, true, buffer)) << c.what << buffer;
    }
    for (size_t i = 0; i < std::size(current); ++i) {
      const std::vector<std::string> whole = idsOf(current[i], true, true, buffer);
      EXPECT_FALSE(whole.empty()) << i;
      EXPECT_EQ(idsOf(current[i], true, false, buffer), whole) << i << " " << buffer;
    }
  }
}

TEST(OverviewRecord, NewRecordDefaults) {
  OverviewRecord r;
  SharedString empty;
  EXPECT_EQ(r.subject.block(), empty.block());
  EXPECT_EQ(r.author.block(), empty.block());
  EXPECT_EQ(r.messageId, nullptr);
  EXPECT_EQ(r.references, nullptr);
  EXPECT_EQ(r.number | r.date | r.bytes | r.lines | r.flags | r.reserved1 | r.reserved2 | r.reserved16 | r.reserved8, 0);
}

TEST(OverviewWrite, CurrentLayoutBytes) {
  testsupport::ScratchDir files;
  OverviewRecord r;
  r.number = 0x0A0B0C0D;
  r.subject = SharedString("Subj");
  r.author = SharedString("Auth");
  r.date = -2;
  r.messageId = copyText("m@x");
  r.references = copyText("<p@q>");
  r.bytes = 0x01020304;
  r.lines = -3;
  r.flags = 0x0F;  // only bit 0 is stored
  {
    auto out = platform::Stream::open((files / "new").c_str(), "wb");
    ASSERT_TRUE(out);
    EXPECT_TRUE(writeRecord(*out, r));
    EXPECT_TRUE(out->close());
  }
  const std::string expected = std::string("\x0D\x0C\x0B\x0A", 4) + "Subj\nAuth\n" + std::string("\xFE\xFF\xFF\xFF", 4) +
                               "m@x\n<p@q>\n" + std::string("\x04\x03\x02\x01", 4) + std::string("\xFD\xFF", 2) + '\x01';
  EXPECT_EQ(readFile(files / "new"), expected);
}

TEST(OverviewWrite, ReportsAShortWrite) {
  testsupport::ScratchDir files;
  OverviewRecord r;
  r.subject = SharedString("a subject");
  r.messageId = copyText("m@x");
  for (uint64_t failing = 1; failing <= 7; ++failing) {
    platform::FaultPlatform faults(platform::posix());
    platform::ScopedPlatform use(faults);
    auto out = platform::Stream::open((files / "new").c_str(), "wb");
    ASSERT_TRUE(out);
    out->setBufferSize(1);  // every piece of the record is one write call
    faults.failWrite(failing);
    EXPECT_FALSE(writeRecord(*out, r)) << "write " << failing;
    out->close();
  }
}

TEST(OverviewWrite, ReportsAFullDisk) {
  testsupport::ScratchDir files;
  OverviewRecord r;
  r.subject = SharedString(std::string(5000, 's').c_str());  // more than one stream buffer
  r.messageId = copyText("m@x");
  platform::FaultPlatform faults(platform::posix());
  platform::ScopedPlatform use(faults);
  faults.diskFullAfter(100);
  auto out = platform::Stream::open((files / "new").c_str(), "wb");
  ASSERT_TRUE(out);
  EXPECT_FALSE(writeRecord(*out, r));
  EXPECT_FALSE(out->close());
}

TEST(OverviewPath, JoinsTheOverviewDirectory) {
  char* saved = store.overviewDir;
  const struct Case {
    const char* dir;
    const char* expected;
  } cases[] = {{"/home/news/overview", "/home/news/overview/comp.x"}, {"/home/news/overview/", "/home/news/overview/comp.x"}};
  for (const Case& c : cases) {
    OwnedText dir = copyText(c.dir);
    store.overviewDir = dir.get();
    Newsgroup group("comp.lang.x", "comp.x", 1, 1, nullptr);
    EXPECT_EQ(overviewPath(group), c.expected);
  }
  store.overviewDir = saved;
}

// The name comes from the active file: nothing it says may lead out of the
// overview directory, whichever separator it uses.
TEST(OverviewPath, NamesOnlyFilesInsideTheOverviewDirectory) {
  char* saved = store.overviewDir;
  OwnedText dir = copyText("/home/news/overview");
  store.overviewDir = dir.get();
  const struct Case {
    const char* field;
    const char* expected;  // empty: names no overview file
  } cases[] = {
      {"comp.x", "/home/news/overview/comp.x"},
      {"sub/x", "/home/news/overview/sub/x"},
      {"sub\\x", "/home/news/overview/sub\\x"},
      {"./x", "/home/news/overview/./x"},
      {"..x", "/home/news/overview/..x"},
      {"x..", "/home/news/overview/x.."},
      {"a.b/...", "/home/news/overview/a.b/..."},
      {"1:x", "/home/news/overview/1:x"},
      {"../x", ""},
      {"..\\x", ""},
      {"../../x", ""},
      {"a/../../x", ""},
      {"a\\..\\..\\x", ""},
      {"sub/..", ""},
      {"/abs/x", ""},
      {"\\abs\\x", ""},
      {"C:x", ""},
      {"c:\\tavo\\x", ""},
      {"C:", ""},
      {".", ""},
      {"..", ""},
      {"./", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Newsgroup group("comp.lang.x", c.field, 1, 1, nullptr);
    EXPECT_EQ(overviewPath(group), c.expected) << "field " << c.field;
    EXPECT_EQ(overviewPath(c.field), c.expected) << "field " << c.field;
    // Nothing here is a link: the spelling alone decides.
    EXPECT_EQ(overviewNameStaysInside(c.field), *c.expected != '\0') << "field " << c.field;
  }
  store.overviewDir = saved;
}

}  // namespace
