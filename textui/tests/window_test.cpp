#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "textui/message_window.h"
#include "test_support/screen_fixture.h"
#include "textui/window.h"

using platform::AdapterKind;

namespace {

platform::VideoAdapter& adapter() { return platform::video(); }

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { rebuildGlobals(); }
  void TearDown() override { directVideo = 1; }
};

TEST_F(WindowTest, DesktopCoversTheScreenAndLoadsTheColourTable) {
  EXPECT_EQ(desktop.left, 0);
  EXPECT_EQ(desktop.top, 0);
  EXPECT_EQ(desktop.right, 79);
  EXPECT_EQ(desktop.bottom, 24);
  EXPECT_EQ(desktop.colour, 0);
  EXPECT_EQ(desktop.curX, 0);
  for (int i = 0; i < PALETTE_SIZE; ++i) EXPECT_EQ(screen.colours[i], colourPalette[i]) << i;
  for (int i = PALETTE_SIZE; i < Screen::COLOUR_COUNT; ++i) EXPECT_EQ(screen.colours[i], 0) << i;
  EXPECT_TRUE(adapter().brightBackground());
}

TEST_F(WindowTest, MonochromeDisplaysGetTheMonoPalette) {
  for (uint8_t mode : {7, 2}) {
    rebuildGlobals(mode, mode == 7 ? AdapterKind::MDA : AdapterKind::CGA, 80, 25);
    for (int i = 0; i < PALETTE_SIZE; ++i) EXPECT_EQ(screen.colours[i], monoPalette[i]) << int(mode) << ' ' << i;
  }
}

TEST_F(WindowTest, DesktopDrawsNothingAndItsDestructionBringsBlinkBack) {
  fillPattern();
  std::vector<uint16_t> before = displayedCells();
  {
    Desktop second;
    EXPECT_EQ(second.right, 79);
  }
  EXPECT_FALSE(adapter().brightBackground());
  EXPECT_EQ(displayedCells(), before);
  // Other windows leave the blink state alone.
  screen.setBrightBackground(1);
  { FramedWindow w(&desktop, 1, 1, 5, 5, singleFrame); }
  EXPECT_TRUE(adapter().brightBackground());
}

struct GeometryCase {
  int16_t x, y, width, height;
  bool framed;
  int16_t left, top, right, bottom;
};

void PrintTo(const GeometryCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " at " << c.x << "," << c.y << (c.framed ? " framed" : "");
}

class WindowGeometryTest : public WindowTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(WindowGeometryTest, PlacedCentredAndKeptInsideTheParent) {
  const GeometryCase& c = GetParam();
  FramedWindow w(&desktop, c.x, c.y, c.width, c.height, c.framed ? singleFrame : nullptr);
  EXPECT_EQ(w.left, c.left);
  EXPECT_EQ(w.top, c.top);
  EXPECT_EQ(w.right, c.right);
  EXPECT_EQ(w.bottom, c.bottom);
  EXPECT_EQ(w.colour, 2);
  EXPECT_EQ(w.frameColour, 0);
  EXPECT_EQ(w.titleColour, 1);
  EXPECT_EQ(w.options, FramedWindow::SAVE_UNDER);
  EXPECT_EQ(w.saveBuffer, nullptr);
  EXPECT_EQ(w.title, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowGeometryTest,
                         ::testing::Values(GeometryCase{-1, -1, 70, 3, true, 5, 11, 74, 13},
                                           GeometryCase{-1, 1, 71, 3, true, 4, 1, 74, 3},
                                           GeometryCase{-1, -1, 90, 30, true, 1, 1, 78, 23},
                                           GeometryCase{75, 1, 10, 3, true, 69, 1, 78, 3},
                                           GeometryCase{75, 20, 10, 10, false, 70, 15, 79, 24},
                                           GeometryCase{0, 0, 80, 25, false, 0, 0, 79, 24},
                                           // A frame over the top or left edge is cut, not moved.
                                           GeometryCase{0, 0, 5, 5, true, 1, 1, 4, 4}));

TEST_F(WindowTest, ChildPositionsAreRelativeToTheParentsInnerRectangle) {
  FramedWindow outer(&desktop, 10, 5, 40, 12, singleFrame);
  FramedWindow centred(&outer, -1, -1, 21, 5, singleFrame);
  EXPECT_EQ(centred.left, 10 + 9);  // (40 - 21) / 2
  EXPECT_EQ(centred.top, 5 + 3);
  FramedWindow pushed(&outer, 35, 10, 10, 4, singleFrame);
  EXPECT_EQ(pushed.right + 1, outer.right);
  EXPECT_EQ(pushed.bottom + 1, outer.bottom);
  EXPECT_EQ(pushed.width(), 10);
  EXPECT_EQ(pushed.height(), 4);
  int16_t x = 0, y = 0;
  centred.mapFrom(outer, 2, 3, x, y);
  EXPECT_EQ(x, 2 + 10 - 19);
  EXPECT_EQ(y, 3 + 5 - 8);
}

TEST_F(WindowTest, ShowDrawsFrameAndTitleAndClearsTheInside) {
  fillPattern();
  adapter().setCursorShape(HIDDEN_CURSOR_SHAPE);
  screen.cursorVisible = 0;
  FramedWindow w(&desktop, -1, -1, 70, 3, doubleFrame);
  screen.colours[0] = 0x13;
  screen.colours[1] = 0x1E;
  screen.colours[2] = 0x70;
  w.setTitle(" Title ");
  w.show();
  EXPECT_EQ(cellAt(4, 10), 0x13C9);
  EXPECT_EQ(cellAt(75, 10), 0x13BB);
  EXPECT_EQ(cellAt(4, 14), 0x13C8);
  EXPECT_EQ(cellAt(75, 14), 0x13BC);
  for (int y = 11; y <= 13; ++y) {
    EXPECT_EQ(cellAt(4, y), 0x13BA);
    EXPECT_EQ(cellAt(75, y), 0x13BA);
    for (int x = 5; x <= 74; ++x) ASSERT_EQ(cellAt(x, y), 0x7020) << x << ',' << y;
  }
  EXPECT_EQ(textAt(5, 10, 7), " Title ");
  for (int x = 5; x < 12; ++x) EXPECT_EQ(cellAt(x, 10) >> 8, 0x1E);
  for (int x = 12; x <= 74; ++x) EXPECT_EQ(cellAt(x, 10), 0x13CD) << x;
  for (int x = 5; x <= 74; ++x) EXPECT_EQ(cellAt(x, 14), 0x13CD) << x;
  EXPECT_EQ(cursorState(), (CursorState{5, 11, screen.cursorShape}));
  EXPECT_EQ(w.savedCursorVisible, 0);
  EXPECT_EQ(w.curX, 0);
  EXPECT_TRUE(w.options & FramedWindow::SHOWN);
}

TEST_F(WindowTest, TitlesAreCutToTheWidthAndNullRemovesThem) {
  FramedWindow w(&desktop, -1, -1, 70, 3, singleFrame);
  std::string longTitle(100, 'T');
  w.setTitle(longTitle.c_str());
  EXPECT_EQ(std::strlen(w.title.get()), 70u);
  w.show();
  EXPECT_EQ(textAt(5, 10, 70), std::string(70, 'T'));
  EXPECT_EQ(cellAt(75, 10) & 0xFF, 0xBF);
  w.hide();
  w.setTitle(nullptr);
  EXPECT_EQ(w.title, nullptr);
  w.show();
  EXPECT_EQ(textAt(5, 10, 70), std::string(70, '\xC4'));
}

TEST_F(WindowTest, WithoutFrameNoTitleAndNoBorderSaved) {
  fillPattern();
  std::vector<uint16_t> before = displayedCells();
  FramedWindow w(&desktop, 10, 10, 5, 2, nullptr);
  w.setTitle("x");
  w.show();
  EXPECT_EQ(cellAt(10, 9), before[9 * 80 + 10]);
  EXPECT_EQ(cellAt(9, 10), before[10 * 80 + 9]);
  EXPECT_EQ(cellAt(10, 10), 0x0720);
  w.hide();
  EXPECT_EQ(displayedCells(), before);
}

TEST_F(WindowTest, ShowTwiceSavesOnceHideTwiceRestoresOnce) {
  fillPattern();
  adapter().setTextPosition(8, 3);
  std::vector<uint16_t> before = displayedCells();
  CursorState cursor = cursorState();
  FramedWindow w(&desktop, 20, 5, 30, 8, singleFrame);
  w.show();
  w.gotoXY(3, 3, 1);
  w.putString("drawn");
  w.show();  // must not save the window's own picture
  EXPECT_EQ(textAt(23, 8, 5), "drawn");
  w.hide();
  EXPECT_EQ(displayedCells(), before);
  EXPECT_EQ(cursorState(), cursor);
  EXPECT_EQ(w.saveBuffer, nullptr);
  screen.putString(25, 8, "later", 0);
  adapter().setTextPosition(1, 1);
  std::vector<uint16_t> afterHide = displayedCells();
  w.hide();
  EXPECT_EQ(displayedCells(), afterHide);
  EXPECT_EQ(cursorState().column, 0);
}

TEST_F(WindowTest, HideGivesBackTheCursorStateShowFound) {
  screen.showCursor(0);
  FramedWindow w(&desktop, 20, 5, 30, 8, singleFrame);
  w.show();
  EXPECT_EQ(adapter().cursorShape(), screen.cursorShape);
  w.hide();
  EXPECT_EQ(adapter().cursorShape(), HIDDEN_CURSOR_SHAPE);
  EXPECT_EQ(screen.cursorVisible, 0);
}

TEST_F(WindowTest, WithoutSaveUnderHideLeavesThePicture) {
  fillPattern();
  FramedWindow w(&desktop, 20, 5, 30, 8, singleFrame);
  w.setOptions(FramedWindow::SAVE_UNDER, 0);
  EXPECT_EQ(w.options, 0);
  w.show();
  EXPECT_EQ(w.saveBuffer, nullptr);
  std::vector<uint16_t> shown = displayedCells();
  w.hide();
  EXPECT_EQ(displayedCells(), shown);
  EXPECT_EQ(cursorState().column, 20);
  EXPECT_FALSE(w.options & FramedWindow::SHOWN);
}

TEST_F(WindowTest, SaveUnderSwitchedOnWhileShownDoesNotRestoreFromNothing) {
  FramedWindow w(&desktop, 20, 5, 30, 8, singleFrame);
  w.setOptions(FramedWindow::SAVE_UNDER, 0);
  w.show();
  std::vector<uint16_t> shown = displayedCells();
  w.setOptions(FramedWindow::SAVE_UNDER, 1);
  w.hide();
  EXPECT_EQ(displayedCells(), shown);
  EXPECT_FALSE(w.options & FramedWindow::SHOWN);
}

TEST_F(WindowTest, DestroyingAShownWindowGivesTheBackgroundBack) {
  fillPattern();
  std::vector<uint16_t> before = displayedCells();
  {
    FramedWindow w(&desktop, 20, 5, 30, 8, singleFrame);
    w.show();
  }
  EXPECT_EQ(displayedCells(), before);
}

struct ScrollCase {
  int16_t first, last, position;
  const char* text;
};

void PrintTo(const ScrollCase& c, std::ostream* os) { *os << c.position << " in " << c.first << ".." << c.last; }

class WindowScrollPosTest : public WindowTest, public ::testing::WithParamInterface<ScrollCase> {};

TEST_P(WindowScrollPosTest, PercentageEndsAtTheLastInnerColumnOfTheBottomLine) {
  const ScrollCase& c = GetParam();
  FramedWindow w(&desktop, 10, 5, 30, 10, singleFrame);
  screen.colours[7] = 0x3B;
  w.titleColour = 7;
  w.show();
  w.indicators[0].first = c.first;
  w.indicators[0].last = c.last;
  w.setScrollPos(0, c.position);
  EXPECT_EQ(w.indicators[0].current, c.position);
  EXPECT_EQ(textAt(36, 15, 4), c.text);
  for (int x = 36; x < 40; ++x) EXPECT_EQ(cellAt(x, 15) >> 8, 0x3B);
  EXPECT_EQ(cellAt(35, 15), 0x07C4);
  EXPECT_EQ(cellAt(40, 15), 0x07D9);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowScrollPosTest,
                         ::testing::Values(ScrollCase{0, 99, 49, " 50%"}, ScrollCase{0, -1, 0, "    "},
                                           ScrollCase{0, -1, -1, "    "}, ScrollCase{0, 0, 0, "100%"},
                                           ScrollCase{0, 2, 0, " 33%"}, ScrollCase{10, 19, 10, " 10%"},
                                           ScrollCase{0, 299, 0, "  0%"}));

TEST_F(WindowTest, BothIndicatorsWriteToTheSamePlace) {
  FramedWindow w(&desktop, 10, 5, 30, 10, singleFrame);
  w.indicators[0] = {0, 3, 0};
  w.indicators[1] = {0, 1, 0};
  w.setScrollPos(0, 0);
  w.setScrollPos(1, 0);
  EXPECT_EQ(textAt(36, 15, 4), " 50%");
}

TEST_F(WindowTest, PutCharRepeatedClipsAtTheWindowEdge) {
  FramedWindow w(&desktop, 10, 5, 30, 10, singleFrame);
  w.show();
  w.gotoXY(28, 2, 0);
  w.putCharRepeated('*', 5);
  EXPECT_EQ(w.curX, 30);
  EXPECT_EQ(textAt(38, 7, 2), "**");
  EXPECT_EQ(cellAt(38, 7) >> 8, screen.colours[2]);
  EXPECT_EQ(cellAt(40, 7) & 0xFF, 0xB3);
  w.putCharRepeated('*', 1);
  EXPECT_EQ(w.curX, 30);
  EXPECT_EQ(cellAt(40, 7) & 0xFF, 0xB3);
  w.gotoXY(0, 0, 0);
  w.putChar('c');
  EXPECT_EQ(w.curX, 1);
  EXPECT_EQ(textAt(10, 5, 1), "c");
}

TEST_F(WindowTest, PutStringRunsOverTheFrameToTheScreenEdge) {
  FramedWindow w(&desktop, 60, 5, 10, 3, singleFrame);
  w.show();
  w.gotoXY(2, 1, 0);
  w.putString("0123456789ABCDEFGHIJKLMNOP");
  EXPECT_EQ(w.curX, 10);
  EXPECT_EQ(textAt(62, 6, 18), "0123456789ABCDEFGH");
  EXPECT_EQ(cellAt(0, 7), 0x0720);  // no wrap to the next row
  w.gotoXY(1, 0, 0);
  w.putString("ab");
  EXPECT_EQ(w.curX, 3);
}

TEST_F(WindowTest, WritesDoNotMoveTheHardwareCursor) {
  FramedWindow w(&desktop, 10, 5, 30, 10, singleFrame);
  w.show();
  screen.setCursor(2, 2);
  w.gotoXY(4, 4, 0);
  w.putString("abc");
  w.putCharRepeated('x', 3);
  w.clearToEol();
  w.printf("%d", 5);
  EXPECT_EQ(cursorState().column, 2);
  EXPECT_EQ(cursorState().row, 2);
  w.gotoXY(4, 4, 1);
  EXPECT_EQ(cursorState().column, 14);
  EXPECT_EQ(cursorState().row, 9);
}

TEST_F(WindowTest, ClearFillsEveryRowAndHomesBothCursors) {
  fillPattern();
  FramedWindow w(&desktop, 10, 5, 30, 10, nullptr);
  w.colour = 9;
  screen.colours[9] = 0x5A;
  w.gotoXY(3, 3, 0);
  w.clear();
  for (int y = 5; y < 15; ++y)
    for (int x = 10; x < 40; ++x) ASSERT_EQ(cellAt(x, y), 0x5A20) << x << ',' << y;
  EXPECT_NE(cellAt(40, 5), 0x5A20);
  EXPECT_NE(cellAt(10, 15), 0x5A20);
  EXPECT_EQ(w.curX, 0);
  EXPECT_EQ(w.curY, 0);
  EXPECT_EQ(cursorState().column, 10);
  EXPECT_EQ(cursorState().row, 5);
}

struct ClearToEolCase {
  ClearToEol option;
  int16_t direct;
  int column, row;  // the hardware cursor afterwards
};

void PrintTo(const ClearToEolCase& c, std::ostream* os) {
  *os << (c.option == ClearToEol::KEEPS_CURSOR ? "keeps the cursor" : "may move the cursor")
      << (c.direct ? ", direct" : ", BIOS");
}

class WindowClearToEolTest : public WindowTest, public ::testing::WithParamInterface<ClearToEolCase> {};

TEST_P(WindowClearToEolTest, ClearsTheRestOfTheRowAndTreatsTheCursorPerProgram) {
  const ClearToEolCase& c = GetParam();
  rebuildGlobals(3, AdapterKind::VGA, 80, 25, c.option);
  directVideo = c.direct;
  fillPattern();
  FramedWindow w(&desktop, 10, 5, 30, 10, nullptr);
  uint16_t before = cellAt(9, 7);
  uint16_t after = cellAt(40, 7);
  screen.setCursor(1, 1);
  w.gotoXY(12, 2, 0);
  w.clearToEol();
  for (int x = 22; x < 40; ++x) EXPECT_EQ(cellAt(x, 7), 0x0720) << x;
  EXPECT_NE(cellAt(21, 7), 0x0720);
  EXPECT_EQ(cellAt(9, 7), before);
  EXPECT_EQ(cellAt(40, 7), after);
  EXPECT_EQ(w.curX, 12);
  EXPECT_EQ(cursorState().column, c.column);
  EXPECT_EQ(cursorState().row, c.row);
}

INSTANTIATE_TEST_SUITE_P(Programs, WindowClearToEolTest,
                         ::testing::Values(ClearToEolCase{ClearToEol::MAY_MOVE_CURSOR, 1, 1, 1},  // convert
                                           ClearToEolCase{ClearToEol::KEEPS_CURSOR, 1, 1, 1},     // rehist
                                           ClearToEolCase{ClearToEol::MAY_MOVE_CURSOR, 0, 22, 7},  // convert, BIOS
                                           ClearToEolCase{ClearToEol::KEEPS_CURSOR, 0, 1, 1}));    // rehist, BIOS

TEST_F(WindowTest, PrintfFormatsAndCutsAt127Characters) {
  rebuildGlobals(3, AdapterKind::VGA, 160, 25);
  FramedWindow w(&desktop, 0, 0, 160, 25, nullptr);
  w.show();
  w.printf("%s-%03d", "ab", 7);
  EXPECT_EQ(textAt(0, 0, 7), "ab-007 ");
  EXPECT_EQ(w.curX, 6);
  std::string longText(200, 'z');
  w.gotoXY(0, 1, 0);
  w.printf("%s", longText.c_str());
  EXPECT_EQ(textAt(0, 1, 128), std::string(127, 'z') + ' ');
  EXPECT_EQ(w.curX, 127);
}

TEST_F(WindowTest, BeepRingsOnce) {
  desktop.beep();
  EXPECT_EQ(adapter().consoleOutput(), std::string("\x07"));
}

}  // namespace
