// Takes over the terminal it runs in, shows a screen, says something on
// standard error and ends the way its argument names, so that a test can
// see what is left of the terminal.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/terminal/terminal.h"
#include "platform/video/video.h"

using platform::terminal::Terminal;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  std::string why;
  if (!Terminal::start(why)) {
    std::fprintf(stderr, "probe: %s\n", why.c_str());
    return 2;
  }
  Terminal::configureAdapter();
  platform::VideoAdapter& adapter = platform::video();
  const char* text = "probe screen";
  for (size_t i = 0; i < std::strlen(text); ++i)
    adapter.writeCell(adapter.displaySegment(), static_cast<uint32_t>(i), static_cast<uint16_t>(0x1E00 | text[i]));
  adapter.setCursorShape(0x2000);
  Terminal::present();
  std::fputs("probe: said while the terminal was taken\n", stderr);
  if (mode == "keys") {
    // Echoes the BIOS values of the keys it is given until Esc, on stderr.
    for (uint16_t key = 0; key != 0x011B;) {
      key = adapter.readKey();
      std::fprintf(stderr, "%04X\n", key);
    }
    return 0;
  }
  if (mode == "return") return 0;
  if (mode == "exit") std::exit(255);
  if (mode == "term") std::raise(SIGTERM);
  if (mode == "segv") std::raise(SIGSEGV);
  if (mode == "abort") std::abort();
  if (mode == "wait") {
    for (;;) adapter.readKey();
  }
  return 3;
}
