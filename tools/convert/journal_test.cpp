#include "tools/convert/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "store/store.h"
#include "test_support/journal_hashes.h"

// The library's one global Store; nothing here starts it.
Store store;

void PrintTo(Resume r, std::ostream* os) {
  *os << (r == Resume::SKIP ? "SKIP" : r == Resume::ROLL_FORWARD ? "ROLL_FORWARD" : "ROLL_BACK");
}

namespace {

// The pending line of `file`, as a run writes it for a new file of this
// size and hash, with its line feed.
std::string pending(const std::string& file, uint64_t size, uint64_t hash) {
  char text[64];
  std::snprintf(text, sizeof text, " %016llx %016llx\n", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(hash));
  return "pending " + file + text;
}

const std::string HEADER = "convert journal 1\n";
const std::string A = pending("a.ov", 0x1234, 0xfeedfacecafebeefu);
const std::string B = pending("b.ov", 0x20, 0x0123456789abcdefu);
const std::string C = pending("c.ov", 0x8, 0x42);

// What the files hold now.
const FileNow A_NEW{true, 0x1234, 0xfeedfacecafebeefu};
const FileNow B_NEW{true, 0x20, 0x0123456789abcdefu};
const FileNow OLD{true, 0x999, 0x1111};
const FileNow A_SIZE_ONLY{true, 0x1234, 0x1111};
const FileNow A_HASH_ONLY{true, 0x999, 0xfeedfacecafebeefu};
const FileNow GONE{false, 0, 0};

using R = Resume;
using V = std::vector<Resume>;

struct DecisionCase {
  const char* name;
  std::string journal;
  std::vector<std::string> unanswered;  // the files whose present bytes decide
  std::vector<FileNow> now;              // what those files hold, in that order
  std::optional<std::vector<Resume>> expected;  // one per pending line; none: refused
  std::vector<std::string> linked = {};  // names the file system reaches through a link
};

const std::optional<std::vector<Resume>> REFUSED = std::nullopt;

const DecisionCase CASES[] = {
    // Nothing to decide.
    {"NoLinesAtAll", "", {}, {}, V{}},
    {"HeaderOnly", HEADER, {}, {}, V{}},
    {"PendingThenDoneIsLeftAlone", HEADER + A + "done a.ov\n", {}, {}, V{R::SKIP}},
    {"CompleteIsLeftAlone", HEADER + A + "done a.ov\ncomplete\n", {}, {}, V{R::SKIP}},

    // A pending line alone is decided by its file.
    {"PendingAloneFileIsTheNewOne", HEADER + A, {"a.ov"}, {A_NEW}, V{R::ROLL_FORWARD}},
    {"PendingAloneFileIsNeither", HEADER + A, {"a.ov"}, {OLD}, V{R::ROLL_BACK}},
    {"PendingAloneFileHasTheNewSizeOnly", HEADER + A, {"a.ov"}, {A_SIZE_ONLY}, V{R::ROLL_BACK}},
    {"PendingAloneFileHasTheNewHashOnly", HEADER + A, {"a.ov"}, {A_HASH_ONLY}, V{R::ROLL_BACK}},
    {"PendingAloneFileGone", HEADER + A, {"a.ov"}, {GONE}, V{R::ROLL_BACK}},
    {"PendingAloneNothingKnownOfTheFile", HEADER + A, {"a.ov"}, {}, V{R::ROLL_BACK}},

    // A batch cut short: its pending lines out, some answered.
    {"BatchFirstAnsweredOthersByTheirFiles", HEADER + A + B + C + "done a.ov\n", {"b.ov", "c.ov"}, {B_NEW, OLD},
     V{R::SKIP, R::ROLL_FORWARD, R::ROLL_BACK}},
    {"BatchNoneAnswered", HEADER + A + B, {"a.ov", "b.ov"}, {OLD, B_NEW},
     V{R::ROLL_BACK, R::ROLL_FORWARD}},
    {"AnsweredBatchThenAnUnansweredOne", HEADER + A + "done a.ov\n" + B, {"b.ov"}, {GONE},
     V{R::SKIP, R::ROLL_BACK}},

    // A crash leaves at most the last line cut short; it is not a line.
    {"TornDoneLineLeavesItsPendingUnanswered", HEADER + A + "done a.", {"a.ov"}, {A_NEW},
     V{R::ROLL_FORWARD}},
    {"TornPendingLineIsNoLine", HEADER + A + "done a.ov\n" + B.substr(0, 15), {}, {}, V{R::SKIP}},
    {"TornHeaderLeavesNothingConverted", HEADER.substr(0, 10), {}, {}, V{}},
    {"TornCompleteLeavesItUnfinished", HEADER + A + "done a.ov\ncomplet", {}, {}, V{R::SKIP}},
    // A power loss may leave zeros where the last lines did not arrive, and
    // the lines of the next sector after them: the journal ends at the zeros.
    {"ZerosInATornBatchEndTheJournal", HEADER + A + "done a.ov\n" + B.substr(0, 12) + std::string(20, '\0') + C,
     {}, {}, V{R::SKIP}},
    {"ZerosBeforeADoneLineLeaveItsPendingUnanswered", HEADER + A + std::string(9, '\0') + "done a.ov\n", {"a.ov"},
     {A_NEW}, V{R::ROLL_FORWARD}},
    {"ZerosThenTheRestOfOneAppendEndTheJournal",
     HEADER + A + B + std::string(30, '\0') + "done a.ov\ndone b.ov\n" + C, {"a.ov", "b.ov"}, {A_NEW, OLD},
     V{R::ROLL_FORWARD, R::ROLL_BACK}},
    // Zeros with more after them than one append writes are damage in the
    // middle: dropping what follows would convert files a second time.
    {"ZerosBeforeACompleteJournalsEnd", HEADER + std::string(40, '\0') + "\n" + A + "done a.ov\ncomplete\n", {}, {},
     REFUSED},
    {"ZerosBeforeTwoBatches", HEADER + A + std::string(12, '\0') + "\ndone a.ov\n" + B + "done b.ov\n" + C, {}, {},
     REFUSED},
    {"ZerosBeforeAnotherHeader", HEADER.substr(0, 5) + std::string(8, '\0') + "\n" + HEADER, {}, {}, REFUSED},

    // Lines no run writes.
    {"DamagedLine", HEADER + "something else\n", {}, {}, REFUSED},
    {"DamagedLineAfterGoodOnes", HEADER + A + "done a.ov\ndone\n", {}, {}, REFUSED},
    {"AnotherHeader", "convert journal 2\n" + A, {}, {}, REFUSED},
    {"PendingWithoutItsHash", HEADER + "pending a.ov 0000000000001234\n", {}, {}, REFUSED},
    {"PendingWithoutAFile", HEADER + "pending  0000000000001234 feedfacecafebeef\n", {}, {}, REFUSED},
    {"DoneWithoutPending", HEADER + "done a.ov\n", {}, {}, REFUSED},
    {"DoneOutOfOrder", HEADER + A + B + "done b.ov\ndone a.ov\n", {}, {}, REFUSED},
    {"DoneTwice", HEADER + A + "done a.ov\ndone a.ov\n", {}, {}, REFUSED},
    {"PendingAfterAPartAnsweredBatch", HEADER + A + B + "done a.ov\n" + C, {}, {}, REFUSED},
    {"CompleteWithAnUnansweredLine", HEADER + A + "complete\n", {}, {}, REFUSED},
    {"LinesAfterComplete", HEADER + A + "done a.ov\ncomplete\n" + B, {}, {}, REFUSED},

    // Names the active file's rules would skip: no run writes them, and a
    // resume would read what they lead to.
    {"PendingAboveTheOverviewDirectory", HEADER + pending("../../x", 8, 1), {}, {}, REFUSED},
    {"PendingAboveItWithBackslashes", HEADER + pending("sub\\..\\..\\x", 8, 1), {}, {}, REFUSED},
    {"PendingAbsolute", HEADER + pending("/etc/x", 8, 1), {}, {}, REFUSED},
    {"PendingAbsoluteBackslash", HEADER + pending("\\x", 8, 1), {}, {}, REFUSED},
    {"PendingDriveLetter", HEADER + pending("c:x", 8, 1), {}, {}, REFUSED},
    {"PendingOfNoName", HEADER + pending("./.", 8, 1), {}, {}, REFUSED},
    {"PendingOfATemporary", HEADER + pending("Convert.T05", 8, 1), {}, {}, REFUSED},
    {"CompleteNamingAFileAboveIt", HEADER + pending("../x", 8, 1) + "done ../x\ncomplete\n", {}, {}, REFUSED},
    {"PendingBelowASubdirectoryResumes", HEADER + pending("sub/x", 8, 1), {"sub/x"}, {GONE}, V{R::ROLL_BACK}},
    {"PendingThroughALinkedDirectory", HEADER + A, {"a.ov"}, {A_NEW}, REFUSED, {"a.ov"}},
    {"DoneThroughALinkedDirectory", HEADER + A + "done a.ov\n" + B, {"b.ov"}, {B_NEW}, REFUSED, {"a.ov"}},
    {"ALinkNoLineNamesIsNoMatter", HEADER + A, {"a.ov"}, {A_NEW}, V{R::ROLL_FORWARD}, {"b.ov"}},

    // One file, two spellings: each line stands for itself.
    {"DoneLineInAnotherSpellingIsNoAnswer", HEADER + A + "done A.OV\n", {}, {}, REFUSED},
    {"TwoSpellingsBothUnansweredTheFileIsTheFirstsNew", HEADER + A + pending("./A.OV", 0x77, 0x88),
     {"a.ov", "./A.OV"}, {A_NEW, A_NEW}, V{R::ROLL_FORWARD, R::ROLL_BACK}},
    {"TwoSpellingsTheFirstAnsweredTheSecondDecidedByTheFile",
     HEADER + A + "done a.ov\n" + pending("A.OV", 0x77, 0x88), {"A.OV"}, {FileNow{true, 0x77, 0x88}},
     V{R::SKIP, R::ROLL_FORWARD}},
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class ResumeDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(ResumeDecision, RollsForwardBackSkipsOrRefuses) {
  const DecisionCase& c = GetParam();
  const std::vector<std::string> lines = journalLines(c.journal);
  // Only the file system knows of links; the lines alone look sound.
  EXPECT_EQ(journalWellFormed(lines), c.expected.has_value() || !c.linked.empty());
  const LinkedName linked = [&c](const std::string& file) {
    return std::find(c.linked.begin(), c.linked.end(), file) != c.linked.end();
  };
  EXPECT_EQ(journalResumable(lines, linked), c.expected.has_value());
  if (journalWellFormed(lines)) {
    EXPECT_EQ(unansweredPendingFiles(lines), c.unanswered);
  }
  const std::optional<std::vector<PendingDecision>> got = decideResume(lines, c.now, linked);
  ASSERT_EQ(got.has_value(), c.expected.has_value());
  if (!got) return;
  std::vector<Resume> resumes;
  for (const PendingDecision& d : *got) {
    resumes.push_back(d.resume);
    // Each decision carries its pending line whole, as the journal is
    // written afresh from it.
    EXPECT_NE(c.journal.find(d.line + "\n"), std::string::npos) << d.line;
    EXPECT_EQ(d.line.rfind("pending " + d.file + " ", 0), 0u) << d.line;
  }
  EXPECT_EQ(resumes, *c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResumeDecision, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// What a run writes, a resumed run reads: the pending line of a new file
// rolls forward with that file, and with no other.
TEST(PendingLine, OfANewFileRollsForwardWithThatFileAlone) {
  const uint8_t bytes[] = "an overview file of more than one word";
  Digest written;
  written.add(bytes, sizeof bytes - 1);
  const std::vector<std::string> lines = journalLines(HEADER + pendingLine("a.ov", written) + "\n");
  std::optional<std::vector<PendingDecision>> got = decideResume(lines, {FileNow{true, written.size, written.hash()}});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].resume, Resume::ROLL_FORWARD);
  EXPECT_EQ((*got)[0].file, "a.ov");

  Digest longer = written;
  longer.add(bytes, 1);
  got = decideResume(lines, {FileNow{true, longer.size, longer.hash()}});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].resume, Resume::ROLL_BACK);
}

TEST(JournalLines, EachEndsAtALineFeedAndATornLastOneIsDropped) {
  EXPECT_EQ(journalLines(""), std::vector<std::string>{});
  EXPECT_EQ(journalLines("\n"), std::vector<std::string>{""});
  EXPECT_EQ(journalLines("a\nb c\n"), (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(journalLines("a\nb c"), std::vector<std::string>{"a"});
  EXPECT_EQ(journalLines("a\r\n"), std::vector<std::string>{"a\r"});
  EXPECT_EQ(journalLines(std::string("a\nb\0c\ndone x\npending y\n", 23)), std::vector<std::string>{"a"});
  // Not what one torn append leaves: the lines end with one no run writes.
  EXPECT_EQ(journalLines(std::string("a\nb\0c\nd\n", 8)), (std::vector<std::string>{"a", std::string(1, '\0')}));
  EXPECT_EQ(journalLines(std::string("a\nb\0c\npending y\ndone x\n", 23)),
            (std::vector<std::string>{"a", std::string(1, '\0')}));
}

// The hash as tavo-store(5) describes it (the values and how they were
// computed are in test_support/journal_hashes.h; tests/journal_format_test.cpp
// checks them through a run); the same however the bytes are split among the
// calls of add().
TEST(Digest, OfEveryLengthIsTheOneTavoStoreDescribes) {
  const std::string file = testsupport::knownHashFile(65536);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(file.data());
  for (const testsupport::KnownHash& h : testsupport::KNOWN_HASHES) {
    SCOPED_TRACE(h.size);
    Digest whole;
    whole.add(bytes, h.size);
    EXPECT_EQ(whole.size, h.size);
    EXPECT_EQ(whole.hash(), h.hash);
    for (size_t piece : {1u, 3u, 7u, 9u, 4096u}) {
      Digest split;
      for (size_t at = 0; at < h.size; at += piece) split.add(bytes + at, std::min(piece, h.size - at));
      EXPECT_EQ(split.hash(), h.hash) << piece;
    }
  }
}

}  // namespace
