#include "store/header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace {

using namespace std::string_literals;

// A spool file holding `before` and then the article text.
class HeaderFile {
 public:
  HeaderFile(const std::string& before, const std::string& article) : start_(static_cast<int32_t>(before.size())) {
    EXPECT_TRUE(testsupport::writeFile(path_, before + article));
    stream_ = platform::Stream::open(path_.c_str(), "rb");
  }

  // The value as a string, or "(null)" when absent.
  std::string find(const char* name) {
    OwnedText v = findHeader(*stream_, start_, name);
    return v ? std::string(v.get()) : "(null)";
  }
  platform::Stream& stream() { return *stream_; }
  const std::string& path() const { return path_; }
  int32_t start() const { return start_; }

 private:
  testsupport::ScratchDir dir_;
  std::string path_ = dir_ / "spool";
  int32_t start_;
  std::unique_ptr<platform::Stream> stream_;
};

struct FindCase {
  const char* what;
  std::string article;
  const char* name;
  std::string expected;
};

const std::string LONG_A(600, 'a');

const FindCase FIND_CASES[] = {
    {"capitals in the field", "From: a\nDATE: x\n\nbody\n", "Date", "x"},
    {"lower case and a tab", "date:\tx\n\n", "Date", "x"},
    {"no blank after the colon", "Date:x\n\n", "Date", "(null)"},
    {"blank before the colon", "Date : x\n\n", "Date", "(null)"},
    {"longer field name", "Dates: x\n\n", "Date", "(null)"},
    {"shorter field name", "Dat: x\n\n", "Date", "(null)"},
    {"field in the body only", "Subject: s\n\nLines: 5\n", "Lines", "(null)"},
    {"continuation lines", "Subject: a\n b\n\tc\nFrom: z\n\n", "Subject", "a\n b\n\tc"},
    {"continuation ends at the empty line", "Subject: a\n b\n\n c\n", "Subject", "a\n b"},
    {"empty value skipped for a later field", "Date:\nFrom: q\nDate: real\n\n", "Date", "real"},
    {"first of two fields", "Lines: 1\nLines: 2\n\n", "Lines", "1"},
    {"blanks and tabs before the value", "Lines:  \t 12 x\n\n", "Lines", "12 x"},
    {"blank-only value", "Lines: \n\n", "Lines", ""},
    {"carriage return kept", "Lines: 5\r\n\r\n", "Lines", "5\r"},
    {"end of file inside a continuation", "From: a\nDate: d\n cont", "Date", "d\n cont"},
    {"end of file inside the header", "From: a\nSubject: b\n", "Date", "(null)"},
    {"empty article", "", "Date", "(null)"},
    {"article starting with its empty line", "\nDate: x\n", "Date", "(null)"},
    // A read takes 511 characters: the rest of a longer line is read as a line of its own.
    {"over-long line cut at 511", "Subject: " + LONG_A + "\nDate: x\n\n", "Subject", std::string(502, 'a')},
    {"rest of a long line starting with a blank", "Subject: " + std::string(502, 'a') + " tail\n\n", "Subject",
     std::string(502, 'a') + "\n tail"},
    {"rest of a long line read as a field", "X-Fill: " + std::string(503, 'b') + "Date: y\n\n", "Date", "y"},
    {"rest of a long value read as the next field", "Date: " + std::string(505, 'd') + "Lines: 3\n\n", "Lines", "3"},
    {"a field inside a continuation is not one", "Date: d\n Lines: 3\n\n", "Lines", "(null)"},
    {"a NUL ends the value", "Date: a\0b\n c\0d\n\n"s, "Date", "a\n c"},
    {"a NUL inside the name", "Da\0e: x\nDate: y\n\n"s, "Date", "y"},
    {"a NUL where the blank goes", "Date:\0x\nDate: y\n\n"s, "Date", "y"},
};

TEST(HeaderFind, Table) {
  for (const FindCase& c : FIND_CASES) {
    HeaderFile file("", c.article);
    EXPECT_EQ(file.find(c.name), c.expected) << c.what;
  }
}

// Every field of one pass as a lookup of its own finds it, whether the file
// is read through a mapping or through buffers of any size, and wherever a
// line's 511-character chunks and the buffer's refills fall.
TEST(HeaderFind, OnePassFindsWhatEachLookupFinds) {
  const int flags[] = {0, platform::OPEN_MAPPED};
  const size_t buffers[] = {platform::Stream::DEFAULT_BUFFER, 1, 37, 512, 4096};
  const std::string before(300, 'z');
  for (const FindCase& c : FIND_CASES) {
    HeaderFile file(before, c.article);
    const char* const names[] = {"Date", "Lines", "Subject", c.name};
    std::string expected[4];
    for (size_t i = 0; i < 4; ++i) expected[i] = file.find(names[i]);
    for (int flag : flags) {
      for (size_t buffer : buffers) {
        auto stream = platform::Stream::open(file.path().c_str(), "rb", platform::SHARE_COMPAT, flag);
        ASSERT_TRUE(stream);
        stream->setBufferSize(buffer);
        HeaderField fields[] = {HeaderField(names[0]), HeaderField(names[1]), HeaderField(names[2]),
                                HeaderField(names[3])};
        // Twice: what the first pass left in the fields must not show.
        for (int pass = 0; pass < 2; ++pass) {
          findHeaders(*stream, file.start(), fields, 4);
          for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(fields[i].found ? fields[i].value : "(null)", expected[i])
                << c.what << " / " << names[i] << " / flags " << flag << " / buffer " << buffer;
        }
      }
    }
  }
}

TEST(HeaderFind, StartsAtTheGivenPosition) {
  HeaderFile file("Date: before\n\n", "Date: mine\n\n");
  EXPECT_EQ(file.find("Date"), "mine");
  // Each lookup seeks again, whatever the previous one left.
  EXPECT_EQ(file.find("Date"), "mine");
}

TEST(HeaderFind, LookupsInAnyOrder) {
  HeaderFile file("", "Lines: 7\nDate: 12 Dec 1994\nMessage-ID: <a@b>\n\nbody\n");
  EXPECT_EQ(file.find("Date"), "12 Dec 1994");
  EXPECT_EQ(file.find("Lines"), "7");
  EXPECT_EQ(file.find("message-id"), "<a@b>");
}

struct MatchCase {
  const char* line;
  const char* name;
  bool expected;
};

TEST(HeaderMatch, Table) {
  const MatchCase cases[] = {
      {"Date: x", "Date", true},     {"dAtE:\tx", "Date", true},   {"Date:x", "Date", false},
      {"Date:", "Date", false},      {"Date:\n", "Date", false},   {"Date", "Date", false},
      {"Dat", "Date", false},        {"", "Date", false},          {"Datum: x", "Date", false},
      {"Date : x", "Date", false},   {"Message-ID: <x>", "message-id", true},
      {"[ate: x", "{ate", false},  // only letters fold
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(matchHeaderName(c.line, c.name, static_cast<int>(std::strlen(c.name))), c.expected)
        << '"' << c.line << "\" / " << c.name;
  }
}

TEST(HeaderCut, AtFirstLineFeedOnly) {
  char a[] = "ab\ncd\n";
  EXPECT_EQ(cutAtNewline(a), a);
  EXPECT_STREQ(a, "ab");
  char b[] = "no line feed";
  EXPECT_STREQ(cutAtNewline(b), "no line feed");
  char c[] = "\n";
  EXPECT_STREQ(cutAtNewline(c), "");
}

struct DateCase {
  const char* text;
  int32_t expected;
};

TEST(DateParse, Table) {
  const DateCase cases[] = {
      {"Mon, 12 Dec 1994 10:00:00 +0100", 787222800},
      {"12 Dec 94 10:00:00 -0500", 787244400},
      {"12 Dec 1994 10:00:00 GMT", 787244400},  // a zone name leaves -0500
      {"12 Dec 1994 10:00:00", 787244400},
      {"12 Dec 1994", 787208400},
      {"12 Foo 1994", 758350800},  // unknown month: January
      {"12 Sept 1994 10:00:00 -0500", -1},
      {"12 Dec", -1},
      {"no digit here", -1},
      {"", -1},
      {"12 Dec 1994 10:00:00 +0530", 787206600},
      {"12 Dec 1994 10:00:00 -0130", 787231800},
      {"12 Dec 1994 10:00:00 +0000", 787226400},
      {"12 Dec 1994 10:00", 787208400},           // no seconds: date only, zone -0500
      {"12 Dec 1994 10 : 00 : 00 +0000", 787208400},  // a colon must follow directly
      {"12 Dec 1994 10: 00: 00 +0000", 787226400},    // numbers skip white space
      {"12Dec1994 10:00:00 +0000", 787226400},        // a blank matches no white space too
      {"12\tDec\n1994  10:00:00\t+0000", 787226400},
      {"Date 12-Dec-1994", -1},  // the month scan takes "-De"
      {"12 DEC 1994 10:00:00 +0000", 787226400},
      {"12 ju 1994", 771397200},  // two letters found inside "jun"
      {"12 nf 1994", 758350800},  // found across "jan" and "feb": January
      {"1 Jan 2001 00:00:00 +0000", 978307200},
      // Out-of-range values carry over.
      {"0 Dec 1994 00:00:00 +0000", 786153600},
      {"32 Dec 1994 00:00:00 +0000", 788918400},
      {"31 Dec 1994 24:00:00 +0000", 788918400},
      {"12 Dec 1994 10:60:00 +0000", 787230000},
      {"12 Dec 1994 09:59:3600 +0000", 787230000 - 60},
      {"29 Feb 1995 00:00:00 +0000", 794016000},
      {"29 Feb 1996 00:00:00 +0000", 825552000},
  };
  for (const DateCase& c : cases) {
    EXPECT_EQ(parseDate(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(parseDateGenerally(c.text), c.expected) << '"' << c.text << '"';
  }
}

// The short way for the common form must give what the general scan gives,
// on that form and on every text one character away from it.
TEST(DateParse, TheCommonFormAgreesWithTheGeneralScan) {
  const char* months[] = {"Jan", "feb", "MAR", "Apr", "May", "Jun", "jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::vector<std::string> bases;
  for (const char* m : months) {
    bases.push_back(std::string("Sun, 1 ") + m + " 1995 22:10:17 +0000");
    bases.push_back(std::string("28 ") + m + " 2003 07:05:59 -0130");
    bases.push_back(std::string("Mon, 09 ") + m + " 1996 13:00:00 GMT");
    bases.push_back(std::string("5 ") + m + " 1997 01:02:03");
  }
  bases.push_back("9 Dec 1900 00:00:00 0100");    // a zone without its sign; the year 1900 kept as it is
  bases.push_back("31 Dec 2105 23:59:59 +9999");  // past 32 bits
  const char replacements[] = {' ', '\t', '\n', '0', '7', '9', 'a', 'J', ':', '+', '-', ',', '\0'};
  for (const std::string& base : bases) {
    EXPECT_EQ(parseDate(base.c_str()), parseDateGenerally(base.c_str())) << '"' << base << '"';
    for (size_t i = 0; i <= base.size(); ++i) {
      std::string cut = base.substr(0, i);
      EXPECT_EQ(parseDate(cut.c_str()), parseDateGenerally(cut.c_str())) << '"' << cut << '"';
      for (char r : replacements) {
        std::string changed = base;
        if (i == base.size()) changed.push_back(r);
        else changed[i] = r;
        EXPECT_EQ(parseDate(changed.c_str()), parseDateGenerally(changed.c_str())) << '"' << changed << '"';
        std::string inserted = base;
        inserted.insert(i, 1, r);
        EXPECT_EQ(parseDate(inserted.c_str()), parseDateGenerally(inserted.c_str())) << '"' << inserted << '"';
      }
    }
  }
}

}  // namespace
