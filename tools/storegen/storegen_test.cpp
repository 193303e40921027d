#include "tools/storegen/storegen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>

#include "test_support/files.h"
#include "test_support/scratch_dir.h"

namespace storegen {
// A test's parameter, and its instance, are named by the cut.
void PrintTo(CutMode mode, std::ostream* os) {
  *os << (mode == CutMode::NONE ? "None" : mode == CutMode::IN_PREFIX ? "InPrefix" : "InBody");
}
}  // namespace storegen

namespace fs = std::filesystem;
using namespace storegen;
using testsupport::contents;
using testsupport::readFile;
using testsupport::ScratchDir;

namespace {

uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

Manifest generate(const GenOptions& options, const ScratchDir& dir) {
  Manifest manifest;
  std::string error;
  EXPECT_TRUE(generateStore(options, dir / "home", &manifest, &error)) << error;
  return manifest;
}

// ---- An independent reading of the rules the tools follow, over the bytes
// ---- of a whole day file (reads do not stop at the article's end).

// One read of at most 511 characters that stops after a line feed.
std::string readChunk(const std::string& file, size_t* pos) {
  const size_t start = *pos;
  size_t end = start;
  while (end < file.size() && end - start < 511) {
    if (file[end++] == '\n') break;
  }
  *pos = end;
  return file.substr(start, end - start);
}

std::string cutLine(std::string line) {
  const size_t nl = line.find('\n');
  if (nl != std::string::npos) line.resize(nl);
  return line;
}

bool nameMatches(const std::string& line, const std::string& name) {
  if (line.size() < name.size() + 2) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return line[name.size()] == ':' && (line[name.size() + 1] == ' ' || line[name.size() + 1] == '\t');
}

std::optional<std::string> headerValue(const std::string& file, size_t start, const std::string& name) {
  size_t pos = start;
  for (;;) {
    const std::string line = readChunk(file, &pos);
    if (line.empty() || line[0] == '\n') return std::nullopt;
    if (!nameMatches(line, name)) continue;
    std::string value = cutLine(line).substr(name.size() + 2);
    value.erase(0, value.find_first_not_of(" \t") == std::string::npos ? value.size()
                                                                         : value.find_first_not_of(" \t"));
    for (;;) {
      const std::string next = readChunk(file, &pos);
      if (next.empty() || (next[0] != ' ' && next[0] != '\t')) return value;
      value += '\n';
      value += cutLine(next);
    }
  }
}

// The Date rules through the C library's own scanner and calendar.
int32_t dateOf(const std::string& value) {
  const size_t digit = value.find_first_of("0123456789");
  if (digit == std::string::npos) return -1;
  const char* text = value.c_str() + digit;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = -500;
  char month[4] = {};
  if (std::sscanf(text, "%d %3s %d %d:%d:%d %d", &day, month, &year, &hour, &minute, &second,
                  &zone) < 6) {
    if (std::sscanf(text, "%d %3s %d", &day, month, &year) != 3) return -1;
    hour = minute = second = 0;
  }
  if (year > 1900) year -= 1900;
  for (char* p = month; *p != '\0'; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  const char* found = std::strstr("janfebmaraprmayjunjulaugsepoctnovdec", month);
  std::tm tm{};
  tm.tm_mday = day;
  tm.tm_mon = found != nullptr ? static_cast<int>(found - "janfebmaraprmayjunjulaugsepoctnovdec") / 3 : 0;
  tm.tm_year = year;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  int64_t seconds = timegm(&tm);
  const int z = zone < 0 ? -zone : zone;
  const int offset = z / 100 * 3600 + z % 100 * 60;
  seconds += zone >= 0 ? -offset : offset;
  return static_cast<int32_t>(seconds);
}

int16_t linesOf(const std::string& value) {
  size_t i = value.find_first_not_of(" \t\n");
  if (i == std::string::npos) return 0;
  bool negative = false;
  if (value[i] == '+' || value[i] == '-') negative = value[i++] == '-';
  uint16_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
    n = static_cast<uint16_t>(n * 10 + (value[i] - '0'));
  return static_cast<int16_t>(negative ? static_cast<uint16_t>(-n) : n);
}

struct OldRecord {
  uint32_t number;
  uint8_t flag;
  std::string subject, author, messageId, references;
};

// Reads an overview file in the earlier layout: header, then whole records.
std::vector<OldRecord> readOldOverview(const std::string& bytes, uint32_t* h1, uint32_t* h2) {
  std::vector<OldRecord> records;
  *h1 = le32(bytes, 0);
  *h2 = le32(bytes, 4);
  size_t pos = 8;
  auto line = [&](std::string* out) {
    const size_t nl = bytes.find('\n', pos);
    if (nl == std::string::npos) return false;
    *out = bytes.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  while (pos + 5 <= bytes.size()) {
    OldRecord r;
    r.number = le32(bytes, pos);
    r.flag = static_cast<uint8_t>(bytes[pos + 4]);
    pos += 5;
    if (!line(&r.subject) || !line(&r.author) || !line(&r.messageId) || !line(&r.references)) break;
    records.push_back(r);
  }
  return records;
}

// ------------------------------------------------------------------ tests

TEST(StoreGenCalendar, DaysFromCivilMatchesKnownDays) {
  struct Case {
    int64_t year;
    unsigned month, day;
    int64_t days;
  };
  const Case cases[] = {{1970, 1, 1, 0},       {1994, 12, 12, 9111},  {2000, 2, 29, 11016},
                        {2000, 3, 1, 11017},   {1900, 3, 1, -25508},  {1969, 12, 31, -1},
                        {2038, 1, 19, 24855},  {1997, 5, 19, 10000},  {2024, 12, 31, 20088},
                        {1600, 1, 1, -135140}};
  for (const Case& c : cases) {
    EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    int64_t y;
    unsigned m, d;
    civilFromDays(c.days, &y, &m, &d);
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(d, c.day);
  }
}

TEST(StoreGenCalendar, RoundTripsEveryDayOfFourCenturies) {
  for (int64_t days = -146097; days < 2 * 146097; ++days) {
    int64_t y;
    unsigned m, d;
    civilFromDays(days, &y, &m, &d);
    ASSERT_GE(m, 1u);
    ASSERT_LE(m, 12u);
    ASSERT_EQ(daysFromCivil(y, m, d), days);
  }
}

TEST(StoreGen, SameSeedGivesSameBytesAndOtherSeedOtherBytes) {
  GenOptions options;
  options.articles = 1500;
  options.strayNewsEntries = true;
  options.oddOverviews = true;
  options.badMessageIds = true;
  options.cutDayFile = CutMode::IN_BODY;
  ScratchDir a, b, c;
  const Manifest ma = generate(options, a);
  const Manifest mb = generate(options, b);
  options.seed = 2;
  generate(options, c);
  const auto sa = contents(a / "home"), sb = contents(b / "home"), sc = contents(c / "home");
  EXPECT_GT(sa.size(), 10u);
  EXPECT_TRUE(sa == sb);
  EXPECT_FALSE(sa == sc);

  ASSERT_TRUE(writeManifest(ma, a / "m", nullptr));
  ASSERT_TRUE(writeManifest(mb, b / "m", nullptr));
  EXPECT_EQ(readFile(a / "m"), readFile(b / "m"));
}

TEST(StoreGen, RefusesHomeThatIsNotEmpty) {
  ScratchDir dir;
  fs::create_directories(dir / "home");
  ASSERT_TRUE(testsupport::writeFile(dir / "home/active", "x x 1\n"));
  std::string error;
  EXPECT_FALSE(generateStore(GenOptions{}, dir / "home", nullptr, &error));
  EXPECT_NE(error.find("not empty"), std::string::npos);
}

// Walks every day file's framing against the manifest.
void checkFraming(const Manifest& m, const fs::path& newsDir) {
  size_t next = 0;
  for (const DayFileInfo& d : m.dayFiles) {
    const std::string bytes = readFile(newsDir / std::to_string(d.day));
    ASSERT_EQ(bytes.size(), d.size) << d.day;
    size_t pos = 0;
    while (pos + 4 <= bytes.size()) {
      ASSERT_LT(next, m.articles.size());
      const ArticleInfo& a = m.articles[next++];
      EXPECT_EQ(a.day, d.day);
      EXPECT_EQ(a.offset, pos);
      const auto n = static_cast<int32_t>(le32(bytes, pos));
      EXPECT_EQ(n, a.length);
      ASSERT_GT(n, 0);
      pos += 4 + static_cast<size_t>(n);
      EXPECT_EQ(a.truncated, pos > bytes.size());
    }
    switch (d.cut) {
      case CutMode::NONE: EXPECT_EQ(pos, bytes.size()) << d.day; break;
      case CutMode::IN_PREFIX: EXPECT_EQ(pos + 2, bytes.size()) << d.day; break;
      case CutMode::IN_BODY: EXPECT_GT(pos, bytes.size()) << d.day; break;
    }
  }
  EXPECT_EQ(next, m.articles.size());
}

class StoreGenFraming : public ::testing::TestWithParam<CutMode> {};

TEST_P(StoreGenFraming, LengthsWalkEachDayFileToItsEnd) {
  GenOptions options;
  options.articles = 3000;
  options.cutDayFile = GetParam();
  ScratchDir dir;
  const Manifest m = generate(options, dir);
  ASSERT_FALSE(m.dayFiles.empty());
  EXPECT_EQ(std::count_if(m.dayFiles.begin(), m.dayFiles.end(),
                          [](const DayFileInfo& d) { return d.cut != CutMode::NONE; }),
            GetParam() == CutMode::NONE ? 0 : 1);
  // The cut file is not the last one, so a scan must go on after it.
  EXPECT_EQ(m.dayFiles.back().cut, CutMode::NONE);
  checkFraming(m, fs::path(dir / "home") / "news");

  std::set<std::string> listed, expected;
  for (const auto& e : fs::directory_iterator(fs::path(dir / "home") / "news"))
    listed.insert(e.path().filename().string());
  for (const DayFileInfo& d : m.dayFiles) expected.insert(std::to_string(d.day));
  EXPECT_EQ(listed, expected);
}

INSTANTIATE_TEST_SUITE_P(Cuts, StoreGenFraming,
                         ::testing::Values(CutMode::NONE, CutMode::IN_PREFIX, CutMode::IN_BODY),
                         ::testing::PrintToStringParamName());

// The manifest's expectations against an independent reading of each article.
void checkArticles(const Manifest& m, const fs::path& newsDir) {
  std::map<uint32_t, std::string> files;
  for (const DayFileInfo& d : m.dayFiles) files[d.day] = readFile(newsDir / std::to_string(d.day));
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < m.articles.size(); ++i) {
    const ArticleInfo& a = m.articles[i];
    const std::string& file = files.at(a.day);
    const size_t start = a.offset + 4;
    SCOPED_TRACE("article " + std::to_string(i) + " day " + std::to_string(a.day) + " at " +
                 std::to_string(a.offset));

    const auto id = headerValue(file, start, "Message-ID");
    std::optional<std::string> key;
    if (id) {
      const size_t lt = id->find('<');
      if (lt != std::string::npos) {
        const size_t gt = id->find('>', lt + 1);
        key = id->substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
        if (key->empty() || key->size() > 255) key.reset();
      }
    }
    EXPECT_EQ(a.indexed, key.has_value());
    if (key) {
      EXPECT_EQ(a.key, *key);
      EXPECT_EQ(key->find('\n'), std::string::npos);
      last[*key] = i;
    }

    const auto date = headerValue(file, start, "Date");
    EXPECT_EQ(a.date, date ? dateOf(*date) : 0) << (date ? *date : "(none)");
    const auto lines = headerValue(file, start, "Lines");
    EXPECT_EQ(a.lines, lines ? linesOf(*lines) : 0) << (lines ? *lines : "(none)");
    if (::testing::Test::HasFailure()) return;
  }
  size_t winners = 0;
  for (size_t i = 0; i < m.articles.size(); ++i) {
    const ArticleInfo& a = m.articles[i];
    const bool wins = a.indexed && last.at(a.key) == i;
    EXPECT_EQ(a.winner, wins) << i;
    winners += wins;
  }
  EXPECT_EQ(winners, last.size());
}

class StoreGenArticles : public ::testing::TestWithParam<uint32_t> {};

TEST_P(StoreGenArticles, ManifestAgreesWithTheArticleHeaders) {
  GenOptions options;
  options.articles = 6000;
  options.firstDay = GetParam();
  options.badMessageIds = true;
  options.cutDayFile = CutMode::IN_BODY;
  ScratchDir dir;
  const Manifest m = generate(options, dir);
  checkArticles(m, fs::path(dir / "home") / "news");
}

// 1997 (crossing day 10000, two-digit years), 2023, and 1994.
INSTANTIATE_TEST_SUITE_P(Eras, StoreGenArticles, ::testing::Values(9990u, 19500u, 9100u),
                         ::testing::PrintToStringParamName());

// Articles of a real spool's sizes: 2.6 KB on average, a median well below
// that, and a few binaries far above; framed and described as ever.
TEST(StoreGen, RealSizesSpreadLikeARealSpool) {
  GenOptions options;
  options.articles = 8000;
  options.realSizes = true;
  options.cutDayFile = CutMode::IN_BODY;
  ScratchDir dir;
  const Manifest m = generate(options, dir);
  std::vector<int32_t> lengths;
  uint64_t total = 0;
  for (const ArticleInfo& a : m.articles) {
    lengths.push_back(a.length);
    total += static_cast<uint64_t>(a.length);
  }
  std::sort(lengths.begin(), lengths.end());
  const double mean = static_cast<double>(total) / static_cast<double>(lengths.size());
  EXPECT_GT(mean, 2300.0);
  EXPECT_LT(mean, 3000.0);
  EXPECT_GT(lengths[lengths.size() / 2], 1300);
  EXPECT_LT(lengths[lengths.size() / 2], 2300);
  EXPECT_GT(lengths.back(), 20000);
  EXPECT_GE(lengths.end()[-5], 20000);  // about one in 400
  EXPECT_LT(lengths[lengths.size() * 99 / 100], 20000);
  checkFraming(m, fs::path(dir / "home") / "news");
  checkArticles(m, fs::path(dir / "home") / "news");
}

TEST(StoreGen, EveryHeaderFormAndOddityOccurs) {
  GenOptions options;
  options.articles = 20000;
  options.badMessageIds = true;
  ScratchDir dir;
  const Manifest m = generate(options, dir);
  std::set<DateForm> dates;
  std::set<LinesForm> lines;
  std::set<IdForm> ids;
  size_t reposts = 0;
  for (const ArticleInfo& a : m.articles) {
    dates.insert(a.dateForm);
    lines.insert(a.linesForm);
    ids.insert(a.idForm);
    reposts += a.indexed && !a.winner;
  }
  EXPECT_EQ(dates.size(), 8u);
  EXPECT_EQ(lines.size(), 7u);
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_GT(reposts, 20u);

  size_t longRefs = 0, emptyRefs = 0, missing = 0, highFlags = 0, records = 0;
  for (const GroupInfo& g : m.groups) {
    for (const OverviewEntry& e : g.records) {
      ++records;
      longRefs += e.references.size() > 511;
      emptyRefs += e.references.empty();
      missing += e.article < 0;
      highFlags += e.flagByte == 0xFF;
    }
  }
  EXPECT_GT(longRefs, 0u);
  EXPECT_GT(emptyRefs, records / 4);
  EXPECT_GT(missing, records / 400);
  EXPECT_GT(highFlags, 0u);

  std::set<size_t> tokenCounts;
  for (const GroupInfo& g : m.groups) tokenCounts.insert(!g.option.empty() ? 5 : g.period2 != 0 ? 4 : 3);
  EXPECT_EQ(tokenCounts.size(), 3u);
}

TEST(StoreGen, OverviewFilesReadBackAsTheManifestRecords) {
  GenOptions options;
  options.articles = 4000;
  options.groups = 9;
  options.oddOverviews = true;
  ScratchDir dir;
  const Manifest m = generate(options, dir);
  const fs::path overviewDir = fs::path(dir / "home") / "overview";
  std::unordered_map<std::string, size_t> winners;
  for (size_t i = 0; i < m.articles.size(); ++i)
    if (m.articles[i].winner) winners[m.articles[i].key] = i;

  ASSERT_EQ(m.groups.size(), 9u);
  EXPECT_FALSE(m.groups[8].overviewWritten);
  EXPECT_FALSE(fs::exists(overviewDir / m.groups[8].diskFile));
  EXPECT_EQ(readFile(overviewDir / m.groups[7].diskFile).size(), 8u);
  ASSERT_FALSE(m.groups[5].records.empty());
  EXPECT_FALSE(m.groups[5].records.back().complete);

  for (const GroupInfo& g : m.groups) {
    if (!g.overviewWritten) continue;
    SCOPED_TRACE(g.name);
    uint32_t h1, h2;
    const auto read = readOldOverview(readFile(overviewDir / g.diskFile), &h1, &h2);
    EXPECT_EQ(h1, g.header1);
    EXPECT_EQ(h2, g.header2);
    const size_t whole = static_cast<size_t>(
        std::count_if(g.records.begin(), g.records.end(), [](const OverviewEntry& e) { return e.complete; }));
    ASSERT_EQ(read.size(), whole);
    for (size_t i = 0; i < read.size(); ++i) {
      const OverviewEntry& e = g.records[i];
      EXPECT_EQ(read[i].number, e.number);
      EXPECT_EQ(read[i].flag, e.flagByte);
      EXPECT_EQ(read[i].subject, e.subject);
      EXPECT_EQ(read[i].author, e.author);
      EXPECT_EQ(read[i].messageId, e.messageId);
      EXPECT_EQ(read[i].references, e.references);
      EXPECT_LT(e.subject.size() + e.author.size(), 900u);
      const auto it = winners.find(e.messageId);
      EXPECT_EQ(e.article, it == winners.end() ? -1 : static_cast<int32_t>(it->second));
    }
  }
}

TEST(StoreGen, ActiveFileListsTheGroupsInOrder) {
  for (const bool dos : {false, true}) {
    GenOptions options;
    options.groups = 60;  // past the list of well-known names
    options.articles = 500;
    options.dosLineEnds = dos;
    ScratchDir dir;
    const Manifest m = generate(options, dir);
    const std::string text = readFile(fs::path(dir / "home") / "active");
    std::istringstream in(text);
    std::string line;
    size_t i = 0;
    std::set<std::string> files;
    while (std::getline(in, line)) {
      ASSERT_LT(i, m.groups.size());
      const GroupInfo& g = m.groups[i++];
      EXPECT_EQ(!line.empty() && line.back() == '\r', dos);
      char name[80] = {}, file[80] = {}, option[80] = {};
      unsigned p1 = 0, p2 = 0;
      const int n = std::sscanf(line.c_str(), "%79s %79s %u %u %79s", name, file, &p1, &p2, option);
      EXPECT_EQ(n, !g.option.empty() ? 5 : g.period2 != 0 ? 4 : 3) << line;
      EXPECT_EQ(name, g.name);
      EXPECT_EQ(file, g.overviewFile);
      EXPECT_EQ(p1, g.period1);
      EXPECT_EQ(n >= 4 ? p2 : 0u, g.period2);
      EXPECT_EQ(std::string(option), g.option);
      EXPECT_LE(g.name.size(), 79u);
      EXPECT_TRUE(files.insert(g.overviewFile).second) << "overview file named twice";
    }
    EXPECT_EQ(i, m.groups.size());
  }
}

TEST(StoreGen, UpperCaseNamesOnDiskLowerCaseInActive) {
  GenOptions options;
  options.articles = 800;
  options.upperCaseNames = true;
  options.strayNewsEntries = true;
  ScratchDir dir;
  const Manifest m = generate(options, dir);
  const fs::path home(dir / "home");
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(home)) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"ACTIVE", "CONFIG", "NEWS", "OVERVIEW"}));
  std::set<std::string> overviews, expected;
  for (const auto& e : fs::directory_iterator(home / "OVERVIEW")) overviews.insert(e.path().filename().string());
  for (const GroupInfo& g : m.groups) {
    std::string upper = g.overviewFile;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(g.diskFile, upper);
    EXPECT_NE(g.diskFile, g.overviewFile);
    expected.insert(g.diskFile);
  }
  EXPECT_EQ(overviews, expected);
  const std::string active = readFile(home / "ACTIVE");
  EXPECT_NE(active.find(m.groups[0].overviewFile), std::string::npos);
  EXPECT_EQ(active.find(m.groups[0].diskFile), std::string::npos);
  EXPECT_TRUE(fs::exists(home / "NEWS" / "README.TXT"));
  checkFraming(m, home / "NEWS");
}

TEST(StoreGen, StrayNewsEntriesAreAFileAndADigitDirectory) {
  GenOptions options;
  options.articles = 300;
  options.strayNewsEntries = true;
  ScratchDir dir;
  const Manifest m = generate(options, dir);
  const fs::path news = fs::path(dir / "home") / "news";
  ASSERT_EQ(m.strayNewsEntries.size(), 2u);
  EXPECT_TRUE(fs::is_regular_file(news / m.strayNewsEntries[0]));
  EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(m.strayNewsEntries[0][0])));
  EXPECT_TRUE(fs::is_directory(news / m.strayNewsEntries[1]));
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(m.strayNewsEntries[1][0])));
  for (const DayFileInfo& d : m.dayFiles) EXPECT_NE(std::to_string(d.day), m.strayNewsEntries[1]);
}

TEST(StoreGen, BadMessageIdsAreOneEmptyAndOneOverlongKey) {
  GenOptions options;
  options.articles = 1000;
  options.badMessageIds = true;
  ScratchDir dir;
  const Manifest m = generate(options, dir);
  size_t empty = 0, overlong = 0;
  for (const ArticleInfo& a : m.articles) {
    empty += a.idForm == IdForm::EMPTY_KEY;
    overlong += a.idForm == IdForm::LONG_KEY;
    if (a.idForm == IdForm::EMPTY_KEY || a.idForm == IdForm::LONG_KEY) {
      EXPECT_FALSE(a.indexed);
    }
  }
  EXPECT_EQ(empty, 1u);
  EXPECT_EQ(overlong, 1u);
}

TEST(StoreGen, HistoryValueIsPositionThenDayStamp) {
  ArticleInfo a;
  a.offset = 0x01020304;
  a.day = 10000;  // 864000000 = 0x337F9800
  EXPECT_EQ(historyValue(a), std::string("\x04\x03\x02\x01\x00\x98\x7F\x33", 8));
}

TEST(StoreGen, ExpectedConvertedOverviewIsTheCurrentLayout) {
  Manifest m;
  ArticleInfo a;
  a.date = 787222800;  // 0x2EEC1110
  a.length = 0x1234;
  a.lines = -2;
  m.articles.push_back(a);
  GroupInfo g;
  g.header1 = 7;
  g.header2 = 0xA0B0C0D0;
  OverviewEntry found;
  found.number = 258;
  found.flagByte = 0xFF;
  found.subject = "s";
  found.author = "a";
  found.messageId = "k@h";
  found.references = std::string(600, 'r');
  found.article = 0;
  OverviewEntry missing;
  missing.number = 3;
  missing.flagByte = 0xFE;
  missing.messageId = "";
  OverviewEntry cut;
  cut.number = 4;
  cut.complete = false;
  g.records = {found, missing, cut};

  std::string want("\x07\0\0\0\xD0\xC0\xB0\xA0", 8);
  want += std::string("\x02\x01\0\0", 4) + "s\na\n" + std::string("\x10\x11\xEC\x2E", 4) + "k@h\n" +
          std::string(511, 'r') + "\n" + std::string("\x34\x12\0\0\xFE\xFF\x01", 7);
  want += std::string("\x03\0\0\0", 4) + "\n\n" + std::string(4, '\0') + "\n\n" + std::string(7, '\0');
  EXPECT_EQ(expectedConvertedOverview(g, m), want);
}

TEST(StoreGen, ManifestFileHasOneLinePerItem) {
  GenOptions options;
  options.articles = 700;
  options.oddOverviews = true;
  ScratchDir dir;
  const Manifest m = generate(options, dir);
  const std::string path = dir / "manifest.txt";
  ASSERT_TRUE(writeManifest(m, path, nullptr));
  std::istringstream in(readFile(path));
  std::string line;
  std::map<std::string, size_t> kinds;
  while (std::getline(in, line)) kinds[line.substr(0, line.find('\t'))]++;
  size_t records = 0;
  for (const GroupInfo& g : m.groups) records += g.records.size();
  EXPECT_EQ(kinds["article"], m.articles.size());
  EXPECT_EQ(kinds["day"], m.dayFiles.size());
  EXPECT_EQ(kinds["group"], m.groups.size());
  EXPECT_EQ(kinds["record"], records);
}

}  // namespace
