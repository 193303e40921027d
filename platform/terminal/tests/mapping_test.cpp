// The back end's tables: code page 437 to Unicode, attribute bytes to the
// terminal's colours, the terminal's keys to BIOS key values and on to the
// codes the window library reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "platform/terminal/cell_look.h"
#include "platform/terminal/cp437.h"
#include "platform/terminal/keys.h"
#include "platform/video/video.h"
#include "textui/screen.h"

// After the library's key codes, whose names ncurses takes for macros of
// its own: from here on KEY_UP and the like are ncurses' codes.
#include <curses.h>

namespace {

using namespace platform::terminal;

struct Glyph {
  uint8_t byte;
  char32_t unicode;
  const char* what;
};

const Glyph GLYPHS[] = {
    {0xDA, U'┌', "single frame, top left"}, {0xC4, U'─', "single frame, top and bottom"},
    {0xBF, U'┐', "single frame, top right"}, {0xB3, U'│', "single frame, sides"},
    {0xC0, U'└', "single frame, bottom left"}, {0xD9, U'┘', "single frame, bottom right"},
    {0xC9, U'╔', "double frame, top left"}, {0xCD, U'═', "double frame, top and bottom"},
    {0xBB, U'╗', "double frame, top right"}, {0xBA, U'║', "double frame, sides"},
    {0xC8, U'╚', "double frame, bottom left"}, {0xBC, U'╝', "double frame, bottom right"},
    {0xC3, U'├', "tee"}, {0xC5, U'┼', "cross"}, {0xCE, U'╬', "double cross"},
    {0xB0, U'░', "light shade"}, {0xB1, U'▒', "medium shade"}, {0xB2, U'▓', "dark shade"},
    {0xDB, U'█', "full block"}, {0xDC, U'▄', "lower half"}, {0xDF, U'▀', "upper half"},
    {0x18, U'↑', "arrow up"}, {0x19, U'↓', "arrow down"}, {0x1A, U'→', "arrow right"},
    {0x1B, U'←', "arrow left"}, {0x1E, U'▲', "triangle up"}, {0x1F, U'▼', "triangle down"},
    {0x10, U'►', "pointer right"}, {0x11, U'◄', "pointer left"},
    {0x01, U'☺', "face"}, {0x07, U'•', "bullet"}, {0x0D, U'♪', "note (carriage return's byte)"},
    {0x00, U' ', "byte 0 is blank"}, {0x20, U' ', "space"}, {0x41, U'A', "letter"}, {0x7E, U'~', "tilde"},
    {0x7F, U'⌂', "house"}, {0x81, U'ü', "u umlaut"}, {0x82, U'é', "e acute"}, {0x9C, U'£', "pound"},
    {0xE1, U'ß', "sharp s"}, {0xE3, U'π', "pi"}, {0xF8, U'°', "degree"}, {0xFE, U'■', "square"},
    {0xFF, U'\u00A0', "no-break space"},
};

TEST(Cp437, GlyphsOfFramesShadesArrowsAndLetters) {
  for (const Glyph& g : GLYPHS) EXPECT_EQ(unicodeOf(g.byte), g.unicode) << g.what;
}

TEST(Cp437, EveryByteButZeroHasItsOwnCharacterAndComesBack) {
  std::set<char32_t> seen;
  for (int b = 1; b < 256; ++b) {
    const char32_t c = unicodeOf(static_cast<uint8_t>(b));
    EXPECT_TRUE(seen.insert(c).second) << "byte " << b << " shares its character";
    EXPECT_EQ(cp437Of(c), b) << "byte " << b;
  }
}

TEST(Cp437, CharactersThePcLacksHaveNoByte) {
  EXPECT_EQ(cp437Of(U'€'), -1);
  EXPECT_EQ(cp437Of(U'œ'), -1);
  EXPECT_EQ(cp437Of(U'\u0007'), -1);  // a control character is not a glyph
  EXPECT_EQ(cp437Of(U'😀'), -1);
}

struct LookCase {
  uint8_t attribute;
  Palette palette;
  bool brightBackground;
  CellLook look;
  const char* what;
};

CellLook colours(int16_t fg, int16_t bg, bool bold = false, bool blink = false) {
  CellLook l;
  l.foreground = fg;
  l.background = bg;
  l.bold = bold;
  l.blink = blink;
  return l;
}

CellLook mono(bool bold, bool blink, bool underline, bool reverse, bool hidden) {
  CellLook l;
  l.bold = bold;
  l.blink = blink;
  l.underline = underline;
  l.reverse = reverse;
  l.hidden = hidden;
  return l;
}

constexpr Palette C16 = Palette::COLOURS_16;
constexpr Palette C8 = Palette::COLOURS_8;
constexpr Palette MONO = Palette::MONOCHROME;

// Terminal colours: 0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 magenta,
// 6 cyan, 7 white, +8 bright.
const LookCase LOOKS[] = {
    {0x07, C16, true, colours(7, 0), "light grey on black: the desktop"},
    {0x13, C16, true, colours(6, 4), "cyan on blue: the list frame"},
    {0x17, C16, true, colours(7, 4), "light grey on blue: the list title"},
    {0x02, C16, true, colours(2, 0), "green on black: list rows"},
    {0x20, C16, true, colours(0, 2), "black on green: the current row"},
    {0x4F, C16, true, colours(15, 1), "white on red: the message box"},
    {0x1B, C16, true, colours(14, 4), "light cyan on blue"},
    {0x74, C16, true, colours(1, 7), "red on light grey"},
    {0x06, C16, true, colours(3, 0), "brown is the terminal's dark yellow"},
    {0x08, C16, true, colours(8, 0), "dark grey is bright black"},
    {0x9E, C16, true, colours(11, 12), "bit 7 as a bright background: yellow on light blue"},
    {0x9E, C16, false, colours(11, 4, false, true), "bit 7 as blink: yellow on blue, blinking"},
    {0xF0, C16, true, colours(0, 15), "black on white"},
    {0x1E, C8, true, colours(3, 4, true), "eight colours: bright foreground as bold"},
    {0xCF, C8, true, colours(7, 1, true), "eight colours: bright background as its dark colour"},
    {0xCF, C8, false, colours(7, 1, true, true), "eight colours, blinking"},
    {0x07, MONO, false, mono(false, false, false, false, false), "monochrome normal"},
    {0x0F, MONO, false, mono(true, false, false, false, false), "monochrome bright"},
    {0x70, MONO, false, mono(false, false, false, true, false), "monochrome reverse: the current row"},
    {0x78, MONO, false, mono(true, false, false, true, false), "monochrome reverse, bright"},
    {0x01, MONO, false, mono(false, false, true, false, false), "monochrome underline"},
    {0x09, MONO, false, mono(true, false, true, false, false), "monochrome bright underline"},
    {0x00, MONO, false, mono(false, false, false, false, true), "monochrome hidden"},
    {0x88, MONO, false, mono(true, true, false, false, true), "monochrome hidden stays hidden"},
    {0x87, MONO, false, mono(false, true, false, false, false), "monochrome blinking"},
    {0x87, MONO, true, mono(false, false, false, false, false), "monochrome, bit 7 not blinking"},
    {0xF0, MONO, false, mono(false, true, false, true, false), "monochrome reverse, blinking"},
};

TEST(CellLook, AttributesAsTheTerminalShowsThem) {
  for (const LookCase& c : LOOKS) {
    const CellLook got = lookOf(c.attribute, c.palette, c.brightBackground);
    EXPECT_EQ(got, c.look) << c.what << ": fg " << got.foreground << " bg " << got.background << " bold "
                           << got.bold << " blink " << got.blink << " underline " << got.underline
                           << " reverse " << got.reverse << " hidden " << got.hidden;
  }
}

TEST(CellLook, EveryPcColourHasItsOwnTerminalColour) {
  std::set<int16_t> seen;
  for (uint8_t c = 0; c < 16; ++c) EXPECT_TRUE(seen.insert(terminalColour(c)).second) << int(c);
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), 15);
}

struct KeyCase {
  TerminalKey key;
  uint16_t bios;
  int code;  // what getKey makes of it; -1 when nothing reaches the keyboard
  const char* what;
};

TerminalKey code(int c) { return {true, static_cast<uint32_t>(c)}; }
TerminalKey chr(uint32_t c) { return {false, c}; }

const KeyCase KEYS[] = {
    {code(KEY_UP), 0x4800, KEY_EXTENDED + 72, "Up"},
    {code(KEY_DOWN), 0x5000, KEY_EXTENDED + 80, "Down"},
    {code(KEY_LEFT), 0x4B00, KEY_EXTENDED + 75, "Left"},
    {code(KEY_RIGHT), 0x4D00, KEY_EXTENDED + 77, "Right"},
    {code(KEY_HOME), 0x4700, KEY_EXTENDED + 71, "Home"},
    {code(KEY_END), 0x4F00, KEY_EXTENDED + 79, "End"},
    {code(KEY_PPAGE), 0x4900, KEY_EXTENDED + 73, "PgUp"},
    {code(KEY_NPAGE), 0x5100, KEY_EXTENDED + 81, "PgDn"},
    {code(KEY_IC), 0x5200, KEY_EXTENDED + 82, "Ins"},
    {code(KEY_DC), 0x5300, KEY_EXTENDED + 83, "Del"},
    {code(KEY_A1), 0x4700, KEY_EXTENDED + 71, "the pad's Home"},
    {code(KEY_C3), 0x5100, KEY_EXTENDED + 81, "the pad's PgDn"},
    {code(KEY_SR), 0x4800, KEY_EXTENDED + 72, "Shift-Up"},
    {code(KEY_F(1)), 0x3B00, KEY_EXTENDED + 59, "F1"},
    {code(KEY_F(2)), 0x3C00, KEY_EXTENDED + 60, "F2"},
    {code(KEY_F(10)), 0x4400, KEY_EXTENDED + 68, "F10"},
    {code(KEY_F(11)), 0x8500, KEY_EXTENDED + 133, "F11"},
    {code(KEY_F(12)), 0x8600, KEY_EXTENDED + 134, "F12"},
    {code(KEY_F(13)), 0x5400, KEY_EXTENDED + 84, "Shift-F1"},
    {code(KEY_F(22)), 0x5D00, KEY_EXTENDED + 93, "Shift-F10"},
    {code(KEY_F(25)), 0x5E00, KEY_EXTENDED + 94, "Ctrl-F1"},
    {code(KEY_F(49)), 0x6800, KEY_EXTENDED + 104, "Alt-F1"},
    {code(KEY_F(23)), 0x0000, -1, "Shift-F11: none on the PC"},
    {code(KEY_BACKSPACE), 0x0E08, 8, "Backspace as a key code"},
    {code(KEY_BTAB), 0x0F00, KEY_EXTENDED + 15, "Shift-Tab"},
    {code(KEY_ENTER), 0xE00D, 13, "the pad's Enter"},
    {code(KEY_MOUSE), 0x0000, -1, "a mouse report"},
    {chr(13), 0x1C0D, 13, "Enter"},
    {chr(27), 0x011B, 27, "Esc"},
    {chr(9), 0x0F09, 9, "Tab"},
    {chr(8), 0x0E08, 8, "Backspace as Ctrl-H"},
    {chr(127), 0x0E08, 8, "Backspace as DEL"},
    {chr(' '), 0x3920, ' ', "space"},
    {chr('a'), 0x1E61, 'a', "a"},
    {chr('A'), 0x1E41, 'A', "A"},
    {chr('q'), 0x1071, 'q', "q"},
    {chr('m'), 0x326D, 'm', "m"},
    {chr('z'), 0x2C7A, 'z', "z"},
    {chr('1'), 0x0231, '1', "1"},
    {chr('0'), 0x0B30, '0', "0"},
    {chr('!'), 0x0221, '!', "! shares the 1 key"},
    {chr('*'), 0x092A, '*', "* of the 8 key, not the pad's star"},
    {chr('+'), 0x0D2B, '+', "+ of the = key, not the grey plus"},
    {chr('-'), 0x0C2D, '-', "- of its own key, not the grey minus"},
    {chr('/'), 0x352F, '/', "/"},
    {chr('.'), 0x342E, '.', "."},
    {chr('~'), 0x297E, '~', "~"},
    {chr(14), 0x310E, 14, "Ctrl-N"},
    {chr(16), 0x1910, 16, "Ctrl-P"},
    {chr(22), 0x2F16, 22, "Ctrl-V"},
    {chr(25), 0x1519, 25, "Ctrl-Y"},
    {chr(3), 0x2E03, 3, "Ctrl-C is a key"},
    {chr(0), 0x0300, KEY_EXTENDED + 3, "Ctrl-2"},
    {chr(U'é'), 0x0082, 0x82, "e acute, as typed with Alt and the pad"},
    {chr(U'€'), 0x0000, -1, "a character code page 437 lacks"},
};

class KeyMap : public testing::Test {
 protected:
  void SetUp() override { platform::video().configure(3, platform::AdapterKind::VGA, 80, 25); }
};

int throughGetKey(uint16_t bios) {
  platform::video().pushKey(bios);
  return getKey();
}

TEST_F(KeyMap, KeysAsTheBiosHandsThemOutAndTheLibraryReadsThem) {
  for (const KeyCase& c : KEYS) {
    const uint16_t bios = biosKeyOf(c.key);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", bios);
    EXPECT_EQ(bios, c.bios) << c.what << ": " << hex;
    if (c.code >= 0) {
      EXPECT_EQ(throughGetKey(bios), c.code) << c.what;
    }
  }
}

TEST_F(KeyMap, AltWithLettersAndDigits) {
  const struct {
    uint32_t ch;
    uint16_t bios;
  } alts[] = {{'a', 0x1E00}, {'X', 0x2D00}, {'1', 0x7800}, {'9', 0x8000}, {'0', 0x8100},
              {'-', 0x8200}, {'=', 0x8300}, {'[', 0x0000}, {U'é', 0x0000}};
  for (const auto& a : alts) EXPECT_EQ(altBiosKeyOf(a.ch), a.bios) << static_cast<unsigned>(a.ch);
  EXPECT_EQ(throughGetKey(altBiosKeyOf('x')), KEY_EXTENDED + 0x2D);
}

TEST_F(KeyMap, PadSequencesGiveThePadsOwnKeys) {
  const struct {
    const char* sequence;
    uint16_t bios;
    int code;
  } pads[] = {{"\033OM", 0xE00D, 13},          {"\033Oj", 0x372A, KEY_PAD_STAR},
              {"\033Ok", 0x4E2B, KEY_GREY_PLUS}, {"\033Om", 0x4A2D, KEY_GREY_MINUS},
              {"\033Oo", 0xE02F, KEY_PAD_SLASH}, {"\033On", 0x532E, '.'},
              {"\033Op", 0x5230, '0'},           {"\033Ot", 0x4B34, '4'},
              {"\033Oy", 0x4939, '9'}};
  for (const auto& p : pads) {
    bool found = false;
    for (const KeySequence& s : extraSequences()) {
      if (std::string(s.sequence) != p.sequence) continue;
      found = true;
      EXPECT_EQ(biosKeyOf(code(s.keyCode)), p.bios) << p.sequence + 1;
      EXPECT_EQ(throughGetKey(biosKeyOf(code(s.keyCode))), p.code) << p.sequence + 1;
    }
    EXPECT_TRUE(found) << p.sequence + 1;
  }
}

}  // namespace
