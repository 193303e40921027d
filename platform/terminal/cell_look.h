// What a cell's attribute byte looks like on a terminal: the PC's 16
// foreground and 8 or 16 background colours, blinking, and the monochrome
// adapter's underline, bright, reverse and hidden cells.
#pragma once

#include <cstdint>

namespace platform::terminal {

// What the terminal offers.
enum class Palette : uint8_t {
  MONOCHROME,  // no colour: the emulated adapter is a monochrome one (mode 7)
  COLOURS_8,   // bright foregrounds as bold, no bright backgrounds
  COLOURS_16,
};

// A terminal's look for one attribute. Colours are the terminal's numbers
// (0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan, 7 white,
// 8 to 15 their bright forms); -1 on a monochrome terminal.
struct CellLook {
  int16_t foreground = -1;
  int16_t background = -1;
  bool bold = false;
  bool blink = false;
  bool underline = false;
  bool reverse = false;
  bool hidden = false;
  bool operator==(const CellLook&) const = default;
};

// brightBackground: attribute bit 7 selects a bright background rather
// than blinking (the adapter's state, which the desktop sets).
CellLook lookOf(uint8_t attribute, Palette palette, bool brightBackground);

// The terminal's number for a PC colour (0 to 15: black, blue, green, cyan,
// red, magenta, brown, light grey, then their bright forms).
int16_t terminalColour(uint8_t pcColour);

}  // namespace platform::terminal
