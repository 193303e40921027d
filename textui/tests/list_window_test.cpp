#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "textui/list_window.h"
#include "test_support/screen_fixture.h"

namespace {

platform::VideoAdapter& adapter() { return platform::video(); }

class NamedItem : public ListItem {
 public:
  explicit NamedItem(std::string name) : name_(std::move(name)) {}
  const char* text(char*) override { return name_.c_str(); }

 private:
  std::string name_;
};

// Fills the scratch buffer, as most elements do.
class NumberedItem : public ListItem {
 public:
  explicit NumberedItem(int n) : n_(n) {}
  const char* text(char* buffer) override {
    std::snprintf(buffer, TEXT_BUFFER_SIZE, "item %02d", n_);
    return buffer;
  }

 private:
  int n_;
};

std::string numbered(int i) {
  char s[16];
  std::snprintf(s, sizeof s, "item %02d", i);
  return s;
}

constexpr int LEFT = 10;
constexpr int TOP = 5;
constexpr int WIDTH = 30;
constexpr uint16_t ROW_ATTRIBUTE = 0x02;
constexpr uint16_t CURRENT_ATTRIBUTE = 0x20;
constexpr uint16_t TITLE_ATTRIBUTE = 0x17;

constexpr int CTRL_N = 14;
constexpr int CTRL_P = 16;
constexpr int CTRL_V = 22;
constexpr int CTRL_Y = 25;

class ListWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { rebuildGlobals(); }

  void addNumbered(int count) {
    for (int i = 0; i < count; ++i) add(std::make_unique<NumberedItem>(i));
    texts_.clear();
    for (int i = 0; i < count; ++i) texts_.push_back(numbered(i));
  }
  void addNamed(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      add(std::make_unique<NamedItem>(n));
      texts_.push_back(n);
    }
  }
  // A window over the list, shown and at its first element, as run starts it.
  std::unique_ptr<ListWindow> open(int16_t height = 10) {
    auto w = std::make_unique<ListWindow>(&desktop, LEFT, TOP, WIDTH, height, &list);
    w->show();
    w->handleKey(KEY_HOME);
    return w;
  }
  void press(ListWindow& w, std::initializer_list<int> keys) {
    for (int k : keys) w.handleKey(k);
  }

  static std::string rowText(int r) { return textAt(LEFT, TOP + r, WIDTH); }
  static std::string padded(const std::string& s) {
    std::string out = " " + s;
    out.resize(WIDTH, ' ');
    return out;
  }
  static void spoilRow(int r) { screen.putString(LEFT, static_cast<int16_t>(TOP + r), "JUNK", 0); }
  static bool rowSpoiled(int r) { return textAt(LEFT, TOP + r, 4) == "JUNK"; }

  // Every row, the indicator and the cursor, for the element shown on the top row.
  void expectWindow(const ListWindow& w, int topIndex, int currentRow) {
    EXPECT_EQ(w.row, currentRow);
    EXPECT_EQ(w.index, topIndex + currentRow);
    int count = static_cast<int>(texts_.size());
    for (int r = 0; r < w.height(); ++r) {
      int i = topIndex + r;
      std::string expected = i < count ? padded(texts_[i]) : std::string(WIDTH, ' ');
      EXPECT_EQ(rowText(r), expected) << "row " << r;
      uint16_t attribute = r == currentRow && i < count ? CURRENT_ATTRIBUTE : ROW_ATTRIBUTE;
      for (int x = 0; x < WIDTH; ++x) ASSERT_EQ(cellAt(LEFT + x, TOP + r) >> 8, attribute) << r << ',' << x;
    }
    char percent[16];
    if (count > 0)
      std::snprintf(percent, sizeof percent, "%3d%%", (w.index + 1) * 100 / count);
    else
      std::snprintf(percent, sizeof percent, "    ");
    EXPECT_EQ(textAt(LEFT + WIDTH - 4, TOP + w.height(), 4), percent);
    EXPECT_EQ(cellAt(LEFT + WIDTH - 4, TOP + w.height()) >> 8, TITLE_ATTRIBUTE);
    EXPECT_EQ(cursorState(), (CursorState{LEFT + w.prefixLength + 1, TOP + currentRow, screen.cursorShape}));
  }

  ItemList list;

 private:
  void add(std::unique_ptr<ListItem> item) {
    list.append(item.get());
    items_.push_back(std::move(item));
  }
  std::vector<std::unique_ptr<ListItem>> items_;
  std::vector<std::string> texts_;
};

TEST_F(ListWindowTest, ConstructionSetsColoursIndicatorAndFirstElement) {
  addNumbered(25);
  ListWindow w(&desktop, LEFT, TOP, WIDTH, 10, &list);
  EXPECT_EQ(w.frameColour, 17);
  EXPECT_EQ(w.titleColour, 18);
  EXPECT_EQ(w.frame, singleFrame);
  EXPECT_EQ(w.indicators[1].first, 0);
  EXPECT_EQ(w.indicators[1].last, 24);
  EXPECT_EQ(w.selected, list.first());
  EXPECT_EQ(w.prefixLength, 0);
  EXPECT_FALSE(w.options & FramedWindow::SHOWN);
}

TEST_F(ListWindowTest, HomeDrawsTheFirstPageInsideTheFrame) {
  addNumbered(25);
  auto w = open();
  expectWindow(*w, 0, 0);
  EXPECT_EQ(cellAt(LEFT - 1, TOP - 1), 0x13DA);
  EXPECT_EQ(cellAt(LEFT + WIDTH, TOP + 10), 0x13D9);
}

TEST_F(ListWindowTest, EmptyListClearsEveryRowAndKeysDoNothing) {
  fillPattern();
  auto w = open();
  expectWindow(*w, 0, 0);
  EXPECT_EQ(w->selected, list.end());
  for (int key : {KEY_DOWN, KEY_UP, KEY_PGDN, KEY_PGUP, KEY_END, KEY_BACKSPACE, int('a'), KEY_HOME}) {
    w->handleKey(key);
    EXPECT_EQ(w->selected, list.end()) << key;
    EXPECT_EQ(w->row, 0) << key;
    EXPECT_EQ(w->prefixLength, 0) << key;
  }
  expectWindow(*w, 0, 0);
}

TEST_F(ListWindowTest, DownOnTheLastElementRedrawsOnlyThatRow) {
  addNumbered(3);
  auto w = open();
  w->handleKey(KEY_END);
  ListItem* last = ItemList::at(list.last());
  spoilRow(0);
  spoilRow(1);
  spoilRow(2);
  spoilRow(5);
  w->handleKey(KEY_DOWN);
  EXPECT_EQ(w->row, 2);
  EXPECT_EQ(w->index, 2);
  EXPECT_EQ(ItemList::at(w->selected), last);
  EXPECT_TRUE(rowSpoiled(0));
  EXPECT_TRUE(rowSpoiled(1));
  EXPECT_TRUE(rowSpoiled(5));
  EXPECT_EQ(rowText(2), padded("item 02"));
  EXPECT_EQ(cellAt(LEFT, TOP + 2) >> 8, CURRENT_ATTRIBUTE);
}

TEST_F(ListWindowTest, DownInsideThePageRedrawsTheTwoRowsConcerned) {
  addNumbered(25);
  auto w = open();
  for (int r = 0; r < 10; ++r) spoilRow(r);
  w->handleKey(KEY_DOWN);
  EXPECT_EQ(rowText(0), padded("item 00"));
  EXPECT_EQ(cellAt(LEFT, TOP) >> 8, ROW_ATTRIBUTE);
  EXPECT_EQ(rowText(1), padded("item 01"));
  EXPECT_EQ(cellAt(LEFT, TOP + 1) >> 8, CURRENT_ATTRIBUTE);
  for (int r = 2; r < 10; ++r) EXPECT_TRUE(rowSpoiled(r)) << r;
}

TEST_F(ListWindowTest, MovingPastEitherEdgeOfThePageScrollsTheWholeWindow) {
  addNumbered(25);
  auto w = open();
  for (int i = 0; i < 10; ++i) w->handleKey(KEY_DOWN);
  expectWindow(*w, 1, 9);
  for (int i = 0; i < 9; ++i) w->handleKey(KEY_UP);
  EXPECT_EQ(w->row, 0);
  EXPECT_EQ(w->index, 1);
  spoilRow(5);
  w->handleKey(KEY_UP);
  expectWindow(*w, 0, 0);
  w->handleKey(KEY_UP);  // at the first element: nothing moves
  expectWindow(*w, 0, 0);
  EXPECT_EQ(w->selected, list.first());
}

TEST_F(ListWindowTest, PageDownGoesToTheBottomRowThenByPagesAndStopsAtTheLast) {
  addNumbered(25);
  auto w = open();
  press(*w, {KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN});
  w->handleKey(KEY_PGDN);
  expectWindow(*w, 0, 9);
  w->handleKey(KEY_PGDN);
  expectWindow(*w, 10, 9);
  w->handleKey(KEY_PGDN);
  expectWindow(*w, 15, 9);
  EXPECT_EQ(w->selected, list.last());
  w->handleKey(KEY_PGDN);
  expectWindow(*w, 15, 9);
}

TEST_F(ListWindowTest, PageUpGoesToTheTopRowThenByPagesAndStopsAtTheFirst) {
  addNumbered(25);
  auto w = open();
  w->handleKey(KEY_END);
  expectWindow(*w, 15, 9);
  w->handleKey(KEY_PGUP);
  expectWindow(*w, 15, 0);
  w->handleKey(KEY_PGUP);
  expectWindow(*w, 5, 0);
  w->handleKey(KEY_PGUP);
  expectWindow(*w, 0, 0);
  EXPECT_EQ(w->selected, list.first());
}

TEST_F(ListWindowTest, EndOnAShortListKeepsTheFirstElementOnTop) {
  addNumbered(3);
  auto w = open();
  w->handleKey(KEY_END);
  expectWindow(*w, 0, 2);
  w->handleKey(KEY_HOME);
  expectWindow(*w, 0, 0);
}

TEST_F(ListWindowTest, WindowOfOneRow) {
  addNumbered(3);
  auto w = open(1);
  press(*w, {KEY_DOWN, KEY_DOWN});
  expectWindow(*w, 2, 0);
  w->handleKey(KEY_PGUP);
  expectWindow(*w, 1, 0);
  w->handleKey(KEY_END);
  expectWindow(*w, 2, 0);
}

struct ControlKeyCase {
  int control;
  int key;
};

void PrintTo(const ControlKeyCase& c, std::ostream* os) { *os << "Ctrl-" << static_cast<char>('@' + c.control); }

class ListWindowControlKeyTest : public ListWindowTest, public ::testing::WithParamInterface<ControlKeyCase> {};

TEST_P(ListWindowControlKeyTest, ActsLikeItsCursorKey) {
  addNumbered(40);
  auto runWith = [&](int key) {
    rebuildGlobals();
    auto w = open();
    press(*w, {KEY_PGDN, KEY_PGDN, KEY_DOWN, KEY_UP, KEY_UP});
    for (int i = 0; i < 3; ++i) w->handleKey(key);
    return std::make_tuple(w->index, w->row, displayedCells());
  };
  auto withKey = runWith(GetParam().key);
  auto withControl = runWith(GetParam().control);
  EXPECT_EQ(std::get<0>(withControl), std::get<0>(withKey));
  EXPECT_EQ(std::get<1>(withControl), std::get<1>(withKey));
  EXPECT_TRUE(std::get<2>(withControl) == std::get<2>(withKey));
}

INSTANTIATE_TEST_SUITE_P(Keys, ListWindowControlKeyTest,
                         ::testing::Values(ControlKeyCase{CTRL_N, KEY_DOWN}, ControlKeyCase{CTRL_P, KEY_UP},
                                           ControlKeyCase{CTRL_V, KEY_PGDN}, ControlKeyCase{CTRL_Y, KEY_PGUP}));

TEST_F(ListWindowTest, TypeAheadIgnoresCaseAndShowsTheMatchOnTop) {
  addNamed({"Apple", "able", "About"});
  auto w = open();
  w->handleKey('a');
  EXPECT_EQ(w->index, 0);
  w->handleKey('b');
  EXPECT_EQ(std::string(w->prefix), "ab");
  expectWindow(*w, 1, 0);
  EXPECT_EQ(rowText(0), padded("able"));
  EXPECT_EQ(rowText(1), padded("About"));
  spoilRow(1);
  w->handleKey('x');
  EXPECT_EQ(w->prefixLength, 2);
  EXPECT_EQ(std::string(w->prefix), "ab");
  EXPECT_EQ(w->index, 1);
  EXPECT_TRUE(rowSpoiled(1));
  EXPECT_EQ(adapter().consoleOutput(), "");
}

TEST_F(ListWindowTest, TypeAheadInCapitalsFindsTheSameElement) {
  addNamed({"Apple", "able", "About"});
  auto w = open();
  press(*w, {'A', 'B'});
  EXPECT_EQ(w->index, 1);
  EXPECT_EQ(w->row, 0);
  press(*w, {'o'});
  EXPECT_EQ(w->index, 2);
}

TEST_F(ListWindowTest, TypeAheadFarDownTheListPutsTheMatchOnTheTopRow) {
  addNumbered(25);
  auto w = open();
  for (char c : std::string("item 2")) w->handleKey(c);
  expectWindow(*w, 20, 0);
}

TEST_F(ListWindowTest, TypeAheadIgnoresKeysThatAreNotPrintable) {
  addNamed({"Apple", "\x01x", "\x7Fy"});
  auto w = open();
  for (int key : {1, 31, 127, 128, 200, 255, KEY_EXTENDED + 59, KEY_PAD_STAR}) {
    w->handleKey(key);
    EXPECT_EQ(w->prefixLength, 0) << key;
    EXPECT_EQ(w->index, 0) << key;
  }
}

TEST_F(ListWindowTest, PrefixHoldsAtMost133Characters) {
  addNamed({"short"});
  std::string longName(140, 'q');
  addNamed({longName.c_str()});
  auto w = open();
  for (int i = 0; i < 133; ++i) w->handleKey('q');
  EXPECT_EQ(w->prefixLength, 133);
  EXPECT_EQ(w->index, 1);
  w->handleKey('q');
  EXPECT_EQ(w->prefixLength, 133);
  EXPECT_EQ(std::string(w->prefix), std::string(133, 'q'));
}

TEST_F(ListWindowTest, BackspaceShortensThePrefixAndSearchesAgain) {
  addNumbered(25);
  auto w = open();
  for (char c : std::string("item 15")) w->handleKey(c);
  expectWindow(*w, 15, 0);
  w->handleKey(KEY_BACKSPACE);
  EXPECT_EQ(std::string(w->prefix), "item 1");
  expectWindow(*w, 10, 0);
  w->handleKey(KEY_DOWN);
  w->handleKey(KEY_DOWN);
  for (int i = 0; i < 5; ++i) w->handleKey(KEY_BACKSPACE);
  EXPECT_EQ(std::string(w->prefix), "i");
  expectWindow(*w, 0, 0);
  press(*w, {KEY_DOWN, KEY_DOWN});
  w->handleKey(KEY_BACKSPACE);  // prefix now empty: redrawn, nothing searched
  EXPECT_EQ(w->prefixLength, 0);
  expectWindow(*w, 0, 2);
  spoilRow(4);
  w->handleKey(KEY_BACKSPACE);  // nothing to take off
  EXPECT_TRUE(rowSpoiled(4));
  EXPECT_EQ(w->index, 2);
}

struct SetCurrentCase {
  int16_t index, row, target, expectedRow;
};

void PrintTo(const SetCurrentCase& c, std::ostream* os) {
  *os << "from " << c.index << " on row " << c.row << " to " << c.target;
}

class ListWindowSetCurrentTest : public ListWindowTest, public ::testing::WithParamInterface<SetCurrentCase> {};

TEST_P(ListWindowSetCurrentTest, RowFollowsThePageShown) {
  addNumbered(40);
  ListWindow w(&desktop, LEFT, TOP, WIDTH, 10, &list);
  w.index = GetParam().index;
  w.row = GetParam().row;
  w.setCurrent(list.last(), GetParam().target);
  EXPECT_EQ(w.row, GetParam().expectedRow);
  EXPECT_EQ(w.index, GetParam().target);
  EXPECT_EQ(w.selected, list.last());
}

INSTANTIATE_TEST_SUITE_P(Cases, ListWindowSetCurrentTest,
                         ::testing::Values(SetCurrentCase{15, 0, 10, 0},   // above the page
                                           SetCurrentCase{10, 2, 13, 5},   // on the page
                                           SetCurrentCase{10, 2, 17, 9},   // last row of the page
                                           SetCurrentCase{10, 2, 18, 9},   // below the page
                                           SetCurrentCase{10, 2, 8, 0}));  // top row of the page

TEST_F(ListWindowTest, RunReturnsTheElementChosenWithEnterAndRestoresTheScreen) {
  addNumbered(25);
  fillPattern();
  adapter().setTextPosition(3, 4);
  std::vector<uint16_t> before = displayedCells();
  CursorState cursor = cursorState();
  ListWindow w(&desktop, LEFT, TOP, WIDTH, 10, &list);
  for (uint16_t key : {0x5000, 0x5000, 0x1C0D}) adapter().pushKey(key);
  ListItem* chosen = w.run();
  EXPECT_EQ(chosen, ItemList::at(ItemList::next(ItemList::next(list.first()))));
  EXPECT_EQ(displayedCells(), before);
  EXPECT_EQ(cursorState(), cursor);
  EXPECT_EQ(adapter().emptyKeyReads(), 0u);
}

TEST_F(ListWindowTest, RunShowsTheFirstPageWhileItWaits) {
  addNumbered(25);
  ListWindow w(&desktop, LEFT, TOP, WIDTH, 10, &list);
  w.index = 7;
  bool checked = false;
  adapter().setKeyReadHook([&] {
    if (checked) return;
    checked = true;
    expectWindow(w, 0, 0);
  });
  adapter().pushKey(0xE00D);  // pad Enter accepts too
  EXPECT_EQ(w.run(), ItemList::at(list.first()));
  EXPECT_TRUE(checked);
}

TEST_F(ListWindowTest, RunReturnsNullForEscAndForEnterOnAnEmptyList) {
  addNumbered(5);
  ListWindow w(&desktop, LEFT, TOP, WIDTH, 10, &list);
  for (uint16_t key : {0x5000, 0x011B}) adapter().pushKey(key);
  EXPECT_EQ(w.run(), nullptr);
  EXPECT_FALSE(w.options & FramedWindow::SHOWN);

  ItemList empty;
  ListWindow none(&desktop, LEFT, TOP, WIDTH, 10, &empty);
  adapter().pushKey(0x1C0D);
  EXPECT_EQ(none.run(), nullptr);
}

TEST_F(ListWindowTest, RunStartsAtTheFirstElementButKeepsThePrefix) {
  addNamed({"Apple", "able", "About"});
  ListWindow w(&desktop, LEFT, TOP, WIDTH, 10, &list);
  for (uint16_t key : {0x1E61, 0x3062, 0x1C0D}) adapter().pushKey(key);
  EXPECT_EQ(w.run(), ItemList::at(ItemList::next(list.first())));
  adapter().pushKey(0x1C0D);
  EXPECT_EQ(w.run(), ItemList::at(list.first()));
  EXPECT_EQ(std::string(w.prefix), "ab");
}

}  // namespace
