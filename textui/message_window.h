// The one-line message box under " Warning ", " Error " or " Fatal Error ".
#pragma once

#include <cstdarg>

#include "textui/window.h"

class MessageWindow : public FramedWindow {
 public:
  static constexpr int16_t WIDTH = 70;
  static constexpr int16_t HEIGHT = 3;
  static constexpr uint8_t FRAME_COLOUR = 14;
  static constexpr uint8_t TITLE_COLOUR = 15;
  static constexpr uint8_t TEXT_COLOUR = 16;

  explicit MessageWindow(Window* parent);

  // Each shows the message, waits for a key and takes the box away again;
  // messages are cut to 79 characters.
  void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Leaves the box up and ends the program with status 1; the exit-time
  // destruction of the globals takes it away.
  [[noreturn]] void fatalError(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  void present(const char* title, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
};

extern MessageWindow messageWindow;
