// tavo-browse: reads a store in the terminal, through the window library.
#include <cstdio>
#include <optional>
#include <string>

#include "platform/error_text.h"
#include "platform/platform.h"
#include "platform/terminal/terminal.h"
#include "store/store.h"
#include "textui/message_window.h"
#include "tools/browse/browser.h"
#include "tools/command_line.h"

// One file, so the language builds them in this order and destroys them in
// reverse: each window object needs the one before it. They are built over
// the adapter's power-on screen, before the terminal is known; the browser
// builds them again once it is.
Screen screen(ClearToEol::KEEPS_CURSOR);
Desktop desktop;
MessageWindow messageWindow(&desktop);
Store store;

namespace {

using platform::terminal::Terminal;

const char NAME[] = "tavo-browse";
const char HELP[] =
    "Usage: tavo-browse [--help | --version]\n"
    "Read the news store named by TAVO in the terminal: its groups, each\n"
    "group's articles, and the articles themselves. Nothing in the store is\n"
    "written, and no file stays locked longer than one read.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Keys: Up, Down, PgUp, PgDn, Home and End move; letters and digits find\n"
    "a group by its name or an article by its number; Enter opens; Esc goes\n"
    "back, and leaves from the group list.\n"
    "\n"
    "Environment:\n"
    "  TAVO      the store's home directory (required)\n"
    "  TERM      the terminal's type; at least 80 x 25 characters are needed\n"
    "  NO_COLOR  set and not empty: monochrome, as on a monochrome display\n"
    "\n"
    "Exit status:\n"
    "  0    left with Esc\n"
    "  2    usage error, or no terminal of the size needed; nothing was read\n"
    "  255  a fatal error (the message says which)\n"
    "\n"
    "Full documentation: man 1 tavo-browse\n";

class TerminalConsole : public browse::Console {
 public:
  void configureAdapter() override { Terminal::configureAdapter(); }
  void show() override { Terminal::present(); }
  bool takeResize() override { return Terminal::takeResize(); }
  std::string takeMessages() override { return Terminal::takeMessages(); }
};

// The store as the browser needs it: a directory with a group list that
// could be read. The default group of a store without `active` is browsed;
// one put in place of a list that failed to open would be a lie.
void checkStore() {
  platform::Platform& os = platform::current();
  if (!os.isDirectory(store.home))
    fatal("%s: %s: %s\n", NAME, store.home, os.exists(store.home) ? "not a directory" : "no such directory");
  const std::string active = joinPath(store.home, "active");
  if (store.activeError == -1)
    fatal("%s: %s: only as names in other letter case, none exactly\n", NAME, active.c_str());
  if (store.activeError != 0)
    fatal("%s: %s: %s\n", NAME, active.c_str(), platform::errorText(store.activeError));
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = tools::openStandardFiles(NAME)) return *status;
  if (const std::optional<int> status = tools::noArguments(argc, argv, NAME, HELP)) return *status;
  installOutOfMemoryHandler();
  store.startReading();
  checkStore();
  std::string why;
  if (!Terminal::start(why)) {
    std::fprintf(stderr, "%s: %s\n", NAME, why.c_str());
    return tools::EXIT_USAGE;
  }
  TerminalConsole console;
  return browse::run(console);
}
