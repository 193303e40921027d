#include "textui/message_window.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr int MESSAGE_BUFFER_SIZE = 80;
constexpr int FATAL_EXIT_STATUS = 1;
}  // namespace

MessageWindow::MessageWindow(Window* parent) : FramedWindow(parent, -1, -1, WIDTH, HEIGHT, singleFrame) {
  colour = TEXT_COLOUR;
  frameColour = FRAME_COLOUR;
  titleColour = TITLE_COLOUR;
}

void MessageWindow::present(const char* heading, const char* format, va_list args) {
  char message[MESSAGE_BUFFER_SIZE];
  std::vsnprintf(message, sizeof message, format, args);
  setTitle(heading);
  show();
  gotoXY(1, 1, 1);
  putString(message);
  clearToEol();
  getKey();
}

void MessageWindow::warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  present(" Warning ", format, args);
  va_end(args);
  hide();
}

void MessageWindow::error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  present(" Error ", format, args);
  va_end(args);
  hide();
}

void MessageWindow::fatalError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  present(" Fatal Error ", format, args);
  va_end(args);
  std::exit(FATAL_EXIT_STATUS);
}
