// Takes over the terminal it runs in, shows a screen, says something on
// standard error and ends the way its argument names, so that a test can
// see what is left of the terminal.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/terminal/terminal.h"
#include "platform/video/video.h"

using platform::terminal::Terminal;

namespace {

struct sigaction passedOn;

// A handler installed after the terminal's that handles nothing itself and
// passes the signal on, as the platform's SIGBUS guard does with a signal
// outside its mappings.
void passOn(int signal, siginfo_t*, void*) {
  if (passedOn.sa_handler != SIG_DFL && passedOn.sa_handler != SIG_IGN) passedOn.sa_handler(signal);
}

}  // namespace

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
  // "raise:N" raises signal N; "passed-on:N" raises it with a handler of
  // its own in front of the terminal's.
  if (mode.rfind("raise:", 0) == 0) std::raise(std::atoi(mode.c_str() + 6));
  if (mode.rfind("passed-on:", 0) == 0) {
    const int signal = std::atoi(mode.c_str() + 10);
    struct sigaction action {};
    action.sa_sigaction = passOn;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, &passedOn);
    std::raise(signal);
  }
  if (mode == "segv") std::raise(SIGSEGV);
  if (mode == "abort") std::abort();
  if (mode == "wait") {
    for (;;) adapter.readKey();
  }
  return 3;
}
