#include "test_support/screen_fixture.h"

#include <cstdlib>
#include <new>

#include "textui/message_window.h"

ExitCheck exitCheck = nullptr;

void platform::PrintTo(AdapterKind kind, std::ostream* os) {
  static const char* const NAMES[] = {"MDA", "Hercules", "CGA", "EGA", "MCGA", "VGA", "SuperVGA"};
  *os << NAMES[static_cast<int>(kind)];
}

namespace {
void runExitCheck() {
  if (exitCheck) exitCheck();
}
}  // namespace

bool registerExitCheck() {
  platform::video();
  std::atexit(runExitCheck);
  return true;
}

void rebuildGlobals(uint8_t mode, platform::AdapterKind adapter, int16_t columns, int16_t rows,
                    ClearToEol clearToEol) {
  messageWindow.~MessageWindow();
  desktop.~Desktop();
  screen.~Screen();
  platform::video().configure(mode, adapter, columns, rows);
  new (&screen) Screen(clearToEol);
  new (&desktop) Desktop;
  new (&messageWindow) MessageWindow(&desktop);
}

uint16_t cellAt(int x, int y) {
  platform::VideoAdapter& v = platform::video();
  return v.readCell(v.displaySegment(), static_cast<uint32_t>(y * v.config().columns + x));
}

std::string textAt(int x, int y, int length) {
  std::string s;
  for (int i = 0; i < length; ++i) s.push_back(static_cast<char>(cellAt(x + i, y) & 0xFF));
  return s;
}

void fillPattern() {
  platform::VideoAdapter& v = platform::video();
  uint32_t cells = static_cast<uint32_t>(v.config().columns * v.config().rows);
  for (uint32_t i = 0; i < cells; ++i)
    v.writeCell(v.displaySegment(), i, static_cast<uint16_t>(0x3000 + (i * 7919) % 0x0FFF));
}

std::vector<uint16_t> displayedCells() {
  platform::VideoAdapter& v = platform::video();
  uint32_t cells = static_cast<uint32_t>(v.config().columns * v.config().rows);
  std::vector<uint16_t> out(cells);
  for (uint32_t i = 0; i < cells; ++i) out[i] = v.readCell(v.displaySegment(), i);
  return out;
}

uint64_t displayedDigest() {
  platform::VideoAdapter& v = platform::video();
  uint32_t cells = static_cast<uint32_t>(v.config().columns * v.config().rows);
  uint64_t digest = 14695981039346656037ull;
  for (uint32_t i = 0; i < cells; ++i) digest = (digest ^ v.readCell(v.displaySegment(), i)) * 1099511628211ull;
  return digest;
}

CursorState cursorState() {
  platform::VideoAdapter& v = platform::video();
  return CursorState{v.cursorColumn(), v.cursorRow(), v.cursorShape()};
}
