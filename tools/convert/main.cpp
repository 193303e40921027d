// convert: upgrades a store of the earlier release in place.
#include <cstdio>
#include <cstring>

#include "store/store.h"
#include "textui/globals_definition.h"
#include "tools/convert/convert.h"

// After the window library's globals: built last, destroyed first.
Store store;

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(
          "usage: convert\n"
          "Upgrades the news store named by TAVO from the earlier release:\n"
          "renames config to global and rewrites every overview file. Takes no arguments.\n",
          stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs("convert 1.0\n", stdout);
      return 0;
    }
  }
  return convertStore();
}
