// rehist: rebuilds the history database from the spool.
#include <optional>

#include "store/store.h"
#include "textui/message_window.h"
#include "tools/command_line.h"
#include "tools/rehist/rehist.h"

// One file, so the language builds them in this order and destroys them in
// reverse: each window object needs the one before it, and the Store closes
// its databases while Ctrl-C is still held off.
Screen screen(ClearToEol::KEEPS_CURSOR);
Desktop desktop;
MessageWindow messageWindow(&desktop);
Store store;

namespace {

const char HELP[] =
    "Usage: tavo-rehist [--help | --version]\n"
    "Rebuild the history database of the news store named by TAVO from the day\n"
    "files of its spool. The old database is thrown away first. Takes no\n"
    "arguments for its work and prints nothing unless something fails.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Environment:\n"
    "  TAVO  the store's home directory (required)\n"
    "  TMP   the temporary directory (default $TAVO/temp; not written to)\n"
    "\n"
    "Files, under $TAVO:\n"
    "  news/                     the day files, read\n"
    "  history.dir, history.pag  the history database, written afresh\n"
    "  active                    the group list, read\n"
    "  overview/, news/          created when missing\n"
    "\n"
    "Exit status:\n"
    "  0    the history database was rebuilt\n"
    "  2    usage error; nothing was touched\n"
    "  255  a fatal error (the message says which); run again once it is mended\n"
    "\n"
    "Full documentation: man 1 tavo-rehist\n";

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = tools::openStandardFiles("tavo-rehist")) return *status;
  if (const std::optional<int> status = tools::noArguments(argc, argv, "tavo-rehist", HELP)) return *status;
  return rebuildHistory();
}
