// The real terminal as the emulated PC screen's display and keyboard.
//
// While it runs, every key read of the emulated keyboard first shows the
// display segment's cells on the terminal (through ncurses, which sends only
// what changed), then waits for the terminal's keys and hands them to the
// keyboard as BIOS key values. The emulated adapter takes the terminal's
// size, in colour (mode 3 on a VGA) or, where the terminal has none,
// monochrome (mode 7 on an MDA), so the window library chooses its palette as
// on the PC.
//
// However the program ends (a return from main, exit, a fatal signal), the
// terminal is given back as it was found: normal screen, cursor shown, its
// modes restored. Standard error is held in the meantime (see
// message_capture.h).
#pragma once

#include <string>

#include "platform/terminal/cell_look.h"

namespace platform::terminal {

constexpr int MIN_COLUMNS = 80;
constexpr int MIN_ROWS = 25;

class Terminal {
 public:
  // Takes over the terminal on standard input and output. False, with the
  // reason in `why` and the terminal untouched, when they are not a
  // terminal, it is smaller than MIN_COLUMNS x MIN_ROWS, or its type is
  // unknown. NO_COLOR set and not empty asks for monochrome.
  static bool start(std::string& why);
  // Gives the terminal back and writes what standard error held. Also runs
  // at exit.
  static void stop();
  static bool running();
  static Palette palette();

  // Configures the emulated adapter for the terminal as it is now and takes
  // over its key reads. Every configuration of the adapter ends the one
  // before, so after a resize this runs again (with the window library's
  // objects torn down, as at the start of a program).
  static void configureAdapter();
  // Shows the display segment now; key reads do it anyway.
  static void present();
  // True, once, after the terminal changed to a size other than the
  // adapter's. The wait for a key then ends with Esc, so that whatever
  // modal window waits lets go; the caller rebuilds its screen.
  static bool takeResize();
  // What was written to standard error since the last call.
  static std::string takeMessages();
};

}  // namespace platform::terminal
