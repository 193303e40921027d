// Helpers for the window library's tests: rebuilding the globals over a fresh
// emulated adapter, reading the screen back, and a check that runs after the
// globals are gone.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/video/video.h"
#include "textui/screen.h"

namespace platform {
// A test's parameter, and its instance, are named by the adapter.
void PrintTo(AdapterKind kind, std::ostream* os);
}  // namespace platform

// Tears the globals down in exit order, reconfigures the adapter and builds
// them again in program order, as if the program started on that display;
// the screen is built as convert's unless told.
void rebuildGlobals(uint8_t mode = 3, platform::AdapterKind adapter = platform::AdapterKind::VGA,
                    int16_t columns = 80, int16_t rows = 25,
                    ClearToEol clearToEol = ClearToEol::MAY_MOVE_CURSOR);

// Cells of the displayed segment.
uint16_t cellAt(int x, int y);
std::string textAt(int x, int y, int length);
// Every displayed cell gets its own value, so a misplaced copy shows.
void fillPattern();
std::vector<uint16_t> displayedCells();
// A digest of the displayed cells, for checks that run at exit, when no
// object with a destructor can be trusted to be alive.
uint64_t displayedDigest();

struct CursorState {
  int column;
  int row;
  uint16_t shape;
  bool operator==(const CursorState&) const = default;
};
CursorState cursorState();

// Runs after every global object of the program has been destroyed (set it
// in a child process; it should end with std::_Exit and a verdict).
using ExitCheck = void (*)();
extern ExitCheck exitCheck;
// Builds the adapter and registers the check; call it before the globals are
// defined, so that it runs after their destructors.
bool registerExitCheck();

// Verdicts of exit checks.
constexpr int VERDICT_OK = 42;
constexpr int VERDICT_INTERRUPT_STILL_IGNORED = 43;
constexpr int VERDICT_STILL_BRIGHT = 44;
constexpr int VERDICT_SCREEN_NOT_RESTORED = 45;
constexpr int VERDICT_WRONG_ORDER = 46;
constexpr int VERDICT_BAD_START = 47;
