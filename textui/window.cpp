#include "textui/window.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t SINGLE_FRAME_SET[FRAME_SET_SIZE] = {0xC4, 0xC4, 0xB3, 0xB3, 0xDA, 0xBF, 0xC0, 0xD9};
constexpr uint8_t DOUBLE_FRAME_SET[FRAME_SET_SIZE] = {0xCD, 0xCD, 0xBA, 0xBA, 0xC9, 0xBB, 0xC8, 0xBC};

enum FramePart { TOP, BOTTOM, LEFT_SIDE, RIGHT_SIDE, TOP_LEFT, TOP_RIGHT, BOTTOM_LEFT, BOTTOM_RIGHT };

constexpr int PRINTF_BUFFER_SIZE = 128;

}  // namespace

const uint8_t* const singleFrame = SINGLE_FRAME_SET;
const uint8_t* const doubleFrame = DOUBLE_FRAME_SET;

void Window::gotoXY(int16_t x, int16_t y, uint8_t move) {
  curX = x;
  curY = y;
  if (move) screen.setCursor(static_cast<int16_t>(left + x), static_cast<int16_t>(top + y));
}

void Window::clear() {
  for (int16_t y = top; y <= bottom; ++y) screen.putChars(left, y, ' ', width(), colour);
  gotoXY(0, 0, 1);
}

void Window::clearToEol() {
  const bool keepCursor = screen.clearToEol == ClearToEol::KEEPS_CURSOR;
  int16_t x = 0;
  int16_t y = 0;
  if (keepCursor) screen.getCursor(x, y);
  screen.putChars(static_cast<int16_t>(left + curX), static_cast<int16_t>(top + curY), ' ',
                  static_cast<int16_t>(width() - curX), colour);
  if (keepCursor) screen.setCursor(x, y);
}

void Window::putCharRepeated(uint8_t ch, int16_t count) {
  if (curX + count > width()) count = static_cast<int16_t>(width() - curX);
  screen.putChars(static_cast<int16_t>(left + curX), static_cast<int16_t>(top + curY), ch, count, colour);
  curX = static_cast<int16_t>(curX + count);
}

void Window::putChar(uint8_t ch) { putCharRepeated(ch, 1); }

void Window::putString(const char* s) {
  screen.putString(static_cast<int16_t>(left + curX), static_cast<int16_t>(top + curY), s, colour);
  long long x = curX + static_cast<long long>(std::strlen(s));
  curX = x > width() ? width() : static_cast<int16_t>(x);
}

void Window::printf(const char* format, ...) {
  char buffer[PRINTF_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  putString(buffer);
}

uint8_t Window::showCursor(uint8_t on) { return screen.showCursor(on); }

void Window::beep() { screen.beep(); }

void Window::mapFrom(const Window& other, int16_t x, int16_t y, int16_t& mappedX, int16_t& mappedY) const {
  mappedX = static_cast<int16_t>(x + other.left - left);
  mappedY = static_cast<int16_t>(y + other.top - top);
}

Desktop::Desktop() {
  screen.setBrightBackground(1);
  left = 0;
  top = 0;
  right = static_cast<int16_t>(screen.columns - 1);
  bottom = static_cast<int16_t>(screen.rows - 1);
  const uint8_t* palette = screen.colour == 1 ? colourPalette : monoPalette;
  for (uint8_t i = 0; i < PALETTE_SIZE; ++i) screen.setColour(i, palette[i] & 0x0F, palette[i] >> 4);
}

Desktop::~Desktop() { screen.setBrightBackground(0); }

FramedWindow::FramedWindow(Window* parentWindow, int16_t x, int16_t y, int16_t width, int16_t height,
                           const uint8_t* frameSet)
    : parent(parentWindow), frame(frameSet) {
  colour = 2;
  if (x == -1) x = static_cast<int16_t>((parent->width() - width) / 2);
  if (y == -1) y = static_cast<int16_t>((parent->height() - height) / 2);
  left = static_cast<int16_t>(parent->left + x);
  top = static_cast<int16_t>(parent->top + y);
  right = static_cast<int16_t>(left + width - 1);
  bottom = static_cast<int16_t>(top + height - 1);
  clipToParent(frame ? 1 : 0);
}

FramedWindow::~FramedWindow() { FramedWindow::hide(); }

void FramedWindow::clipToParent(uint8_t border) {
  int outerLeft = left - border;
  int outerTop = top - border;
  int outerRight = right + border;
  int outerBottom = bottom + border;
  auto fit = [](int& low, int& high, int parentLow, int parentHigh) {
    if (low < parentLow) low = parentLow;
    if (high > parentHigh) {
      low -= high - parentHigh;
      high = parentHigh;
    }
    if (low < parentLow) low = parentLow;
  };
  fit(outerLeft, outerRight, parent->left, parent->right);
  fit(outerTop, outerBottom, parent->top, parent->bottom);
  left = static_cast<int16_t>(outerLeft + border);
  top = static_cast<int16_t>(outerTop + border);
  right = static_cast<int16_t>(outerRight - border);
  bottom = static_cast<int16_t>(outerBottom - border);
}

void FramedWindow::drawFrame() {
  if (!frame) return;
  int16_t outerLeft = static_cast<int16_t>(left - 1);
  int16_t outerRight = static_cast<int16_t>(right + 1);
  int16_t outerTop = static_cast<int16_t>(top - 1);
  int16_t outerBottom = static_cast<int16_t>(bottom + 1);
  screen.putChars(outerLeft, outerTop, frame[TOP_LEFT], 1, frameColour);
  screen.putChars(left, outerTop, frame[TOP], width(), frameColour);
  screen.putChars(outerRight, outerTop, frame[TOP_RIGHT], 1, frameColour);
  for (int16_t y = top; y <= bottom; ++y) {
    screen.putChars(outerLeft, y, frame[LEFT_SIDE], 1, frameColour);
    screen.putChars(outerRight, y, frame[RIGHT_SIDE], 1, frameColour);
  }
  screen.putChars(outerLeft, outerBottom, frame[BOTTOM_LEFT], 1, frameColour);
  screen.putChars(left, outerBottom, frame[BOTTOM], width(), frameColour);
  screen.putChars(outerRight, outerBottom, frame[BOTTOM_RIGHT], 1, frameColour);
  if (title) screen.putString(left, outerTop, title.get(), titleColour);
}

void FramedWindow::show() {
  if (options & SHOWN) return;
  if (options & SAVE_UNDER) {
    int16_t b = border();
    size_t cells = static_cast<size_t>(width() + 2 * b) * static_cast<size_t>(height() + 2 * b);
    saveBuffer = std::make_unique<uint16_t[]>(cells);
    screen.getRect(static_cast<int16_t>(left - b), static_cast<int16_t>(top - b), static_cast<int16_t>(right + b),
                   static_cast<int16_t>(bottom + b), saveBuffer.get());
    screen.getCursor(savedX, savedY);
  }
  drawFrame();
  clear();
  options |= SHOWN;
  savedCursorVisible = screen.showCursor(1);
}

void FramedWindow::hide() {
  if (!(options & SHOWN)) return;
  screen.showCursor(savedCursorVisible);
  // The buffer exists only if save-under was on when the window was shown.
  if ((options & SAVE_UNDER) && saveBuffer) {
    int16_t b = border();
    screen.putRect(static_cast<int16_t>(left - b), static_cast<int16_t>(top - b), static_cast<int16_t>(right + b),
                   static_cast<int16_t>(bottom + b), saveBuffer.get());
    saveBuffer.reset();
    screen.setCursor(savedX, savedY);
  }
  options &= static_cast<uint16_t>(~SHOWN);
}

FramedWindow& FramedWindow::setTitle(const char* text) {
  title.reset();
  if (!text) return *this;
  size_t length = std::strlen(text);
  size_t limit = width() > 0 ? static_cast<size_t>(width()) : 0;
  if (length > limit) length = limit;
  title = std::make_unique<char[]>(length + 1);
  std::memcpy(title.get(), text, length);
  title[length] = '\0';
  return *this;
}

void FramedWindow::setOptions(uint16_t bits, uint8_t on) {
  if (on)
    options |= bits;
  else
    options &= static_cast<uint16_t>(~bits);
}

void FramedWindow::setScrollPos(uint8_t n, int16_t position) {
  ScrollIndicator& indicator = indicators[n];
  indicator.current = position;
  int16_t count = static_cast<int16_t>(indicator.last - indicator.first + 1);
  char text[16];
  if (count > 0) {
    int32_t percent = (static_cast<int32_t>(position) - indicator.first + 1) * 100 / count;
    std::snprintf(text, sizeof text, "%3ld%%", static_cast<long>(percent));
  } else {
    std::strcpy(text, "    ");
  }
  screen.putString(static_cast<int16_t>(right - 3), static_cast<int16_t>(bottom + 1), text, titleColour);
}
