// A program whose globals are defined the way the tools define theirs, with a
// check registered before them that runs once they are all destroyed. Its exit
// status is the check's verdict: 0 when the start-up was undone in order.
//   exit_probe return     main returns with the message box still shown
//   exit_probe exit-cga   a CGA display; exit(255) from main
#include <cstdlib>
#include <cstring>

#include "platform/interrupt.h"
#include "test_support/screen_fixture.h"

namespace {
[[maybe_unused]] const bool exitCheckRegistered = registerExitCheck();
}  // namespace

#include "textui/message_window.h"

Screen screen(ClearToEol::MAY_MOVE_CURSOR);
Desktop desktop;
MessageWindow messageWindow(&desktop);

namespace {

uint64_t screenAtStart = 0;
bool storeSawLibraryAlive = false;

// Stands in for the Store: built after the library's globals, destroyed first.
struct ProbeStore {
  ~ProbeStore() { storeSawLibraryAlive = platform::interruptIgnored() && platform::video().brightBackground(); }
} store;

void verdict() {
  if (!storeSawLibraryAlive) std::_Exit(VERDICT_WRONG_ORDER);
  if (platform::interruptIgnored()) std::_Exit(VERDICT_INTERRUPT_STILL_IGNORED);
  if (platform::video().brightBackground()) std::_Exit(VERDICT_STILL_BRIGHT);
  if (displayedDigest() != screenAtStart) std::_Exit(VERDICT_SCREEN_NOT_RESTORED);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return VERDICT_BAD_START;
  bool cga = std::strcmp(argv[1], "exit-cga") == 0;
  if (cga) rebuildGlobals(3, platform::AdapterKind::CGA, 80, 25);
  if (!platform::interruptIgnored() || !platform::video().brightBackground()) return VERDICT_BAD_START;
  fillPattern();
  screenAtStart = displayedDigest();
  exitCheck = verdict;
  if (cga) {
    if (platform::video().cgaModeControl() != 0x09) return VERDICT_BAD_START;
    std::exit(255);
  }
  messageWindow.setTitle(" Warning ");
  messageWindow.show();
  return 0;
}
