// Windows: rectangles of the screen with their own cursor and colour; framed
// windows with title, percentage indicator and save-under; the desktop.
#pragma once

#include <cstdint>
#include <memory>

#include "textui/screen.h"

class Window {
 public:
  // The inner rectangle in screen positions, inclusive.
  int16_t left = 0;
  int16_t top = 0;
  int16_t right = 0;
  int16_t bottom = 0;
  // The window cursor, relative to (left, top).
  int16_t curX = 0;
  int16_t curY = 0;
  uint8_t colour = 0;

  Window() = default;
  virtual ~Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  int16_t width() const { return static_cast<int16_t>(right - left + 1); }
  int16_t height() const { return static_cast<int16_t>(bottom - top + 1); }

  // Positions are relative to (left, top). move 1 also moves the hardware cursor.
  void gotoXY(int16_t x, int16_t y, uint8_t move);
  void clear();
  // Keeps the hardware cursor or not as the screen was built to (ClearToEol).
  void clearToEol();
  // Clipped at the window's right edge.
  void putCharRepeated(uint8_t ch, int16_t count);
  void putChar(uint8_t ch);
  // Not clipped at the window's edge, only at the screen's; curX stops at the width.
  void putString(const char* s);
  // Formatted into 128 bytes; longer output is cut.
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  uint8_t showCursor(uint8_t on);
  void beep();
  // A position of other's in this window's coordinates.
  void mapFrom(const Window& other, int16_t x, int16_t y, int16_t& mappedX, int16_t& mappedY) const;
};

// The whole screen and every window's ancestor. Building it switches to
// bright backgrounds and loads the colour table; destroying it brings
// blinking back.
class Desktop : public Window {
 public:
  Desktop();
  ~Desktop() override;
};

extern Desktop desktop;

// Frame sets, code page 437: top, bottom, left, right, then the corners
// top-left, top-right, bottom-left, bottom-right.
constexpr int FRAME_SET_SIZE = 8;
extern const uint8_t* const singleFrame;
extern const uint8_t* const doubleFrame;

struct ScrollIndicator {
  int16_t first = 0;
  int16_t last = 0;
  int16_t current = 0;
};

class FramedWindow : public Window {
 public:
  static constexpr uint16_t SAVE_UNDER = 1;
  static constexpr uint16_t SHOWN = 8;

  Window* parent;
  uint16_t options = SAVE_UNDER;
  std::unique_ptr<uint16_t[]> saveBuffer;
  std::unique_ptr<char[]> title;
  const uint8_t* frame;
  uint8_t frameColour = 0;
  uint8_t titleColour = 1;
  ScrollIndicator indicators[2];
  int16_t savedX = 0;
  int16_t savedY = 0;
  uint8_t savedCursorVisible = 0;

  // x and y place the inner rectangle in the parent's, -1 centres; the
  // window is then moved, or cut, to fit inside the parent.
  FramedWindow(Window* parent, int16_t x, int16_t y, int16_t width, int16_t height, const uint8_t* frame);
  ~FramedWindow() override;

  virtual void show();
  virtual void hide();
  // Keeps at most width characters; null removes the title. Drawn at the next show.
  FramedWindow& setTitle(const char* text);
  void setOptions(uint16_t bits, uint8_t on);
  // The percentage of indicator n (0 or 1) on the bottom frame line.
  void setScrollPos(uint8_t n, int16_t position);
  void drawFrame();
  void clipToParent(uint8_t border);

 private:
  int16_t border() const { return frame ? 1 : 0; }
};
