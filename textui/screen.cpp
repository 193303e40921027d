#include "textui/screen.h"

#include "platform/interrupt.h"

int16_t directVideo = 1;

const uint8_t colourPalette[PALETTE_SIZE] = {0x07, 0x07, 0x07, 0x70, 0x70, 0x70, 0x20,
                                             0x74, 0x24, 0x13, 0x13, 0x17, 0x30, 0x1B,
                                             0x4F, 0x4F, 0x4F, 0x13, 0x17, 0x02, 0x20};
const uint8_t monoPalette[PALETTE_SIZE] = {0x07, 0x07, 0x07, 0x70, 0x70, 0x70, 0x07,
                                           0x0F, 0x0F, 0x07, 0x07, 0x07, 0x70, 0x07,
                                           0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x70};

namespace {

constexpr uint8_t BIOS_SET_CURSOR = 0x02;
constexpr uint8_t BIOS_WRITE_REPEATED = 0x09;
constexpr uint16_t BIOS_TOGGLE_BLINK = 0x1003;
constexpr uint8_t CGA_TEXT_NO_BLINK = 0x09;
constexpr uint8_t CGA_TEXT_BLINK = 0x29;
constexpr uint8_t BELL = 7;

void biosSetCursor(int x, int y) {
  platform::BiosRegisters r;
  r.ax = BIOS_SET_CURSOR << 8;
  r.bx = 0;
  r.dx = static_cast<uint16_t>((y & 0xFF) << 8 | (x & 0xFF));
  platform::video().videoBios(r);
}

void biosWriteRepeated(uint8_t ch, uint8_t attribute, uint16_t count) {
  platform::BiosRegisters r;
  r.ax = static_cast<uint16_t>(BIOS_WRITE_REPEATED << 8 | ch);
  r.bx = attribute;
  r.cx = count;
  platform::video().videoBios(r);
}

}  // namespace

Screen::Screen(ClearToEol clearToEol) : clearToEol(clearToEol) {
  platform::VideoConfig config = platform::video().config();
  video = platform::FarPointer{config.mode == 7 ? platform::MONO_SEGMENT : platform::COLOUR_SEGMENT, 0};
  columns = config.columns;
  rows = config.rows;
  colour = config.mode == 7 || config.mode == 2 ? 0 : 1;
  cursorShape = platform::video().cursorShape();
  showCursor(1);
  platform::setInterruptIgnored(true);
}

Screen::~Screen() { platform::setInterruptIgnored(false); }

uint32_t Screen::cellOf(int x, int y) const {
  return static_cast<uint32_t>(video.offset / 2 + y * columns + x);
}

uint16_t Screen::cellValue(uint8_t ch, uint8_t colourIndex) const {
  return static_cast<uint16_t>(colours[colourIndex] << 8 | ch);
}

void Screen::putChars(int16_t x, int16_t y, uint8_t ch, int16_t count, uint8_t colourIndex) {
  if (directVideo) {
    uint16_t value = cellValue(ch, colourIndex);
    for (int column = x; count > 0 && column < columns; --count, ++column)
      platform::video().writeCell(video.segment, cellOf(column, y), value);
  } else {
    biosSetCursor(x, y);
    biosWriteRepeated(ch, colours[colourIndex], static_cast<uint16_t>(count));
  }
}

void Screen::putString(int16_t x, int16_t y, const char* s, uint8_t colourIndex) {
  int column = x;
  if (directVideo) {
    for (; *s && column < columns; ++s, ++column)
      platform::video().writeCell(video.segment, cellOf(column, y),
                                  cellValue(static_cast<uint8_t>(*s), colourIndex));
  } else {
    for (; *s && column < columns; ++s, ++column) {
      biosSetCursor(column, y);
      biosWriteRepeated(static_cast<uint8_t>(*s), colours[colourIndex], 1);
    }
  }
}

void Screen::putRect(int16_t left, int16_t top, int16_t right, int16_t bottom, const uint16_t* cells) {
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x) platform::video().writeCell(video.segment, cellOf(x, y), *cells++);
}

void Screen::getRect(int16_t left, int16_t top, int16_t right, int16_t bottom, uint16_t* cells) const {
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x) *cells++ = platform::video().readCell(video.segment, cellOf(x, y));
}

void Screen::setCursor(int16_t x, int16_t y) { platform::video().setTextPosition(x + 1, y + 1); }

void Screen::getCursor(int16_t& x, int16_t& y) const {
  int column = 0;
  int row = 0;
  platform::video().textPosition(column, row);
  x = static_cast<int16_t>(column - 1);
  y = static_cast<int16_t>(row - 1);
}

uint8_t Screen::showCursor(uint8_t on) {
  uint8_t previous = cursorVisible;
  cursorVisible = on;
  platform::video().setCursorShape(on ? cursorShape : HIDDEN_CURSOR_SHAPE);
  return previous;
}

void Screen::setColour(uint8_t index, uint8_t foreground, uint8_t background) {
  if (index >= COLOUR_COUNT) return;
  colours[index] = static_cast<uint8_t>(foreground + 16 * background);
}

void Screen::getColour(uint8_t index, uint8_t& foreground, uint8_t& background) const {
  if (index >= COLOUR_COUNT) return;
  foreground = colours[index] & 0x0F;
  background = colours[index] >> 4;
}

void Screen::setBrightBackground(uint8_t on) {
  platform::VideoConfig config = platform::video().config();
  if (config.mode != 3) return;
  switch (config.adapter) {
    case platform::AdapterKind::EGA:
    case platform::AdapterKind::VGA:
    case platform::AdapterKind::SUPER_VGA: {
      platform::BiosRegisters r;
      r.ax = BIOS_TOGGLE_BLINK;
      r.bx = on ? 0 : 1;
      platform::video().videoBios(r);
      break;
    }
    case platform::AdapterKind::CGA:
      platform::video().outPort(platform::CGA_MODE_CONTROL_PORT, on ? CGA_TEXT_NO_BLINK : CGA_TEXT_BLINK);
      break;
    default:
      break;
  }
}

void Screen::beep() { platform::video().directConsoleOutput(BELL); }

int getKey() {
  struct Translation {
    uint16_t key;
    int code;
  };
  static constexpr Translation PAD_KEYS[] = {
      {0xE00D, KEY_ENTER}, {0xE02F, KEY_PAD_SLASH}, {0x372A, KEY_PAD_STAR},
      {0x4A2D, KEY_GREY_MINUS}, {0x4E2B, KEY_GREY_PLUS},
  };
  uint16_t key = platform::video().readKey();
  uint8_t ch = key & 0xFF;
  if (ch == 0 || ch == 0xE0) return KEY_EXTENDED + (key >> 8);
  for (const Translation& t : PAD_KEYS)
    if (t.key == key) return t.code;
  return ch;
}
