// Defines the window library's global objects. A program includes this in
// exactly one translation unit and defines its Store right after it, so the
// language itself builds screen, desktop, messageWindow and the Store in that
// order and destroys them in reverse.
//
// rehist defines TEXTUI_CLEAR_TO_EOL_KEEPS_CURSOR as 1 before the include;
// convert leaves it out.
#ifdef TEXTUI_GLOBALS_DEFINED
#error "textui/globals_definition.h included twice"
#endif
#define TEXTUI_GLOBALS_DEFINED

#include "textui/list_window.h"
#include "textui/message_window.h"

#ifndef TEXTUI_CLEAR_TO_EOL_KEEPS_CURSOR
#define TEXTUI_CLEAR_TO_EOL_KEEPS_CURSOR 0
#endif

namespace {
[[maybe_unused]] const bool textuiClearToEolSetting =
    (Window::clearToEolKeepsCursor = (TEXTUI_CLEAR_TO_EOL_KEEPS_CURSOR) != 0);
}  // namespace

Screen screen;
Desktop desktop;
MessageWindow messageWindow(&desktop);
