#include <gtest/gtest.h>

#include <cstdio>

#include "platform/interrupt.h"
#include "textui/screen.h"
#include "test_support/screen_fixture.h"

using platform::AdapterKind;
using platform::BiosRegisters;

namespace {

platform::VideoAdapter& adapter() { return platform::video(); }

// Each test gets a fresh adapter and restores the write path it changes.
class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { adapter().configure(3, AdapterKind::VGA, 80, 25); }
  void TearDown() override { directVideo = 1; }
};

struct ModeCase {
  uint8_t mode;
  AdapterKind adapter;
  uint16_t segment;
  uint8_t colour;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << "mode " << int{c.mode} << " on ";
  PrintTo(c.adapter, os);
}

class ScreenModeTest : public ScreenTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ScreenModeTest, VideoSegmentAndColourFollowTheMode) {
  const ModeCase& c = GetParam();
  adapter().configure(c.mode, c.adapter, 80, 25);
  Screen s(ClearToEol::MAY_MOVE_CURSOR);
  EXPECT_EQ(s.video.segment, c.segment);
  EXPECT_EQ(s.video.offset, 0);
  EXPECT_EQ(s.colour, c.colour);
  s.colours[5] = 0x1E;
  s.putChars(2, 1, 'Q', 1, 5);
  uint16_t other = c.segment == platform::MONO_SEGMENT ? platform::COLOUR_SEGMENT : platform::MONO_SEGMENT;
  EXPECT_EQ(adapter().readCell(c.segment, 82), 0x1E51);
  EXPECT_EQ(adapter().readCell(other, 82), 0x0720);
}

INSTANTIATE_TEST_SUITE_P(Modes, ScreenModeTest,
                         ::testing::Values(ModeCase{7, AdapterKind::MDA, platform::MONO_SEGMENT, 0},
                                           ModeCase{7, AdapterKind::VGA, platform::MONO_SEGMENT, 0},
                                           ModeCase{2, AdapterKind::CGA, platform::COLOUR_SEGMENT, 0},
                                           ModeCase{3, AdapterKind::VGA, platform::COLOUR_SEGMENT, 1},
                                           ModeCase{1, AdapterKind::EGA, platform::COLOUR_SEGMENT, 1}));

TEST_F(ScreenTest, ConstructionTakesTheSizeAndShowsTheCursorFound) {
  adapter().configure(3, AdapterKind::VGA, 132, 43);
  adapter().setCursorShape(0x0E0F);
  adapter().setTextPosition(10, 5);
  fillPattern();
  std::vector<uint16_t> before = displayedCells();
  Screen s(ClearToEol::MAY_MOVE_CURSOR);
  EXPECT_EQ(s.columns, 132);
  EXPECT_EQ(s.rows, 43);
  EXPECT_EQ(s.cursorShape, 0x0E0F);
  EXPECT_EQ(s.cursorVisible, 1);
  EXPECT_EQ(adapter().cursorShape(), 0x0E0F);
  for (uint8_t c : s.colours) EXPECT_EQ(c, 0);
  // No mode change, no font, no screen contents touched, cursor left alone.
  EXPECT_EQ(displayedCells(), before);
  EXPECT_TRUE(adapter().biosCalls().empty());
  EXPECT_EQ(adapter().cursorColumn(), 9);
  EXPECT_EQ(adapter().cursorRow(), 4);
}

TEST_F(ScreenTest, InterruptIgnoredForTheScreensLifetime) {
  platform::setInterruptIgnored(false);
  {
    Screen s(ClearToEol::MAY_MOVE_CURSOR);
    EXPECT_TRUE(platform::interruptIgnored());
    adapter().setCursorShape(0x0102);
  }
  EXPECT_FALSE(platform::interruptIgnored());
  EXPECT_EQ(adapter().cursorShape(), 0x0102);  // the destructor leaves the cursor
  platform::setInterruptIgnored(true);  // the global screen still lives
}

TEST_F(ScreenTest, ShowCursorReturnsThePreviousStateAndRestoresTheShapeFound) {
  adapter().setCursorShape(0x0B0C);
  Screen s(ClearToEol::MAY_MOVE_CURSOR);
  EXPECT_EQ(s.showCursor(0), 1);
  EXPECT_EQ(adapter().cursorShape(), HIDDEN_CURSOR_SHAPE);
  EXPECT_EQ(s.showCursor(0), 0);
  EXPECT_EQ(s.showCursor(1), 0);
  EXPECT_EQ(adapter().cursorShape(), 0x0B0C);
  EXPECT_EQ(s.cursorVisible, 1);
}

struct BrightCase {
  uint8_t mode;
  AdapterKind adapter;
  bool usesBios;
  bool usesPort;
};

void PrintTo(const BrightCase& c, std::ostream* os) {
  *os << "mode " << int{c.mode} << " on ";
  PrintTo(c.adapter, os);
}

class ScreenBrightBackgroundTest : public ScreenTest, public ::testing::WithParamInterface<BrightCase> {};

TEST_P(ScreenBrightBackgroundTest, OnlyInMode3AndOnlyOnAdaptersThatCan) {
  const BrightCase& c = GetParam();
  adapter().configure(c.mode, c.adapter, 80, 25);
  Screen s(ClearToEol::MAY_MOVE_CURSOR);
  s.setBrightBackground(1);
  s.setBrightBackground(0);
  const std::vector<BiosRegisters>& calls = adapter().biosCalls();
  if (c.usesBios) {
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ax, 0x1003);
    EXPECT_EQ(calls[0].bx & 0xFF, 0);
    EXPECT_EQ(calls[1].ax, 0x1003);
    EXPECT_EQ(calls[1].bx & 0xFF, 1);
  } else {
    EXPECT_TRUE(calls.empty());
  }
  if (c.usesPort) {
    EXPECT_EQ(adapter().cgaModeControl(), 0x29);
    s.setBrightBackground(1);
    EXPECT_EQ(adapter().cgaModeControl(), 0x09);
  } else {
    EXPECT_EQ(adapter().cgaModeControl(), -1);
  }
  s.setBrightBackground(1);
  EXPECT_EQ(adapter().brightBackground(), c.usesBios || c.usesPort);
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, ScreenBrightBackgroundTest,
    ::testing::Values(BrightCase{3, AdapterKind::EGA, true, false}, BrightCase{3, AdapterKind::VGA, true, false},
                      BrightCase{3, AdapterKind::SUPER_VGA, true, false},
                      BrightCase{3, AdapterKind::CGA, false, true}, BrightCase{3, AdapterKind::MDA, false, false},
                      BrightCase{3, AdapterKind::HERCULES, false, false},
                      BrightCase{3, AdapterKind::MCGA, false, false}, BrightCase{7, AdapterKind::VGA, false, false},
                      BrightCase{2, AdapterKind::CGA, false, false}, BrightCase{1, AdapterKind::EGA, false, false}));

TEST_F(ScreenTest, DirectPutCharsStopsAtTheRightEdge) {
  Screen s(ClearToEol::MAY_MOVE_CURSOR);
  s.colours[3] = 0x4F;
  s.putChars(77, 2, 'x', 10, 3);
  for (int x = 77; x < 80; ++x) EXPECT_EQ(cellAt(x, 2), 0x4F78) << x;
  EXPECT_EQ(cellAt(0, 3), 0x0720);
  EXPECT_EQ(adapter().cursorColumn(), 0);
  EXPECT_TRUE(adapter().biosCalls().empty());
}

TEST_F(ScreenTest, DirectPutCharsWithNoCountWritesNothing) {
  Screen s(ClearToEol::MAY_MOVE_CURSOR);
  std::vector<uint16_t> before = displayedCells();
  s.putChars(10, 2, 'x', 0, 3);
  s.putChars(10, 2, 'x', -4, 3);
  EXPECT_EQ(displayedCells(), before);
}

TEST_F(ScreenTest, BiosPutCharsRunsOnAndLeavesTheCursorThere) {
  directVideo = 0;
  Screen s(ClearToEol::MAY_MOVE_CURSOR);
  s.colours[3] = 0x4F;
  s.putChars(77, 2, 'x', 10, 3);
  for (int x = 77; x < 80; ++x) EXPECT_EQ(cellAt(x, 2), 0x4F78) << x;
  for (int x = 0; x < 7; ++x) EXPECT_EQ(cellAt(x, 3), 0x4F78) << x;
  EXPECT_EQ(cellAt(7, 3), 0x0720);
  EXPECT_EQ(adapter().cursorColumn(), 77);
  EXPECT_EQ(adapter().cursorRow(), 2);
  const std::vector<BiosRegisters>& calls = adapter().biosCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ax, 0x0200);
  EXPECT_EQ(calls[0].bx, 0);
  EXPECT_EQ(calls[0].dx, 0x024D);
  EXPECT_EQ(calls[1].ax, 0x0978);
  EXPECT_EQ(calls[1].bx, 0x004F);
  EXPECT_EQ(calls[1].cx, 10);
}

class ScreenPutStringTest : public ScreenTest, public ::testing::WithParamInterface<int16_t> {};

TEST_P(ScreenPutStringTest, BothPathsStopAtTheRightEdge) {
  directVideo = GetParam();
  Screen s(ClearToEol::MAY_MOVE_CURSOR);
  s.colours[2] = 0x1E;
  s.putString(75, 4, "abcdefgh", 2);
  EXPECT_EQ(textAt(75, 4, 5), "abcde");
  for (int x = 75; x < 80; ++x) EXPECT_EQ(cellAt(x, 4) >> 8, 0x1E);
  EXPECT_EQ(cellAt(0, 5), 0x0720);
  s.putString(3, 6, "", 2);
  EXPECT_EQ(cellAt(3, 6), 0x0720);
}

INSTANTIATE_TEST_SUITE_P(Paths, ScreenPutStringTest, ::testing::Values(1, 0));

TEST_F(ScreenTest, BiosPutStringWritesOneCharacterAtATime) {
  directVideo = 0;
  Screen s(ClearToEol::MAY_MOVE_CURSOR);
  s.putString(78, 0, "xyz", 0);
  const std::vector<BiosRegisters>& calls = adapter().biosCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].dx, 0x004E);
  EXPECT_EQ(calls[1].ax, 0x0978);
  EXPECT_EQ(calls[1].cx, 1);
  EXPECT_EQ(calls[2].dx, 0x004F);
  EXPECT_EQ(calls[3].ax, 0x0979);
  EXPECT_EQ(adapter().cursorColumn(), 79);
}

TEST_F(ScreenTest, RectanglesCopyWholeCellsRowByRow) {
  Screen s(ClearToEol::MAY_MOVE_CURSOR);
  fillPattern();
  uint16_t saved[3 * 2];
  s.getRect(10, 5, 12, 6, saved);
  EXPECT_EQ(saved[0], cellAt(10, 5));
  EXPECT_EQ(saved[2], cellAt(12, 5));
  EXPECT_EQ(saved[3], cellAt(10, 6));
  EXPECT_EQ(saved[5], cellAt(12, 6));
  const uint16_t cells[6] = {0x1101, 0x1102, 0x1103, 0x1104, 0x1105, 0x1106};
  uint16_t left = cellAt(9, 5);
  uint16_t right = cellAt(13, 6);
  s.putRect(10, 5, 12, 6, cells);
  EXPECT_EQ(cellAt(10, 5), 0x1101);
  EXPECT_EQ(cellAt(12, 5), 0x1103);
  EXPECT_EQ(cellAt(10, 6), 0x1104);
  EXPECT_EQ(cellAt(12, 6), 0x1106);
  EXPECT_EQ(cellAt(9, 5), left);
  EXPECT_EQ(cellAt(13, 6), right);
}

TEST_F(ScreenTest, CursorPositionsCountFromZeroOverTheOneBasedPlatform) {
  Screen s(ClearToEol::MAY_MOVE_CURSOR);
  s.setCursor(0, 0);
  int column = 0, row = 0;
  adapter().textPosition(column, row);
  EXPECT_EQ(column, 1);
  EXPECT_EQ(row, 1);
  s.setCursor(79, 24);
  EXPECT_EQ(adapter().cursorColumn(), 79);
  EXPECT_EQ(adapter().cursorRow(), 24);
  adapter().setTextPosition(12, 7);
  int16_t x = -1, y = -1;
  s.getCursor(x, y);
  EXPECT_EQ(x, 11);
  EXPECT_EQ(y, 6);
}

TEST_F(ScreenTest, ColourTableEntriesAndTheLimitAt40) {
  Screen s(ClearToEol::MAY_MOVE_CURSOR);
  s.setColour(39, 0xE, 0x1);
  EXPECT_EQ(s.colours[39], 0x1E);
  uint8_t fg = 0, bg = 0;
  s.getColour(39, fg, bg);
  EXPECT_EQ(fg, 0xE);
  EXPECT_EQ(bg, 0x1);
  uint8_t before[Screen::COLOUR_COUNT];
  std::copy(std::begin(s.colours), std::end(s.colours), before);
  s.setColour(40, 0xF, 0xF);
  s.setColour(255, 0xF, 0xF);
  EXPECT_TRUE(std::equal(std::begin(s.colours), std::end(s.colours), before));
  fg = 0x55;
  bg = 0x66;
  s.getColour(40, fg, bg);
  EXPECT_EQ(fg, 0x55);
  EXPECT_EQ(bg, 0x66);
}

TEST_F(ScreenTest, BeepGoesToDirectConsoleOutput) {
  Screen s(ClearToEol::MAY_MOVE_CURSOR);
  s.beep();
  EXPECT_EQ(adapter().consoleOutput(), std::string("\x07"));
}

struct KeyCase {
  uint16_t bios;
  int code;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  char bios[8];
  std::snprintf(bios, sizeof bios, "%04X", static_cast<unsigned>(c.bios));
  *os << "BIOS " << bios;
}

class ScreenGetKeyTest : public ScreenTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ScreenGetKeyTest, TranslatesTheBiosValue) {
  adapter().pushKey(GetParam().bios);
  EXPECT_EQ(getKey(), GetParam().code);
  EXPECT_EQ(adapter().emptyKeyReads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Keys, ScreenGetKeyTest,
                         ::testing::Values(KeyCase{0x48E0, KEY_UP},        // Up, grey cursor block
                                           KeyCase{0x4800, KEY_UP},        // Up, numeric pad
                                           KeyCase{0x3B00, 256 + 0x3B},    // F1
                                           KeyCase{0x372A, KEY_PAD_STAR},  //
                                           KeyCase{0x092A, '*'},           // star above the 8
                                           KeyCase{0xE00D, KEY_ENTER},     // pad Enter
                                           KeyCase{0x1C0D, KEY_ENTER},     // main Enter
                                           KeyCase{0xE02F, KEY_PAD_SLASH},  //
                                           KeyCase{0x352F, '/'},            //
                                           KeyCase{0x4A2D, KEY_GREY_MINUS}, //
                                           KeyCase{0x0C2D, '-'},            //
                                           KeyCase{0x4E2B, KEY_GREY_PLUS},  //
                                           KeyCase{0x0D2B, '+'},            //
                                           KeyCase{0x1E41, 'A'},            //
                                           KeyCase{0x011B, KEY_ESC},        //
                                           KeyCase{0x0E08, KEY_BACKSPACE},  //
                                           KeyCase{0x3082, 0x82}));         // an Alt-keypad character

}  // namespace
