// The screen: the only way the window library reaches the display, plus the
// key reader the modal windows share.
#pragma once

#include <cstdint>

#include "platform/video/video.h"

// Non-zero: cells go straight into video memory; 0: through the video BIOS.
extern int16_t directVideo;

constexpr int PALETTE_SIZE = 21;
// Attribute bytes for colour indices 0 to 20, for colour and monochrome displays.
extern const uint8_t colourPalette[PALETTE_SIZE];
extern const uint8_t monoPalette[PALETTE_SIZE];

constexpr uint16_t HIDDEN_CURSOR_SHAPE = 0x2000;

// The one thing in which the two tools' copies of the library differ:
// rehist's Window::clearToEol puts the hardware cursor back where it was,
// convert's leaves it where writing the spaces put it.
enum class ClearToEol : uint8_t { MAY_MOVE_CURSOR, KEEPS_CURSOR };

class Screen {
 public:
  static constexpr int COLOUR_COUNT = 40;

  uint8_t colours[COLOUR_COUNT] = {};
  platform::FarPointer video{};
  uint16_t cursorShape = 0;
  int16_t columns = 0;
  int16_t rows = 0;
  uint8_t colour = 0;
  uint8_t cursorVisible = 0;
  ClearToEol clearToEol;

  explicit Screen(ClearToEol clearToEol);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Positions are screen cells from 0; colourIndex selects an entry of colours.
  void putChars(int16_t x, int16_t y, uint8_t ch, int16_t count, uint8_t colourIndex);
  void putString(int16_t x, int16_t y, const char* s, uint8_t colourIndex);
  // Whole cells, row by row, rectangle inclusive and unclipped.
  void putRect(int16_t left, int16_t top, int16_t right, int16_t bottom, const uint16_t* cells);
  void getRect(int16_t left, int16_t top, int16_t right, int16_t bottom, uint16_t* cells) const;
  void setCursor(int16_t x, int16_t y);
  void getCursor(int16_t& x, int16_t& y) const;
  // Returns the previous state.
  uint8_t showCursor(uint8_t on);
  void setColour(uint8_t index, uint8_t foreground, uint8_t background);
  void getColour(uint8_t index, uint8_t& foreground, uint8_t& background) const;
  // Attribute bit 7 as bright background (1) or blink (0); text mode 3 only.
  void setBrightBackground(uint8_t on);
  void beep();

 private:
  uint32_t cellOf(int x, int y) const;
  uint16_t cellValue(uint8_t ch, uint8_t colourIndex) const;
};

extern Screen screen;

// Key codes of getKey.
constexpr int KEY_BACKSPACE = 8;
constexpr int KEY_ENTER = 13;
constexpr int KEY_ESC = 27;
constexpr int KEY_EXTENDED = 256;  // + scan code
constexpr int KEY_HOME = KEY_EXTENDED + 71;
constexpr int KEY_UP = KEY_EXTENDED + 72;
constexpr int KEY_PGUP = KEY_EXTENDED + 73;
constexpr int KEY_END = KEY_EXTENDED + 79;
constexpr int KEY_DOWN = KEY_EXTENDED + 80;
constexpr int KEY_PGDN = KEY_EXTENDED + 81;
constexpr int KEY_PAD_SLASH = 508;
constexpr int KEY_PAD_STAR = 509;
constexpr int KEY_GREY_MINUS = 510;
constexpr int KEY_GREY_PLUS = 511;

// Waits for a key: its character code, 256 + scan code for an extended key,
// or the pad keys' own codes.
int getKey();
