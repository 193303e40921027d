// The test binary's globals, defined as a program defines them; the exit
// check is registered first so that it runs after they are destroyed.
#include "test_support/screen_fixture.h"

namespace {
[[maybe_unused]] const bool exitCheckRegistered = registerExitCheck();
}  // namespace

#include "textui/message_window.h"

Screen screen(ClearToEol::MAY_MOVE_CURSOR);
Desktop desktop;
MessageWindow messageWindow(&desktop);
