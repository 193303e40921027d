// rehist: rebuilds the history database from the spool.
#include <cstdio>
#include <cstring>

#include "store/store.h"
// rehist's window library puts the hardware cursor back after clearing a line.
#define TEXTUI_CLEAR_TO_EOL_KEEPS_CURSOR 1
#include "textui/globals_definition.h"
#include "tools/rehist/rehist.h"

// After the window library's globals: built last, destroyed first.
Store store;

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(
          "usage: rehist\n"
          "Rebuilds the history database of the news store named by TAVO\n"
          "from the day files in its news directory. Takes no arguments.\n",
          stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs("rehist 1.0\n", stdout);
      return 0;
    }
  }
  return rebuildHistory();
}
