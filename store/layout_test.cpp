// What a reader of the store needs: the current record layout read back, the
// store's layout told from its files, and a start-up that creates nothing.
#include "store/layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/overview.h"
#include "store/store.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::le32;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

struct Fields {
  int32_t number;
  std::string subject, author;
  int32_t date;
  std::string messageId;
  std::optional<std::string> references;
  int32_t bytes;
  int16_t lines;
  uint8_t flags;
};

std::unique_ptr<OverviewRecord> recordOf(const Fields& f) {
  auto r = std::make_unique<OverviewRecord>();
  r->number = f.number;
  r->subject = SharedString(f.subject.data(), f.subject.size());
  r->author = SharedString(f.author.data(), f.author.size());
  r->date = f.date;
  r->messageId = copyText(f.messageId.data(), f.messageId.size());
  if (f.references) r->references = copyText(f.references->data(), f.references->size());
  r->bytes = f.bytes;
  r->lines = f.lines;
  r->flags = f.flags;
  return r;
}

std::vector<std::unique_ptr<OverviewRecord>> readAll(const std::string& path) {
  std::vector<std::unique_ptr<OverviewRecord>> records;
  auto in = platform::Stream::open(path.c_str(), "rb");
  EXPECT_TRUE(in);
  if (!in) return records;
  while (auto r = readRecord(*in)) records.push_back(std::move(r));
  return records;
}

void expectFields(const OverviewRecord& r, const Fields& f) {
  EXPECT_EQ(r.number, f.number);
  EXPECT_EQ(std::string(r.subject.text()), f.subject);
  EXPECT_EQ(std::string(r.author.text()), f.author);
  EXPECT_EQ(r.date, f.date);
  EXPECT_EQ(std::string(r.messageId.get()), f.messageId);
  if (f.references && !f.references->empty()) {
    ASSERT_NE(r.references.get(), nullptr);
    EXPECT_EQ(std::string(r.references.get()), *f.references);
  } else {
    EXPECT_EQ(r.references.get(), nullptr);
  }
  EXPECT_EQ(r.bytes, f.bytes);
  EXPECT_EQ(r.lines, f.lines);
  EXPECT_EQ(r.flags, f.flags & OverviewRecord::FLAG_STORED);
}

// What writeRecord writes, readRecord reads back: each row one rule of the
// reading.
struct RoundTrip {
  const char* rule;
  Fields fields;
};

const RoundTrip ROUND_TRIPS[] = {
    {"plain record", {7, "Subject", "Author <a@b>", 800000000, "id@host", std::string("<r@x>"), 1234, 42, 1}},
    {"no references is an empty line, read back as none", {1, "s", "a", 0, "m@h", std::nullopt, 0, 0, 0}},
    {"negative date, length and line count", {-1, "s", "a", -5, "m@h", std::nullopt, -2, -3, 1}},
    {"empty texts", {0, "", "", 0, "", std::nullopt, 0, 0, 0}},
    {"a subject longer than one 511-byte read is one field",
     {3, std::string(511, 'S'), std::string(700, 'A'), 9, "m@h", std::string(511, 'R'), 5, 6, 0}},
    {"binary fields that hold line feeds and NULs", {0x0A0A0A0A, "s", "a", 0x0A000A00, "m", std::nullopt, 0x0A, 0x0A0A, 1}},
};

TEST(ReadRecord, ReadsBackWhatWriteRecordWrote) {
  ScratchDir dir;
  const std::string path = dir / "group";
  {
    auto out = platform::Stream::open(path.c_str(), "wb");
    ASSERT_TRUE(out);
    for (const RoundTrip& row : ROUND_TRIPS) ASSERT_TRUE(writeRecord(*out, *recordOf(row.fields))) << row.rule;
    ASSERT_TRUE(out->close());
  }
  const auto records = readAll(path);
  ASSERT_EQ(records.size(), std::size(ROUND_TRIPS));
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(ROUND_TRIPS[i].rule);
    expectFields(*records[i], ROUND_TRIPS[i].fields);
  }
}

TEST(ReadRecord, TheBytesOfARecordAsFieldsAndACutRecordIsNone) {
  const std::string whole = le32(5) + "subj\nauth\n" + le32(0x12345678) + "id@h\nref\n" + le32(77) +
                            std::string("\x09\x00", 2) + "\xFF";
  ScratchDir dir;
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    writeFile(dir / "g", whole.substr(0, cut));
    const auto records = readAll(dir / "g");
    if (cut < whole.size()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      expectFields(*records[0], {5, "subj", "auth", 0x12345678, "id@h", std::string("ref"), 77, 9, 1});
    }
  }
}

TEST(ReadRecord, ATextEndsAtItsFirstNulAndAtItsCap) {
  ScratchDir dir;
  const std::string longLine(MAX_TEXT + 1000, 'x');
  writeFile(dir / "g", le32(1) + std::string("ab\0cd\n", 6) + longLine + "\n" + le32(2) + "m\n\n" + le32(3) +
                     std::string("\x04\x00\x00", 3));
  const auto records = readAll(dir / "g");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::string(records[0]->subject.text()), "ab");
  EXPECT_EQ(std::string(records[0]->author.text()), std::string(MAX_TEXT, 'x'));
  EXPECT_EQ(records[0]->date, 2);
  EXPECT_EQ(records[0]->bytes, 3);
  EXPECT_EQ(records[0]->lines, 4);
}

// The files that tell the layout, and what a reader takes from them.
struct LayoutCase {
  const char* rule;
  bool config, global;
  std::optional<std::string> journal;
  OverviewLayout a, b;  // of the files "a.0" and "B.0"
  bool current;
};

const LayoutCase LAYOUTS[] = {
    {"earlier release: config, no global", true, false, std::nullopt, OverviewLayout::EARLIER, OverviewLayout::EARLIER, false},
    {"neither file: earlier", false, false, std::nullopt, OverviewLayout::EARLIER, OverviewLayout::EARLIER, false},
    {"global and no journal: made in the current layout", false, true, std::nullopt, OverviewLayout::CURRENT,
     OverviewLayout::CURRENT, true},
    {"a complete journal", false, true, std::string("convert journal 1\npending a.0 0 0\ndone a.0\ncomplete\n"),
     OverviewLayout::CURRENT, OverviewLayout::CURRENT, true},
    {"unfinished: a done file is current, the rest earlier", false, true,
     std::string("convert journal 1\npending a.0 0 0\ndone a.0\npending b.0 0 0\n"), OverviewLayout::CURRENT,
     OverviewLayout::EARLIER, false},
    {"names as the platform finds them", true, false, std::string("convert journal 1\npending ./B.0 0 0\ndone ./B.0\n"),
     OverviewLayout::EARLIER, OverviewLayout::CURRENT, false},
    {"a torn last line is not a line", false, true, std::string("convert journal 1\npending a.0 0 0\ndone a.0"),
     OverviewLayout::EARLIER, OverviewLayout::EARLIER, false},
    {"complete but config back: files by their lines", true, true,
     std::string("convert journal 1\npending a.0 0 0\ndone a.0\ncomplete\n"), OverviewLayout::CURRENT,
     OverviewLayout::EARLIER, false},
    {"not a journal: earlier", false, true, std::string("something else\ndone a.0\ncomplete\n"),
     OverviewLayout::EARLIER, OverviewLayout::EARLIER, false},
};

TEST(StoreLayout, ToldFromConfigGlobalAndTheJournal) {
  for (const LayoutCase& c : LAYOUTS) {
    SCOPED_TRACE(c.rule);
    ScratchDir home;
    if (c.config) writeFile(home / "config", "");
    if (c.global) writeFile(home / "global", "");
    if (c.journal) writeFile(home / "convert.jnl", *c.journal);
    const StoreLayout layout = StoreLayout::detect(home.path().c_str());
    EXPECT_EQ(layout.of("a.0"), c.a);
    EXPECT_EQ(layout.of("B.0"), c.b);
    EXPECT_EQ(layout.current(), c.current);
  }
}

TEST(StoreLayout, ForcedIsTheSameForEveryFile) {
  EXPECT_EQ(StoreLayout::forced(OverviewLayout::CURRENT).of("x"), OverviewLayout::CURRENT);
  EXPECT_EQ(StoreLayout::forced(OverviewLayout::EARLIER).of("x"), OverviewLayout::EARLIER);
}

TEST(NameKey, FoldsCaseSeparatorsAndDotSteps) {
  EXPECT_EQ(nameKey("a.0"), "a.0");
  EXPECT_EQ(nameKey("./A.0"), "a.0");
  EXPECT_EQ(nameKey(".\\Sub//X.0"), "sub/x.0");
  EXPECT_EQ(nameKey("."), "");
}

TEST(StartReading, CreatesNothingAndReadsTheGroupList) {
  ScratchDir dir;
  const std::string home = dir / "store";
  fs::create_directory(home);
  writeFile(home + "/active", "comp.os 12 1 1\n");
  ::setenv("TAVO", home.c_str(), 1);
  Store s;
  s.startReading();
  ::unsetenv("TAVO");
  EXPECT_FALSE(fs::exists(home + "/overview"));
  EXPECT_FALSE(fs::exists(home + "/news"));
  EXPECT_STREQ(s.overviewDir, (home + "/overview").c_str());
  EXPECT_STREQ(s.newsDir, (home + "/news").c_str());
  ASSERT_EQ(s.groups.count(), 1);
  EXPECT_STREQ(List<Newsgroup>::at(s.groups.first()).overviewFile.get(), "12");
  EXPECT_EQ(readFile(home + "/active"), "comp.os 12 1 1\n");
}

}  // namespace
