// The browser on the emulated screen, driven by a script of keys: what each
// screen shows, the message boxes for what goes wrong, the large group in
// parts, a resize, the indicator of a long load, and that the store is left
// as it was with no lock held between two reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/terminal/cp437.h"
#include "platform/terminal/message_capture.h"
#include "platform/video/video.h"
#include "store/store.h"
#include "test_support/child.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "textui/message_window.h"
#include "tools/browse/article_view.h"
#include "tools/browse/browser.h"
#include "tools/browse/reading.h"
#include "tools/storegen/storegen.h"

Screen screen(ClearToEol::KEEPS_CURSOR);
Desktop desktop;
MessageWindow messageWindow(&desktop);
Store store;

namespace {

namespace fs = std::filesystem;
using testsupport::ScratchDir;
using testsupport::snapshot;

// BIOS key values.
constexpr uint16_t ESC = 0x011B;
constexpr uint16_t ENTER = 0x1C0D;
constexpr uint16_t DOWN = 0x5000;
constexpr uint16_t PGDN = 0x5100;
constexpr uint16_t END = 0x4F00;
constexpr uint16_t HOME = 0x4700;
uint16_t ch(char c) { return static_cast<uint8_t>(c); }

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The displayed screen, a line per row and a byte (code page 437) per cell.
using Screenful = std::vector<std::string>;

Screenful screenLines() {
  platform::VideoAdapter& v = platform::video();
  const platform::VideoConfig c = v.config();
  Screenful lines;
  for (int y = 0; y < c.rows; ++y) {
    std::string line;
    for (int x = 0; x < c.columns; ++x)
      line += static_cast<char>(v.readCell(v.displaySegment(), static_cast<uint32_t>(y * c.columns + x)) & 0xFF);
    lines.push_back(line);
  }
  return lines;
}

// As a terminal shows it, for failure messages.
std::string shown(const Screenful& screen) {
  std::string s;
  for (const std::string& line : screen) {
    for (char c : line) appendUtf8(s, platform::terminal::unicodeOf(static_cast<uint8_t>(c)));
    s += '\n';
  }
  return s;
}

// A display of a given size that types a script of keys and keeps the
// screen as it was at every key read.
class ScriptConsole : public browse::Console {
 public:
  struct Step {
    uint16_t key;
    int16_t columns = 0;  // with rows: the display takes this size first
    int16_t rows = 0;
  };

  ScriptConsole(int16_t columns, int16_t rows, std::vector<Step> steps, bool monochrome = false)
      : columns_(columns), rows_(rows), monochrome_(monochrome), steps_(std::move(steps)) {}

  void configureAdapter() override {
    platform::video().configure(monochrome_ ? 7 : 3, monochrome_ ? platform::AdapterKind::MDA : platform::AdapterKind::VGA,
                                columns_, rows_);
    platform::video().setKeyReadHook([this] { keyRead(); });
  }
  void show() override { loads.push_back(screenLines()); }
  bool takeResize() override {
    const bool r = resized_;
    resized_ = false;
    return r;
  }
  std::string takeMessages() override { return capture.take(); }

  // Runs at every key read, before the key is taken.
  std::function<void()> onKeyRead;
  // The screen at every key read: screens[i] is what the i-th key met.
  std::vector<Screenful> screens;
  std::vector<int> cursorRows;  // the hardware cursor's row at each key read
  std::vector<Screenful> loads;
  platform::terminal::MessageCapture capture;
  int extraKeys = 0;

 private:
  void keyRead() {
    screens.push_back(screenLines());
    cursorRows.push_back(platform::video().cursorRow());
    if (onKeyRead) onKeyRead();
    if (next_ >= steps_.size()) {
      // The script is over: out, level by level.
      ++extraKeys;
      platform::video().pushKey(ESC);
      return;
    }
    const Step& s = steps_[next_++];
    if (s.columns != 0) {
      columns_ = s.columns;
      rows_ = s.rows;
      resized_ = true;
    }
    platform::video().pushKey(s.key);
  }

  int16_t columns_;
  int16_t rows_;
  bool monochrome_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  bool resized_ = false;
};

std::vector<ScriptConsole::Step> keys(std::initializer_list<uint16_t> list) {
  std::vector<ScriptConsole::Step> steps;
  for (uint16_t k : list) steps.push_back({k});
  return steps;
}

std::vector<ScriptConsole::Step> typed(const std::string& text, std::vector<ScriptConsole::Step> steps = {}) {
  for (char c : text) steps.push_back({ch(c)});
  return steps;
}

std::vector<ScriptConsole::Step> operator+(std::vector<ScriptConsole::Step> a, const std::vector<ScriptConsole::Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Browser : public testing::Test {
 protected:
  // A store of the earlier release with its history; converted on request.
  void makeStore(bool converted, storegen::GenOptions options = {}) {
    if (options.articles == 2000) {
      options.seed = 5;
      options.articles = 150;
      options.groups = 3;
      options.days = 3;
    }
    home_ = *dir_ / "store";
    std::string error;
    ASSERT_TRUE(storegen::generateStore(options, home_, &manifest_, &error)) << error;
    ASSERT_EQ(testsupport::run(testsupport::REHIST.program(), {}, {{"TAVO", home_}}).status, 0);
    if (converted) {
      ASSERT_EQ(testsupport::run(testsupport::CONVERT.program(), {}, {{"TAVO", home_}}).status, 0);
    }
  }

  // The store started afresh, as the program starts it.
  void startStore() {
    store.~Store();
    new (&store) Store;
    setenv("TAVO", home_.c_str(), 1);
    store.startReading();
  }

  int browse(ScriptConsole& console, browse::Options options = {}) {
    startStore();
    console.capture.start();
    const int status = browse::run(console, options);
    console.capture.stop();
    EXPECT_LT(console.extraKeys, 5) << "the script ended with the browser still deep in";
    return status;
  }

  const storegen::GroupInfo& group(size_t i) const { return manifest_.groups.at(i); }
  size_t completeRecords(const storegen::GroupInfo& g) const {
    size_t n = 0;
    for (const auto& r : g.records) n += r.complete ? 1 : 0;
    return n;
  }
  // The first record of group 0 whose article the history does not hold.
  size_t missingRecord(const storegen::GroupInfo& g) const {
    for (size_t i = 0; i < g.records.size(); ++i)
      if (g.records[i].article < 0) return i;
    return SIZE_MAX;
  }
  std::string articleText(const storegen::OverviewEntry& record) const {
    const storegen::ArticleInfo& a = manifest_.articles.at(static_cast<size_t>(record.article));
    const std::string day = testsupport::readFile(home_ + "/news/" + std::to_string(a.day));
    return day.substr(a.offset + 4, static_cast<size_t>(a.length));
  }

  // A store of its own for each case of a table.
  void freshStore() {
    dir_ = std::make_unique<ScratchDir>();
    held.reset();
  }

  std::unique_ptr<ScratchDir> dir_ = std::make_unique<ScratchDir>();
  platform::File held;
  std::string home_;
  storegen::Manifest manifest_;
};

// Row r of a full-size window's inside, between the frame's sides.
std::string inner(const Screenful& screen, size_t r) {
  const std::string& line = screen.at(r + 1);
  return line.substr(1, line.size() - 2);
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string padded(std::string s, size_t width) {
  s.resize(width, ' ');
  return s;
}

// The message box on an 80 x 25 screen: its title at column 5 of row 10,
// the message from column 6 of row 12.
std::string boxTitle(const Screenful& screen) { return screen.at(10).substr(5, 7); }
std::string boxMessage(const Screenful& screen) { return rtrim(screen.at(12).substr(6, 69)); }

// The four characters of a full-size window's indicator.
std::string indicator(const Screenful& screen) {
  const std::string& bottom = screen.at(screen.size() - 2);
  return bottom.substr(bottom.size() - 5, 4);
}

std::string percent(size_t position, size_t count) {
  char text[8];
  std::snprintf(text, sizeof text, "%3zu%%", (position + 1) * 100 / count);
  return text;
}

std::string countColumn(size_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%7zu", n);
  return text;
}

std::string numberColumn(const storegen::GroupInfo& g, uint32_t number) {
  size_t width = 1;
  for (const auto& r : g.records) width = std::max(width, std::to_string(r.number).size());
  return padded(std::to_string(number), width);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string titleOf(const Screenful& s) { return s[0].substr(2, s[0].find(" \xC4", 2) - 2 + 1); }

TEST_F(Browser, GroupsWithTheirCountsThenArticlesWithoutDatesInAStoreOfTheEarlierRelease) {
  makeStore(false);
  ScriptConsole console(80, 25, keys({ENTER, ESC, ESC}));
  EXPECT_EQ(browse(console), 0);
  ASSERT_GE(console.screens.size(), 3u);
  const Screenful& groups = console.screens[0];
  EXPECT_EQ(groups[0].substr(0, 14), "\xDA Newsgroups \xC4") << shown(groups);
  for (size_t i = 0; i < manifest_.groups.size(); ++i)
    EXPECT_EQ(inner(groups, i), " " + padded(group(i).name, 68) + " " + countColumn(completeRecords(group(i))) + " ") << i;
  EXPECT_EQ(rtrim(groups[24]), " Enter: the group's articles   Esc: leave   letters: find a group by name");

  const Screenful& articles = console.screens[1];
  const storegen::GroupInfo& g = group(0);
  EXPECT_EQ(titleOf(articles), g.name + ": " + std::to_string(completeRecords(g)) + " articles ") << shown(articles);
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = g.records[i];
    const std::string row = numberColumn(g, r.number) + " " + padded(browse::authorName(r.author).substr(0, 19), 19) +
                            " " + r.subject;
    EXPECT_EQ(inner(articles, i), " " + padded(row.substr(0, 76), 76) + " ") << i;
  }
  EXPECT_EQ(rtrim(articles[24]), " Enter: read the article   Esc: back to the groups   digits: find by number");
}

TEST_F(Browser, AConvertedStoreShowsEachArticlesDate) {
  makeStore(true);
  ScriptConsole console(80, 25, keys({ENTER, ESC, ESC}));
  EXPECT_EQ(browse(console), 0);
  const storegen::GroupInfo& g = group(0);
  for (size_t i = 0; i < 8; ++i) {
    const auto& r = g.records[i];
    const int32_t date = r.article < 0 ? 0 : manifest_.articles[static_cast<size_t>(r.article)].date;
    const std::string row = numberColumn(g, r.number) + " " + padded(browse::formatDate(date), 10) + " " +
                            padded(browse::authorName(r.author).substr(0, 19), 19) + " " + r.subject;
    EXPECT_EQ(inner(console.screens[1], i), " " + padded(row.substr(0, 76), 76) + " ") << i;
  }
}

// A store that a conversion left half done: the files with a done line
// are read in the current layout, with dates; the rest in the earlier one.
TEST_F(Browser, AnUnfinishedConversionReadsEachFileInItsOwnLayout) {
  makeStore(false);
  const std::string earlier = *dir_ / "earlier-overview";
  fs::copy(home_ + "/overview", earlier);
  ASSERT_EQ(testsupport::run(testsupport::CONVERT.program(), {}, {{"TAVO", home_}}).status, 0);
  for (size_t i = 1; i < manifest_.groups.size(); ++i)
    fs::copy_file(earlier + "/" + group(i).diskFile, home_ + "/overview/" + group(i).diskFile,
                  fs::copy_options::overwrite_existing);
  ASSERT_TRUE(testsupport::writeFile(home_ + "/convert.jnl", "convert journal 1\ndone " + group(0).overviewFile + "\n"));
  ScriptConsole console(80, 25, keys({ENTER, ESC, DOWN, ENTER, ESC, ESC}));
  EXPECT_EQ(browse(console), 0);
  ASSERT_GE(console.screens.size(), 5u);
  for (size_t i = 0; i < manifest_.groups.size(); ++i) EXPECT_EQ(inner(console.screens[0], i).substr(70, 7), countColumn(completeRecords(group(i))));
  const auto& first = group(0).records[0];
  const int32_t date = first.article < 0 ? 0 : manifest_.articles[static_cast<size_t>(first.article)].date;
  EXPECT_EQ(inner(console.screens[1], 0).substr(2 + numberColumn(group(0), first.number).size(), 10),
            padded(browse::formatDate(date), 10));
  const auto& other = group(1).records[0];
  EXPECT_EQ(inner(console.screens[4], 0).substr(1, 76),
            padded((numberColumn(group(1), other.number) + " " + padded(browse::authorName(other.author).substr(0, 19), 19) +
                    " " + other.subject).substr(0, 76), 76));
}

TEST_F(Browser, AnArticleScrollsAndItsIndicatorSaysHowFarDown) {
  storegen::GenOptions options;
  options.seed = 5;
  options.articles = 150;
  options.groups = 3;
  options.days = 3;
  options.averageBodyBytes = 3000;
  makeStore(true, options);
  // The longest article of the first group whose lines fit the window as
  // they are: no tab, no line to wrap.
  const auto plain = [](const std::vector<std::string>& lines) {
    for (const std::string& l : lines)
      if (l.size() > 78 || l.find_first_of("\t\r") != std::string::npos) return false;
    return true;
  };
  const storegen::OverviewEntry* longest = nullptr;
  size_t most = 0;
  for (const auto& r : group(0).records) {
    if (r.article < 0) continue;
    const std::vector<std::string> l = linesOf(articleText(r));
    if (plain(l) && l.size() > most) {
      longest = &r;
      most = l.size();
    }
  }
  ASSERT_NE(longest, nullptr);
  const std::vector<std::string> lines = linesOf(articleText(*longest));
  ASSERT_GT(lines.size(), 50u) << "the test needs an article of more than two windows";
  const std::string number = std::to_string(longest->number);
  ScriptConsole console(80, 25, keys({ENTER}) + typed(number) + keys({ENTER, DOWN, PGDN, END, HOME, ESC, ESC, ESC}));
  EXPECT_EQ(browse(console), 0);
  const size_t at = 2 + number.size();
  ASSERT_GE(console.screens.size(), at + 6);
  const Screenful& first = console.screens[at];
  EXPECT_EQ(first[0].substr(0, 3 + number.size()), "\xC9 " + number + ":") << shown(first);
  for (size_t r = 0; r < 22; ++r) EXPECT_EQ(inner(first, r), padded(lines[r], 78)) << r;
  EXPECT_EQ(indicator(first), percent(21, lines.size()));
  EXPECT_EQ(inner(console.screens[at + 1], 0), padded(lines[1], 78)) << "Down: a line";
  EXPECT_EQ(indicator(console.screens[at + 1]), percent(22, lines.size()));
  EXPECT_EQ(inner(console.screens[at + 2], 0), padded(lines[23], 78)) << "PgDn: a window";
  EXPECT_EQ(indicator(console.screens[at + 2]), percent(44, lines.size()));
  EXPECT_EQ(indicator(console.screens[at + 3]), "100%") << "End";
  EXPECT_EQ(inner(console.screens[at + 3], 21), padded(lines.back(), 78));
  EXPECT_EQ(console.screens[at + 4], first) << "Home";
  EXPECT_EQ(rtrim(first[24]), " Up, Down, PgUp, PgDn, Home, End: scroll   Esc: back to the articles");
  EXPECT_EQ(console.screens[at + 5], console.screens[at - 1]) << "Esc: the list as it was";
}

struct Trouble {
  const char* what;
  // Breaks the store; given the test and the record the script opens.
  std::function<void(Browser&, const storegen::OverviewEntry&)> breakStore;
  std::string message;  // $DAY for the record's day number
  bool missingArticle = false;  // the script opens a record the history lacks
};

class BrowserTrouble : public Browser {
 public:
  void breakHistoryWith(const std::string& dir) { ASSERT_TRUE(testsupport::writeFile(home_ + "/history.dir", dir)); }
  void removeHistory() {
    fs::remove(home_ + "/history.dir");
    fs::remove(home_ + "/history.pag");
  }
  void removeDayFile(const storegen::OverviewEntry& r) {
    fs::remove(home_ + "/news/" + std::to_string(manifest_.articles[static_cast<size_t>(r.article)].day));
  }
  uint32_t dayOf(const storegen::OverviewEntry& r) { return manifest_.articles[static_cast<size_t>(r.article)].day; }
  void holdHistory() {
    held = platform::File(platform::current().open((home_ + "/history.pag").c_str(), platform::ACCESS_READWRITE,
                                                   platform::SHARE_DENY_ALL, 0));
    ASSERT_TRUE(held.isOpen());
  }
};

TEST_F(BrowserTrouble, AMessageBoxForEachAndTheBrowserGoesOn) {
  const Trouble troubles[] = {
      {"an article not in the history", nullptr, "<$ID> not found", true},
      {"a day file that is gone", [](Browser& b, const storegen::OverviewEntry& r) {
         static_cast<BrowserTrouble&>(b).removeDayFile(r);
       }, "cannot open $TAVO/news/$DAY: errno 2"},
      {"a history that rehist holds", [](Browser& b, const storegen::OverviewEntry&) {
         static_cast<BrowserTrouble&>(b).holdHistory();
       }, "the history is locked by another program: try again later"},
      {"a rebuild that was cut short", [](Browser& b, const storegen::OverviewEntry&) {
         static_cast<BrowserTrouble&>(b).breakHistoryWith(std::string(dbm::REBUILD_MARKER, dbm::REBUILD_MARKER_SIZE));
       }, "history: rebuild in progress or interrupted; run tavo-rehist"},
      {"a damaged history", [](Browser& b, const storegen::OverviewEntry&) {
         static_cast<BrowserTrouble&>(b).breakHistoryWith(std::string("\x09\x00\xFF\xFF\x00\x00", 6));
       }, "history file is corrupt: run tavo-rehist"},
      {"no history at all", [](Browser& b, const storegen::OverviewEntry&) {
         static_cast<BrowserTrouble&>(b).removeHistory();
       }, "there is no history database: run tavo-rehist"},
  };
  for (const Trouble& t : troubles) {
    SCOPED_TRACE(t.what);
    freshStore();
    makeStore(true);
    const storegen::GroupInfo& g = group(0);
    size_t target = 0;
    if (t.missingArticle) target = missingRecord(g);
    else
      while (g.records[target].article < 0) ++target;
    ASSERT_LT(target, g.records.size());
    const storegen::OverviewEntry& record = g.records[target];
    if (t.breakStore) t.breakStore(*this, record);
    const std::string number = std::to_string(record.number);
    ScriptConsole console(80, 25, keys({ENTER}) + typed(number) + keys({ENTER, ch(' '), ESC, ESC}));
    EXPECT_EQ(browse(console), 0);
    const size_t box = 2 + number.size();
    ASSERT_GT(console.screens.size(), box + 1);
    std::string message = t.message;
    if (size_t at = message.find("$ID"); at != std::string::npos) message.replace(at, 3, record.messageId);
    if (size_t at = message.find("$DAY"); at != std::string::npos && !t.missingArticle)
      message.replace(at, 4, std::to_string(dayOf(record)));
    EXPECT_EQ(boxTitle(console.screens[box]), " Error ") << shown(console.screens[box]);
    EXPECT_EQ(boxMessage(console.screens[box]), message);
    // The key took the box away: the list as it was, and the browser goes on.
    EXPECT_EQ(console.screens[box + 1], console.screens[box - 1]);
  }
}

TEST_F(BrowserTrouble, AnOverviewFileThatCannotBeReadCountsAsUnknownAndSaysWhyWhenOpened) {
  makeStore(true);
  const std::string file = home_ + "/overview/" + group(1).diskFile;
  fs::remove(file);
  fs::create_directory(file);
  ScriptConsole console(80, 25, keys({DOWN, ENTER, ch(' '), ESC}));
  EXPECT_EQ(browse(console), 0);
  ASSERT_GE(console.screens.size(), 3u);
  EXPECT_EQ(inner(console.screens[0], 1), " " + padded(group(1).name, 68) + "       ? ");
  EXPECT_EQ(boxMessage(console.screens[2]), "cannot open $TAVO/overview/" + group(1).overviewFile + ": Is a directory");
  EXPECT_EQ(console.screens[3], console.screens[1]) << "still the group list";
}

// The window library counts a list in 16 bits: 33000 articles come in two
// parts, with a row at the end of the first that leads to the second.
TEST_F(Browser, AGroupOfMoreThan32767ArticlesInParts) {
  makeStore(false);
  std::string overview(8, '\0');
  for (uint32_t n = 1; n <= 33000; ++n)
    overview += testsupport::le32(n) + std::string(1, '\0') + "subject " + std::to_string(n) + "\nauthor\n<" +
                std::to_string(n) + "@big>\n\n";
  ASSERT_TRUE(testsupport::writeFile(home_ + "/overview/big.0", overview));
  ASSERT_TRUE(testsupport::writeFile(home_ + "/active", testsupport::readFile(home_ + "/active") + "big.group big.0 7\n"));
  const size_t bigRow = manifest_.groups.size();
  std::vector<ScriptConsole::Step> script;
  for (size_t i = 0; i < bigRow; ++i) script.push_back({DOWN});
  script = script + keys({ENTER, END, ENTER, HOME, ENTER, ESC, ESC});
  ScriptConsole console(80, 25, script);
  EXPECT_EQ(browse(console), 0);
  const size_t opened = bigRow + 1;
  ASSERT_GE(console.screens.size(), opened + 5);
  EXPECT_EQ(inner(console.screens[0], bigRow), " " + padded("big.group", 68) + "   33000 ");
  EXPECT_EQ(titleOf(console.screens[opened]), "big.group: articles 1 to 30000 of 33000 ");
  EXPECT_EQ(rtrim(inner(console.screens[opened], 0)), " 1     author              subject 1");
  const Screenful& end = console.screens[opened + 1];
  EXPECT_EQ(rtrim(inner(end, 20)), " 30000 author              subject 30000");
  EXPECT_EQ(rtrim(inner(end, 21)), " -- 3000 later articles: Enter shows them --");
  EXPECT_EQ(console.cursorRows[opened + 1], 22) << "the last row is current";
  const Screenful& second = console.screens[opened + 2];
  EXPECT_EQ(titleOf(second), "big.group: articles 30001 to 33000 of 33000 ");
  EXPECT_EQ(rtrim(inner(second, 0)), " -- 30000 earlier articles: Enter shows them --");
  EXPECT_EQ(rtrim(inner(second, 1)), " 30001 author              subject 30001");
  EXPECT_EQ(console.cursorRows[opened + 2], 2) << "the first article of the part is current";
  EXPECT_EQ(console.cursorRows[opened + 3], 1) << "Home: the row that leads back";
  const Screenful& back = console.screens[opened + 4];
  EXPECT_EQ(titleOf(back), "big.group: articles 1 to 30000 of 33000 ");
  EXPECT_EQ(rtrim(inner(back, 21)), " 30000 author              subject 30000");
  EXPECT_EQ(console.cursorRows[opened + 4], 22) << "the last article of the part is current, at the bottom";
}

TEST_F(Browser, AResizeBuildsTheScreensAgainAtTheNewSizeWhereTheReaderWas) {
  makeStore(true);
  std::vector<ScriptConsole::Step> script = keys({ENTER, DOWN, DOWN});
  script.push_back({ESC, 100, 30});           // the list, at 100 x 30
  script = script + keys({ENTER, DOWN, DOWN, DOWN});
  script.push_back({ESC, 80, 25});            // the article, back at 80 x 25
  script = script + keys({ESC, ESC, ESC});
  ScriptConsole console(80, 25, script);
  EXPECT_EQ(browse(console), 0);
  ASSERT_GE(console.screens.size(), 10u);
  const Screenful& before = console.screens[3];
  const Screenful& wide = console.screens[4];
  ASSERT_EQ(wide.size(), 30u);
  ASSERT_EQ(wide[0].size(), 100u);
  EXPECT_EQ(wide[0].substr(0, 30), before[0].substr(0, 30)) << shown(wide);
  EXPECT_EQ(console.cursorRows[4], 3) << "the same article current, on the same row";
  EXPECT_EQ(inner(wide, 2).substr(0, 10), inner(before, 2).substr(0, 10));
  EXPECT_EQ(rtrim(wide[29]), rtrim(before[24]));
  const Screenful& article = console.screens[8];
  const Screenful& narrow = console.screens[9];
  ASSERT_EQ(narrow.size(), 25u);
  ASSERT_EQ(narrow[0].size(), 80u);
  EXPECT_EQ(rtrim(inner(narrow, 0)), rtrim(inner(article, 0))) << "the same first line";
  EXPECT_EQ(console.screens[10].size(), 25u) << "the list, at 80 x 25 again";
}

TEST_F(Browser, AMessageBoxComesBackAfterAResize) {
  makeStore(true);
  const storegen::GroupInfo& g = group(0);
  const std::string number = std::to_string(g.records[missingRecord(g)].number);
  std::vector<ScriptConsole::Step> script = keys({ENTER}) + typed(number) + keys({ENTER});
  script.push_back({ESC, 100, 30});
  script = script + keys({ch(' '), ESC, ESC});
  ScriptConsole console(80, 25, script);
  EXPECT_EQ(browse(console), 0);
  const size_t box = 2 + number.size();
  ASSERT_GT(console.screens.size(), box + 2);
  const Screenful& again = console.screens[box + 1];
  ASSERT_EQ(again.size(), 30u);
  // Centred at 100 x 30: the message from column 16 of row 14.
  EXPECT_EQ(rtrim(again[14].substr(16, 69)), "<" + g.records[missingRecord(g)].messageId + "> not found")
      << shown(again);
  EXPECT_EQ(rtrim(console.screens[box + 2][14].substr(16, 69)).find("not found"), std::string::npos);
}

TEST_F(Browser, ALongLoadShowsTheIndicator) {
  makeStore(true);
  browse::Options options;
  options.loadingDelay = std::chrono::milliseconds(0);
  ScriptConsole console(80, 25, keys({ENTER, ESC, ESC}));
  EXPECT_EQ(browse(console, options), 0);
  // The counting at the start, then the group's records, 256 at a time.
  ASSERT_GE(console.loads.size(), 2u);
  const Screenful& counting = console.loads.front();
  EXPECT_EQ(counting[11].substr(14, 10), "\xDA Reading ") << shown(counting);
  EXPECT_EQ(rtrim(counting[12].substr(16, 49)), "every group's overview file");
  EXPECT_EQ(counting[13].substr(61, 4), percent(0, manifest_.groups.size()));
  bool reading = false;
  for (const Screenful& s : console.loads) reading |= rtrim(s[12].substr(16, 49)) == group(0).name;
  EXPECT_TRUE(reading);
  EXPECT_EQ(console.screens[1][11].find("Reading"), std::string::npos) << "the box is gone";
}

// Between two reads the browser holds nothing: every file of the store can
// be taken for writing at every key read, and the store ends as it was,
// byte for byte and with the same times.
TEST_F(Browser, HoldsNoLockBetweenReadsAndLeavesTheStoreAsItWas) {
  for (const bool converted : {false, true}) {
    SCOPED_TRACE(converted ? "converted" : "earlier release");
    freshStore();
    makeStore(converted);
    const auto before = snapshot(home_);
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(home_))
      if (e.is_regular_file()) files.push_back(e.path().string());
    const storegen::GroupInfo& g = group(0);
    ScriptConsole console(80, 25, keys({ENTER, ENTER, DOWN, ESC}) + typed(std::to_string(g.records[missingRecord(g)].number)) +
                                      keys({ENTER, ESC, ESC, DOWN, ENTER, ENTER, ESC, ESC, ESC}));
    int refused = 0;
    console.onKeyRead = [&] {
      for (const std::string& f : files) {
        platform::File h(platform::current().open(f.c_str(), platform::ACCESS_READWRITE, platform::SHARE_DENY_ALL, 0));
        if (!h.isOpen()) ++refused;
      }
    };
    EXPECT_EQ(browse(console), 0);
    EXPECT_GT(console.screens.size(), 10u);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(snapshot(home_), before);
  }
}

TEST_F(Browser, TheMonochromeAdapterGetsTheMonochromePalette) {
  makeStore(true);
  for (const bool monochrome : {false, true}) {
    ScriptConsole console(80, 25, keys({ESC}), monochrome);
    uint16_t frame = 0, current = 0, other = 0;
    console.onKeyRead = [&] {
      platform::VideoAdapter& v = platform::video();
      frame = v.readCell(v.displaySegment(), 0);
      current = v.readCell(v.displaySegment(), 80 + 2);
      other = v.readCell(v.displaySegment(), 160 + 2);
    };
    EXPECT_EQ(browse(console), 0);
    EXPECT_EQ(frame, monochrome ? 0x07DA : 0x13DA);
    EXPECT_EQ(current >> 8, monochrome ? 0x70 : 0x20);
    EXPECT_EQ(other >> 8, monochrome ? 0x07 : 0x02);
  }
}

}  // namespace

namespace {

TEST(ArticleLines, WrappedAtTheWidthTabsToEightAndTheCarriageReturnGone) {
  struct Case {
    const char* what;
    std::string text;
    size_t width;
    std::vector<std::pair<size_t, std::string>> lines;  // offset, cells
  } cases[] = {
      {"lines as they are", "ab\ncd\n", 10, {{0, "ab"}, {3, "cd"}}},
      {"no line feed at the end", "ab\ncd", 10, {{0, "ab"}, {3, "cd"}}},
      {"an empty line stays", "ab\n\ncd\n", 10, {{0, "ab"}, {3, ""}, {4, "cd"}}},
      {"a long line goes on", "abcdefghij\n", 4, {{0, "abcd"}, {4, "efgh"}, {8, "ij"}}},
      {"exactly the width", "abcd\nef\n", 4, {{0, "abcd"}, {5, "ef"}}},
      {"carriage return before the line feed", "ab\r\ncd\r\n", 10, {{0, "ab"}, {4, "cd"}}},
      {"a carriage return inside stays", "a\rb\n", 10, {{0, "a\rb"}}},
      {"tabs to the next multiple of 8", "a\tb\t\tc\n", 40, {{0, "a       b               c"}}},
      {"a tab stops at the width", "abcdef\tg\n", 8, {{0, "abcdef  "}, {7, "g"}}},
      {"a NUL is blank", std::string("a\0b\n", 4), 10, {{0, "a b"}}},
      {"nothing", "", 10, {}},
  };
  for (const Case& c : cases) {
    const auto lines = browse::ArticleView::layOut(c.text, c.width);
    ASSERT_EQ(lines.size(), c.lines.size()) << c.what;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].offset, c.lines[i].first) << c.what << " " << i;
      EXPECT_EQ(lines[i].cells, c.lines[i].second) << c.what << " " << i;
    }
  }
}

TEST(ArticleLines, NoMoreThanTheIndicatorCountsAndTheLastSaysWhatIsLeft) {
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "line\n";
  const auto lines = browse::ArticleView::layOut(text, 78);
  ASSERT_EQ(lines.size(), 32767u);
  EXPECT_EQ(lines[32765].cells, "line");
  EXPECT_EQ(lines[32766].cells, "[7234 more lines not shown]");
}

TEST(Dates, DaysInUtcAndNothingForADateNotKnown) {
  const struct {
    int32_t seconds;
    const char* shown;
  } dates[] = {{0, ""},           {-1, ""},           {1, "1970-01-01"}, {86399, "1970-01-01"},
               {86400, "1970-01-02"}, {951782400, "2000-02-29"}, {951868800, "2000-03-01"},
               {862617600, "1997-05-03"}, {2147483647, "2038-01-19"}};
  for (const auto& d : dates) EXPECT_EQ(browse::formatDate(d.seconds), d.shown) << d.seconds;
}

TEST(Authors, TheNameOfAnAuthorField) {
  const struct {
    const char* field;
    const char* name;
  } authors[] = {
      {"Jane Doe <jane@example.org>", "Jane Doe"},
      {"\"Doe, Jane\" <jane@example.org>", "Doe, Jane"},
      {"<jane@example.org>", "jane@example.org"},
      {"jane@example.org (Jane Doe)", "Jane Doe"},
      {"jane@example.org ()", "jane@example.org ()"},
      {"jane@example.org", "jane@example.org"},
      {"  spaced  ", "spaced"},
      {"", ""},
  };
  for (const auto& a : authors) EXPECT_EQ(browse::authorName(a.field), a.name) << a.field;
}

// A day file that ends inside the article: what there is, and a line that
// says so.
TEST_F(Browser, AnArticleCutShortByItsDayFileSaysSo) {
  storegen::GenOptions options;
  options.seed = 5;
  options.articles = 150;
  options.groups = 3;
  options.days = 3;
  options.cutDayFile = storegen::CutMode::IN_BODY;
  makeStore(true, options);
  size_t group = 0, record = 0;
  int32_t shortBy = 0;
  bool found = false;
  for (size_t g = 0; g < manifest_.groups.size() && !found; ++g)
    for (size_t r = 0; r < manifest_.groups[g].records.size() && !found; ++r) {
      const int32_t a = manifest_.groups[g].records[r].article;
      if (a < 0 || !manifest_.articles[static_cast<size_t>(a)].truncated) continue;
      const storegen::ArticleInfo& info = manifest_.articles[static_cast<size_t>(a)];
      const uint64_t size = fs::file_size(home_ + "/news/" + std::to_string(info.day));
      shortBy = static_cast<int32_t>(info.offset + 4 + static_cast<uint64_t>(info.length) - size);
      group = g;
      record = r;
      found = true;
    }
  ASSERT_TRUE(found) << "the store has no article cut short";
  std::vector<ScriptConsole::Step> script;
  for (size_t i = 0; i < group; ++i) script.push_back({DOWN});
  script = script + keys({ENTER}) + typed(std::to_string(manifest_.groups[group].records[record].number)) +
           keys({ENTER, END, ESC, ESC, ESC});
  ScriptConsole console(80, 25, script);
  EXPECT_EQ(browse(console), 0);
  const size_t end = group + 3 + std::to_string(manifest_.groups[group].records[record].number).size();
  ASSERT_GT(console.screens.size(), end);
  // The last line that shows anything, at the end of the article.
  size_t last = 21;
  while (last > 0 && rtrim(inner(console.screens[end], last)).empty()) --last;
  EXPECT_EQ(rtrim(inner(console.screens[end], last)),
            "[the day file ends " + std::to_string(shortBy) + " bytes before the article does]")
      << shown(console.screens[end]);
  EXPECT_EQ(rtrim(inner(console.screens[end], last - 1)), "") << "an empty line before it";
}

}  // namespace
