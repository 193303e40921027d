// The active file and the group list.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "store/store.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ScratchDir;
using testsupport::writeFile;

struct Expected {
  std::string name;
  std::string overviewFile;
  uint32_t period1;
  uint32_t period2;
  std::optional<std::string> option;
};

constexpr uint32_t DAY = 86400;

uint32_t days(uint64_t n) { return static_cast<uint32_t>(n * DAY); }

struct ActiveCase {
  const char* label;
  std::optional<std::string> active;  // nullopt: no active file at all
  std::vector<Expected> groups;
};

std::string padTo(std::string s, size_t n, char fill) {
  s.resize(n, fill);
  return s;
}

std::vector<ActiveCase> activeCases() {
  const std::string longToken(100, 'n');
  return {
      {"missing file gives the default entry", std::nullopt, {{"junk", "junk.0", DAY, DAY, std::nullopt}}},
      {"empty file gives an empty list", "", {}},
      {"blank first line ends the list", "\ncomp.a a.0 1 1\n", {}},
      {"white-space line ends the list", "comp.a a.0 1 1\n \t \nrec.b b.0 2 2\n",
       {{"comp.a", "a.0", days(1), days(1), std::nullopt}}},
      {"three tokens: no second period, no option", "junk junk.0 1\n",
       {{"junk", "junk.0", days(1), 0, std::nullopt}}},
      {"five tokens, later ones ignored", "comp.a a.0 10 20 keep more words\n",
       {{"comp.a", "a.0", days(10), days(20), "keep"}}},
      {"non-numeric fourth token counts as absent", "comp.x comp.x 7 abc\n",
       {{"comp.x", "comp.x", days(7), 0, std::nullopt}}},
      {"non-numeric third token ends the list", "comp.a a.0 1 2\nrec.b b.0 x 1\ncomp.c c.0 3 3\n",
       {{"comp.a", "a.0", days(1), days(2), std::nullopt}}},
      {"two tokens end the list", "comp.a a.0\ncomp.c c.0 3 3\n", {}},
      {"file order and duplicates kept", "zz z.0 1 1\naa a.0 2 2\nzz z.1 3 3\n",
       {{"zz", "z.0", days(1), days(1), std::nullopt},
        {"aa", "a.0", days(2), days(2), std::nullopt},
        {"zz", "z.1", days(3), days(3), std::nullopt}}},
      {"65535 days wrap in 32 bits", "big b.0 65535 65535\n",
       {{"big", "b.0", days(65535), days(65535), std::nullopt}}},
      {"numbers are 16-bit: 65536 and 70000 wrap", "big b.0 65536 70000\n",
       {{"big", "b.0", 0, days(70000 - 65536), std::nullopt}}},
      {"signs are accepted", "s s.0 +5 -1\n", {{"s", "s.0", days(5), days(65535), std::nullopt}}},
      {"CRLF and tabs are white space", "comp.a\ta.0\t1\t2\r\nrec.b b.0 3 4 opt\r\n",
       {{"comp.a", "a.0", days(1), days(2), std::nullopt}, {"rec.b", "b.0", days(3), days(4), "opt"}}},
      {"CR LF counts as one line end where a line fills 510 characters",
       padTo("comp.a a.0 1 2", 510, ' ') + "\r\nrec.b b.0 3 4\r\n",
       {{"comp.a", "a.0", days(1), days(2), std::nullopt}, {"rec.b", "b.0", days(3), days(4), std::nullopt}}},
      {"Ctrl-Z ends the file", "comp.a a.0 1 2\n\x1arec.b b.0 3 4\n", {{"comp.a", "a.0", days(1), days(2), std::nullopt}}},
      {"last line without line feed", "comp.a a.0 1 2 o", {{"comp.a", "a.0", days(1), days(2), "o"}}},
      {"long line: rest after 511 characters is the next line",
       padTo("comp.a a.0 1 2", 511, ' ') + "rec.b b.0 3\n",
       {{"comp.a", "a.0", days(1), days(2), std::nullopt}, {"rec.b", "b.0", days(3), 0, std::nullopt}}},
      {"long line cut inside a token", padTo("comp.a a.0 1 2 ", 511, 'o') + "rec.b b.0 3\n",
       {{"comp.a", "a.0", days(1), days(2), std::string(511 - 15, 'o')},
        {"rec.b", "b.0", days(3), 0, std::nullopt}}},
      {"token longer than 79 characters is taken whole", longToken + " " + longToken + ".0 1 1 " + longToken + "\n",
       {{longToken, longToken + ".0", days(1), days(1), longToken}}},
  };
}

TEST(GroupsTest, ActiveFileTable) {
  for (const auto& c : activeCases()) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    if (c.active) writeFile(dir / "active", *c.active);
    std::string home = dir.path();
    Store s;
    s.home = home.c_str();
    s.loadGroups();

    std::vector<Expected> got;
    for (auto p = s.groups.first(); p != s.groups.end(); p = List<Newsgroup>::next(p)) {
      const Newsgroup& g = List<Newsgroup>::at(p);
      got.push_back({g.name.get(), g.overviewFile.get(), g.period1, g.period2,
                     g.option ? std::optional<std::string>(g.option.get()) : std::nullopt});
    }
    EXPECT_EQ(s.groups.count(), c.groups.size());
    ASSERT_EQ(got.size(), c.groups.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].name, c.groups[i].name);
      EXPECT_EQ(got[i].overviewFile, c.groups[i].overviewFile);
      EXPECT_EQ(got[i].period1, c.groups[i].period1);
      EXPECT_EQ(got[i].period2, c.groups[i].period2);
      EXPECT_EQ(got[i].option, c.groups[i].option);
    }
  }
}

TEST(GroupsTest, UnopenableActiveGivesDefaultEntry) {
  ScratchDir dir;
  fs::create_directory(dir / "active");
  std::string home = dir.path();
  Store s;
  s.home = home.c_str();
  s.loadGroups();
  ASSERT_EQ(s.groups.count(), 1);
  EXPECT_STREQ(List<Newsgroup>::at(s.groups.first()).name.get(), "junk");
}

TEST(GroupsTest, CapitalisedActiveIsFound) {
  ScratchDir dir;
  writeFile(dir / "ACTIVE", "comp.a a.0 1 1\n");
  std::string home = dir.path();
  Store s;
  s.home = home.c_str();
  s.loadGroups();
  ASSERT_EQ(s.groups.count(), 1);
  EXPECT_STREQ(List<Newsgroup>::at(s.groups.first()).name.get(), "comp.a");
}

TEST(GroupsTest, FindGroupFoldsAsciiCaseAndReturnsFirstMatch) {
  ScratchDir dir;
  writeFile(dir / "active", "junk junk.0 1 1\nComp.A first 1 1\ncomp.a second 1 1\nk\xc4 k 1 1\n");
  std::string home = dir.path();
  Store s;
  s.home = home.c_str();
  s.loadGroups();
  ASSERT_EQ(s.groups.count(), 4);

  Newsgroup* junk = s.findGroup("JUNK");
  ASSERT_NE(junk, nullptr);
  EXPECT_EQ(junk, &List<Newsgroup>::at(s.groups.first()));
  Newsgroup* a = s.findGroup("comp.a");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->overviewFile.get(), "first");
  EXPECT_EQ(s.findGroup("jun"), nullptr);
  EXPECT_EQ(s.findGroup("junk.0"), nullptr);
  EXPECT_EQ(s.findGroup(""), nullptr);
  // Only A to Z fold; other bytes compare as they are.
  EXPECT_EQ(s.findGroup("k\xe4"), nullptr);
  EXPECT_NE(s.findGroup("K\xc4"), nullptr);
}

TEST(GroupsTest, NewsgroupCopyDuplicatesTexts) {
  Newsgroup g("comp.a", "a.0", 2, 3, "opt");
  Newsgroup copy(g);
  EXPECT_NE(copy.name.get(), g.name.get());
  EXPECT_NE(copy.option.get(), g.option.get());
  EXPECT_STREQ(copy.overviewFile.get(), "a.0");
  EXPECT_EQ(copy.period1, days(2));
  EXPECT_EQ(copy.period2, days(3));
  EXPECT_STREQ(copy.option.get(), "opt");

  Newsgroup none("x", "x.0", 1, 0, "");
  EXPECT_EQ(none.option, nullptr);
  Newsgroup noneCopy(none);
  EXPECT_EQ(noneCopy.option, nullptr);

  List<Newsgroup> l;
  l.append(g);
  List<Newsgroup> lc(l);
  EXPECT_NE(List<Newsgroup>::at(lc.first()).name.get(), List<Newsgroup>::at(l.first()).name.get());
}

}  // namespace
