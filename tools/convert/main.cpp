// convert: upgrades a store of the earlier release in place.
#include <optional>

#include "store/store.h"
#include "textui/message_window.h"
#include "tools/command_line.h"
#include "tools/convert/convert.h"

// One file, so the language builds them in this order and destroys them in
// reverse: each window object needs the one before it, and the Store closes
// its databases while Ctrl-C is still held off.
Screen screen(ClearToEol::MAY_MOVE_CURSOR);
Desktop desktop;
MessageWindow messageWindow(&desktop);
Store store;

namespace {

const char HELP[] =
    "Usage: tavo-convert [--help | --version]\n"
    "Upgrade the news store named by TAVO from the earlier release, in place:\n"
    "rename config to global and rewrite every group's overview file in the\n"
    "current record layout, with each article's date, length and line count.\n"
    "Takes no arguments for its work; prints one line per group.\n"
    "\n"
    "Back the store up first. The conversion is recorded in the store, so a\n"
    "second run changes nothing and a run after an interruption finishes the\n"
    "rest; see the manual page before converting a store again.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Environment:\n"
    "  TAVO  the store's home directory (required)\n"
    "  TMP   the temporary directory (default $TAVO/temp; not written to)\n"
    "\n"
    "Files, under $TAVO:\n"
    "  active                      the group list, read\n"
    "  config                      renamed to global\n"
    "  overview/                   every group's overview file, rewritten\n"
    "  overview/convert.tmp        the new overview file while it is written\n"
    "  overview/convert.t01 ...    the further new files of a batch (to .t31)\n"
    "  history.dir, history.pag    the history database, read\n"
    "  supersed.dir, supersed.pag  the supersedes database, opened\n"
    "  news/                       the day files, read\n"
    "  convert.jnl                 the record of the conversion, kept\n"
    "\n"
    "Exit status:\n"
    "  0    the store is converted\n"
    "  2    usage error; nothing was touched\n"
    "  255  a fatal error (the message says which); run again once it is mended\n"
    "\n"
    "Full documentation: man 1 tavo-convert\n";

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = tools::openStandardFiles("tavo-convert")) return *status;
  if (const std::optional<int> status = tools::noArguments(argc, argv, "tavo-convert", HELP)) return *status;
  return convertStore();
}
