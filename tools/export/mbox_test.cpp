// The pieces of the mboxrd form: the quoting, however the message is cut into
// pieces, against a line-by-line model of the rule; the separator line's date
// and sender; the header fields it takes them from; and which group names may
// be file names.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/store.h"
#include "tools/export/mbox.h"
#include "tools/export/output.h"

// The library's one store, which these tests do not start.
Store store;

namespace {

struct Collect {
  std::string bytes;
  bool put(const uint8_t* p, size_t n) {
    bytes.append(reinterpret_cast<const char*>(p), n);
    return true;
  }
};

// The rule itself, a line at a time.
std::string quotedModel(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    size_t q = 0;
    while (q < line.size() && line[q] == '>') ++q;
    if (line.compare(q, 5, "From ") == 0) out += '>';
    out += line;
    start = end;
  }
  return out;
}

std::string quotedInPieces(const std::string& text, const std::vector<size_t>& cuts) {
  mbox::FromQuoter quoter;
  Collect out;
  size_t at = 0;
  for (size_t cut : cuts) {
    quoter.feed(reinterpret_cast<const uint8_t*>(text.data()) + at, cut - at, out);
    at = cut;
  }
  quoter.feed(reinterpret_cast<const uint8_t*>(text.data()) + at, text.size() - at, out);
  quoter.finish(out);
  return out.bytes;
}

const std::vector<std::string> QUOTING_CASES = {
    "",
    "From a\n",
    ">From a\n",
    ">>>From \n",
    "From",
    "From ",
    ">>>",
    ">>Fro",
    "\n\nFrom a",
    "body\nFrom b\n>From c\nx From d\n>x From e\n",
    "From\nFrom:\nFromage\nFFrom \n>F>From \nfrom x\n",
    "From x\r\n>From y\r\nplain\r\n",
    "a line without an end\nFrom the last one",
    std::string(70, '>') + "From past the run of quotes\n" + std::string(3, '>') + "From\n",
    "Subject: x\nFrom: a@b\n\nFrom the body,\n>From quoted\n>>From twice\n"};

TEST(FromQuoting, MatchesTheRuleHoweverTheMessageIsCut) {
  for (const std::string& text : QUOTING_CASES) {
    const std::string want = quotedModel(text);
    EXPECT_EQ(quotedInPieces(text, {}), want) << text;
    for (size_t a = 0; a <= text.size(); ++a) {
      ASSERT_EQ(quotedInPieces(text, {a}), want) << "cut at " << a << " of " << text;
      for (size_t b = a; b <= text.size() && b < a + 8; ++b)
        ASSERT_EQ(quotedInPieces(text, {a, b}), want) << "cuts at " << a << ", " << b << " of " << text;
    }
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < text.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(quotedInPieces(text, everyByte), want) << "byte by byte: " << text;
  }
}

TEST(FromQuoting, ALongMessageMatchesTheRule) {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    const char* lines[] = {"From here\n", ">From there\n", "plain text\n", ">> quoted\n", "From", "\n", ">>>", "F"};
    text += lines[(i * 7 + i / 3) % 8];
  }
  const std::string want = quotedModel(text);
  EXPECT_EQ(quotedInPieces(text, {}), want);
  EXPECT_EQ(quotedInPieces(text, {4097, 8191, 8192, 12000}), want);
}

struct DateCase {
  int64_t seconds;
  const char* text;
};

TEST(SeparatorLine, TheDateIsTheAsctimeFormInUtc) {
  const DateCase cases[] = {{0, "Thu Jan  1 00:00:00 1970"},
                            {787222800, "Mon Dec 12 09:00:00 1994"},
                            {951782400, "Tue Feb 29 00:00:00 2000"},
                            {1000000000, "Sun Sep  9 01:46:40 2001"},
                            {-1, "Wed Dec 31 23:59:59 1969"},
                            {-31536000, "Wed Jan  1 00:00:00 1969"},
                            {2147483647, "Tue Jan 19 03:14:07 2038"},
                            // The largest day stamp a history entry holds.
                            {4294967295, "Sun Feb  7 06:28:15 2106"}};
  for (const DateCase& c : cases) EXPECT_EQ(mbox::asctimeUtc(c.seconds), c.text) << c.seconds;
}

struct SenderCase {
  const char* from;
  const char* sender;
};

TEST(SeparatorLine, TheSenderIsTheAddressAsOneWord) {
  const SenderCase cases[] = {{"jo@example.org", "jo@example.org"},
                              {"jo@example.org (Jo Bloggs)", "jo@example.org"},
                              {"\"Jo Bloggs\" <jo@example.org>", "jo@example.org"},
                              {"Jo <jo@example.org", "jo@example.org"},
                              {"  <jo@example.org>  ", "jo@example.org"},
                              {"<\"jo bloggs\"@example.org>", "\"jo_bloggs\"@example.org"},
                              {"a\tb@c", "a"},
                              {"<j\xc3\xb6@example.org>", "j__@example.org"},
                              {"", "MAILER-DAEMON"},
                              {"<>", "MAILER-DAEMON"},
                              {"(nobody)", "(nobody)"}};
  for (const SenderCase& c : cases) EXPECT_EQ(mbox::senderAddress(c.from), c.sender) << c.from;
  std::string line;
  mbox::appendSeparator(line, "Jo <jo@example.org>", 787222800);
  EXPECT_EQ(line, "From jo@example.org Mon Dec 12 09:00:00 1994\n");
}

struct HeaderCase {
  const char* name;
  std::string article;
  const char* from;
  const char* date;
  bool newsgroups;
  bool crlf;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderFields : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderFields, AreFoundAsMailReadersFindThem) {
  const HeaderCase& c = GetParam();
  // Whole, and a byte at a time: the same fields.
  for (size_t piece : {c.article.size() + 1, size_t{1}, size_t{7}}) {
    mbox::HeaderScanner h;
    h.reset();
    for (size_t at = 0; at < c.article.size() && !h.done(); at += piece)
      h.feed(reinterpret_cast<const uint8_t*>(c.article.data()) + at, std::min(piece, c.article.size() - at));
    h.finish();
    EXPECT_EQ(h.from(), c.from) << "pieces of " << piece;
    EXPECT_EQ(h.date(), c.date) << "pieces of " << piece;
    EXPECT_EQ(h.hasNewsgroups(), c.newsgroups) << "pieces of " << piece;
    EXPECT_EQ(h.crlf(), c.crlf) << "pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Articles, HeaderFields,
    ::testing::Values(
        HeaderCase{"Plain", "From: a@b\nDate: 12 Dec 1994\nNewsgroups: x\n\nbody\n", "a@b", "12 Dec 1994", true,
                   false},
        HeaderCase{"AnyCaseNoBlank", "FROM:a@b\ndate:\t1 Jan 1995\n\nNewsgroups: in the body\n", "a@b", "1 Jan 1995",
                   false, false},
        HeaderCase{"Folded", "From: Jo\n <jo@b>\nDate:\n\t2 Feb 1996 10:00:00 +0100\n\n", "Jo <jo@b>",
                   "2 Feb 1996 10:00:00 +0100", false, false},
        HeaderCase{"FirstWithAValue", "Date:\nDate: 3 Mar 1997\nDate: 4 Apr 1998\n\n", "", "3 Mar 1997", false,
                   false},
        HeaderCase{"EmptyNewsgroupsCounts", "Newsgroups:\n\n", "", "", true, false},
        HeaderCase{"NotTheseNames", "From : a\nDated: b\nX-Newsgroups: c\nFrom-Me: d\n\n", "", "", false, false},
        HeaderCase{"CrLf", "From: a@b\r\nDate: 5 May 1999\r\n\r\nNewsgroups: body\r\n", "a@b", "5 May 1999", false,
                   true},
        HeaderCase{"NoBodyNoEnd", "Subject: s\nFrom: last@line", "last@line", "", false, false},
        HeaderCase{"NoHeader", "\nFrom: in the body\n", "", "", false, false},
        HeaderCase{"LongLineFirst", std::string(10000, 'x') + "\nDate: 6 Jun 2000\n\n", "", "6 Jun 2000", false,
                   false}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

struct NameCase {
  const char* name;
  bool safe;
};

TEST(OutputNames, OnlyANameThatStaysInTheDirectoryIsUsed) {
  const std::string longest(255, 'a'), tooLong(256, 'a');
  const NameCase cases[] = {{"comp.lang.c", true},  {"alt.binaries.x-y_z+1", true}, {longest.c_str(), true},
                            {"", false},            {".", false},                   {"..", false},
                            {".hidden", false},     {"a/b", false},                 {"../x", false},
                            {"a\\b", false},        {"..\\x", false},               {"tab\there", false},
                            {"esc\x1b[2J", false},  {"del\x7f", false},             {tooLong.c_str(), false}};
  for (const NameCase& c : cases) EXPECT_EQ(unsafeFileName(c.name) == nullptr, c.safe) << c.name;
}

}  // namespace
