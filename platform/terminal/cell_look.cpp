#include "platform/terminal/cell_look.h"

namespace platform::terminal {

namespace {

// The PC orders its colours by the bits blue, green, red; a terminal by
// red, green, blue.
constexpr int16_t PC_TO_TERMINAL[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr uint8_t INTENSITY = 0x08;
constexpr uint8_t BIT_7 = 0x80;

// The monochrome adapter knows no colours, only these cases.
CellLook monochrome(uint8_t attribute, bool brightBackground) {
  CellLook look;
  const uint8_t foreground = attribute & 0x07;
  const uint8_t background = (attribute >> 4) & 0x07;
  if (foreground == 0 && background == 7)
    look.reverse = true;
  else if (foreground == 0 && background == 0)
    look.hidden = true;
  else if (foreground == 1 && background == 0)
    look.underline = true;
  look.bold = (attribute & INTENSITY) != 0;
  look.blink = (attribute & BIT_7) != 0 && !brightBackground;
  return look;
}

}  // namespace

int16_t terminalColour(uint8_t pcColour) {
  return static_cast<int16_t>(PC_TO_TERMINAL[pcColour & 0x07] + (pcColour & INTENSITY));
}

CellLook lookOf(uint8_t attribute, Palette palette, bool brightBackground) {
  if (palette == Palette::MONOCHROME) return monochrome(attribute, brightBackground);
  CellLook look;
  uint8_t foreground = attribute & 0x0F;
  uint8_t background = attribute >> 4;
  if (!brightBackground) {
    look.blink = (background & INTENSITY) != 0;
    background &= 0x07;
  }
  if (palette == Palette::COLOURS_8) {
    look.bold = (foreground & INTENSITY) != 0;
    foreground &= 0x07;
    background &= 0x07;
  }
  look.foreground = terminalColour(foreground);
  look.background = terminalColour(background);
  return look;
}

}  // namespace platform::terminal
