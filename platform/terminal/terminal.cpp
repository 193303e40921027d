#include "platform/terminal/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/terminal/cp437.h"
#include "platform/terminal/keys.h"
#include "platform/terminal/message_capture.h"
#include "platform/video/video.h"

// Last: term.h names every capability as a macro.
#include <curses.h>
#include <term.h>
#undef lines
#undef columns

namespace platform::terminal {

namespace {

constexpr uint32_t NOT_SHOWN = 0xFFFFFFFF;
constexpr uint16_t HIDDEN_CURSOR_BIT = 0x2000;
// Long enough for the rest of a key's sequence to arrive, short enough that
// Esc is not felt to wait.
constexpr int ESCAPE_DELAY_MS = 25;

// Signals that would end the program with the terminal still taken over;
// the real-time ones are added as the handlers are installed. SIGINT is not
// among them: the window library ignores it, Ctrl-C being a key.
constexpr int FIXED_FATAL_SIGNALS[] = {
    SIGHUP,  SIGQUIT, SIGTERM, SIGABRT, SIGSEGV, SIGBUS,    SIGFPE,  SIGILL, SIGPIPE, SIGALRM,
    SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS, SIGTRAP,
#ifdef __linux__
    // Elsewhere SIGIO is ignored unless handled.
    SIGIO,   SIGPWR,  SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};
constexpr size_t MAX_FATAL = 128;

struct State {
  bool running = false;
  bool atExitRegistered = false;
  SCREEN* screen = nullptr;
  termios savedModes{};
  bool haveSavedModes = false;
  // What gives the terminal back from a signal handler, where ncurses
  // cannot run: written as it stands, once its length is set.
  char restoreBytes[256] = {};
  std::atomic<size_t> restoreLength{0};
  MessageCapture capture;
  int resizePipe[2] = {-1, -1};
  struct sigaction previousWinch {};
  int fatal[MAX_FATAL] = {};
  size_t fatalCount = 0;
  struct sigaction previousFatal[MAX_FATAL] {};
  bool fatalInstalled[MAX_FATAL] = {};
  std::vector<char> altStack;

  Palette palette = Palette::MONOCHROME;
  cchar_t glyphs[256] = {};
  short pairs[256] = {};  // by foreground * 16 + background; 0 not yet made
  short nextPair = 1;

  int columns = 0;
  int rows = 0;
  bool tooSmall = false;
  bool resized = false;
  int cursorVisibility = -1;
  bool ownScreen = true;  // the terminal has a screen of its own for programs like this
  std::vector<uint32_t> shown;  // the cells as the terminal has them
};

State state;
std::atomic_flag restoringFromSignal = ATOMIC_FLAG_INIT;

void writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void onFatalSignal(int signal) {
  if (!restoringFromSignal.test_and_set()) {
    writeAll(STDOUT_FILENO, state.restoreBytes, state.restoreLength.load());
    if (state.haveSavedModes) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &state.savedModes);
    state.capture.stopFromSignal();
  }
  // The signal now does what it always does, and at once: a handler
  // installed after this one (the platform's SIGBUS guard) calls it with the
  // signal blocked and its own handler still in place, and a raise would
  // only bring the signal back to that handler, for ever.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(signal, &byDefault, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
}

void onResize(int) {
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] ssize_t ignored = ::write(state.resizePipe[1], &byte, 1);
  errno = saved;
}

// A terminal description's string, without the padding that only ncurses'
// own output routine understands.
std::string capability(const char* name) {
  const char* s = tigetstr(const_cast<char*>(name));
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return {};
  std::string out;
  for (const char* p = s; *p; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      const char* end = strchr(p, '>');
      if (end) {
        p = end;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

bool terminalSize(int& columns, int& rows) {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return false;
  columns = size.ws_col;
  rows = size.ws_row;
  return true;
}

std::string tooSmallText(int columns, int rows) {
  char text[120];
  std::snprintf(text, sizeof text, "the terminal is %d x %d; tavo-browse needs at least %d x %d", columns, rows,
                MIN_COLUMNS, MIN_ROWS);
  return text;
}

// Where the locale cannot show a character, the terminal's line drawing
// set can show most of the frames, shades and arrows.
const cchar_t* lineDrawing(uint8_t byte) {
  switch (byte) {
    case 0xC4: case 0xCD: return WACS_HLINE;
    case 0xB3: case 0xBA: return WACS_VLINE;
    case 0xDA: case 0xC9: case 0xD5: case 0xD6: return WACS_ULCORNER;
    case 0xBF: case 0xBB: case 0xB8: case 0xB7: return WACS_URCORNER;
    case 0xC0: case 0xC8: case 0xD4: case 0xD3: return WACS_LLCORNER;
    case 0xD9: case 0xBC: case 0xBE: case 0xBD: return WACS_LRCORNER;
    case 0xC3: case 0xCC: case 0xC6: case 0xC7: return WACS_LTEE;
    case 0xB4: case 0xB9: case 0xB5: case 0xB6: return WACS_RTEE;
    case 0xC2: case 0xCB: case 0xD1: case 0xD2: return WACS_TTEE;
    case 0xC1: case 0xCA: case 0xCF: case 0xD0: return WACS_BTEE;
    case 0xC5: case 0xCE: case 0xD8: case 0xD7: return WACS_PLUS;
    case 0xB0: return WACS_BOARD;
    case 0xB1: case 0xB2: return WACS_CKBOARD;
    case 0xDB: case 0xFE: return WACS_BLOCK;
    case 0x18: case 0x1E: return WACS_UARROW;
    case 0x19: case 0x1F: return WACS_DARROW;
    case 0x1A: case 0x10: return WACS_RARROW;
    case 0x1B: case 0x11: return WACS_LARROW;
    case 0x04: return WACS_DIAMOND;
    case 0x07: case 0xF9: case 0xFA: return WACS_BULLET;
    case 0xF8: return WACS_DEGREE;
    case 0xF1: return WACS_PLMINUS;
    case 0xE3: return WACS_PI;
    case 0xF3: return WACS_LEQUAL;
    case 0xF2: return WACS_GEQUAL;
    case 0x9C: return WACS_STERLING;
    default: return nullptr;
  }
}

// The letters of code page 437 without their accents, 80h to A5h.
constexpr char PLAIN_LETTERS[] = "CueaaaaceeeiiiAAEaAooouuyOUcLYPfaiounN";

void makeGlyphs() {
  for (int b = 0; b < 256; ++b) {
    const uint8_t byte = static_cast<uint8_t>(b);
    wchar_t text[2] = {static_cast<wchar_t>(unicodeOf(byte)), L'\0'};
    char encoded[MB_LEN_MAX];
    std::mbstate_t mb{};
    if (std::wcrtomb(encoded, text[0], &mb) == static_cast<size_t>(-1)) {
      if (const cchar_t* drawing = lineDrawing(byte)) {
        state.glyphs[b] = *drawing;
        continue;
      }
      text[0] = b >= 0x80 && b <= 0xA5 ? static_cast<wchar_t>(PLAIN_LETTERS[b - 0x80]) : L'?';
    }
    setcchar(&state.glyphs[b], text, A_NORMAL, 0, nullptr);
  }
}

short pairFor(int16_t foreground, int16_t background) {
  short& pair = state.pairs[foreground * 16 + background];
  if (pair == 0 && state.nextPair < COLOR_PAIRS && init_pair(state.nextPair, foreground, background) == OK)
    pair = state.nextPair++;
  return pair;
}

cchar_t cellGlyph(uint16_t cell, bool brightBackground) {
  const CellLook look = lookOf(static_cast<uint8_t>(cell >> 8), state.palette, brightBackground);
  const uint8_t byte = look.hidden ? ' ' : static_cast<uint8_t>(cell & 0xFF);
  wchar_t text[CCHARW_MAX + 1] = {};
  attr_t attributes = A_NORMAL;
  short unusedPair = 0;
  getcchar(&state.glyphs[byte], text, &attributes, &unusedPair, nullptr);
  if (look.bold) attributes |= A_BOLD;
  if (look.blink) attributes |= A_BLINK;
  if (look.underline) attributes |= A_UNDERLINE;
  if (look.reverse) attributes |= A_REVERSE;
  const short pair = look.foreground >= 0 ? pairFor(look.foreground, look.background) : 0;
  cchar_t glyph;
  setcchar(&glyph, text, attributes, pair, nullptr);
  return glyph;
}

void setCursorVisibility(int visibility) {
  if (visibility == state.cursorVisibility) return;
  curs_set(visibility);
  state.cursorVisibility = visibility;
}

void drawNotice() {
  werase(stdscr);
  char first[100];
  char second[100];
  std::snprintf(first, sizeof first, "tavo-browse needs a terminal of at least %d x %d;", MIN_COLUMNS, MIN_ROWS);
  std::snprintf(second, sizeof second, "this one is %d x %d. Enlarge it to go on.", state.columns, state.rows);
  const int row = std::max(0, state.rows / 2 - 1);
  mvwaddnstr(stdscr, row, 0, first, state.columns);
  mvwaddnstr(stdscr, row + 1, 0, second, state.columns);
  setCursorVisibility(0);
  wrefresh(stdscr);
  state.shown.assign(state.shown.size(), NOT_SHOWN);
}

// Takes the terminal's new size; a size other than the adapter's ends the
// wait for a key.
void followResize() {
  char drain[64];
  while (::read(state.resizePipe[0], drain, sizeof drain) > 0) {
  }
  int columns = 0;
  int rows = 0;
  if (!terminalSize(columns, rows)) return;
  if (columns != state.columns || rows != state.rows) {
    state.columns = columns;
    state.rows = rows;
    resizeterm(rows, columns);
  }
  clearok(curscr, TRUE);
  state.shown.assign(state.shown.size(), NOT_SHOWN);
  state.tooSmall = columns < MIN_COLUMNS || rows < MIN_ROWS;
  if (state.tooSmall) return;
  const VideoConfig config = video().config();
  if (config.columns != columns || config.rows != rows) {
    if (!state.resized) video().pushKey(BIOS_ESC);
    state.resized = true;
  }
}

bool resizePending() {
  pollfd p{state.resizePipe[0], POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// The terminal is gone: as a hang-up, even where SIGHUP is ignored.
void hangUp() {
  ::raise(SIGHUP);
  std::exit(128 + SIGHUP);
}

void push(uint16_t key) {
  if (key != 0 && !state.tooSmall) video().pushKey(key);
}

// Hands over every key the terminal has sent; false when there were none.
bool readKeys() {
  bool any = false;
  for (;;) {
    wint_t value = 0;
    const int kind = wget_wch(stdscr, &value);
    if (kind == ERR) break;
    any = true;
    if (kind == KEY_CODE_YES) {
      if (value != KEY_RESIZE) push(biosKeyOf({true, static_cast<uint32_t>(value)}));
      continue;
    }
    if (value == 0x1B) {
      // Esc with the next key already there is Alt held with that key.
      wint_t next = 0;
      const int nextKind = wget_wch(stdscr, &next);
      if (nextKind == OK) {
        if (const uint16_t alt = altBiosKeyOf(next)) {
          push(alt);
          continue;
        }
      }
      push(BIOS_ESC);
      if (nextKind == KEY_CODE_YES)
        push(biosKeyOf({true, static_cast<uint32_t>(next)}));
      else if (nextKind == OK)
        push(biosKeyOf({false, static_cast<uint32_t>(next)}));
      continue;
    }
    push(biosKeyOf({false, static_cast<uint32_t>(value)}));
  }
  return any;
}

void waitForInput() {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {state.resizePipe[0], POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return;  // a signal: look again
  if (fds[1].revents & POLLIN) {
    followResize();
    Terminal::present();
  }
  // Bytes that make no key yet (the start of a character) stay with ncurses
  // until the rest comes; only a terminal that is gone ends the wait.
  if ((fds[0].revents & POLLIN) && readKeys()) return;
  if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) hangUp();
}

void onKeyRead() {
  if (!state.running) return;
  Terminal::present();
  while (video().pendingKeys() == 0) waitForInput();
}

void installSignals() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = onResize;
  action.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &action, &state.previousWinch);

  // Its own stack, so that even a stack overflow gets the terminal back.
  state.altStack.resize(std::max<size_t>(SIGSTKSZ, 64 * 1024));
  stack_t stack{};
  stack.ss_sp = state.altStack.data();
  stack.ss_size = state.altStack.size();
  sigaltstack(&stack, nullptr);

  action.sa_handler = onFatalSignal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  state.fatalCount = 0;
  for (int signal : FIXED_FATAL_SIGNALS) state.fatal[state.fatalCount++] = signal;
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal = SIGRTMIN; signal <= SIGRTMAX && state.fatalCount < MAX_FATAL; ++signal)
    state.fatal[state.fatalCount++] = signal;
#endif
  for (size_t i = 0; i < state.fatalCount; ++i) {
    struct sigaction current {};
    if (sigaction(state.fatal[i], nullptr, &current) != 0) continue;
    // What the user chose to ignore (nohup) stays ignored.
    if (current.sa_handler == SIG_IGN) continue;
    state.fatalInstalled[i] = sigaction(state.fatal[i], &action, &state.previousFatal[i]) == 0;
  }
}

void restoreSignals() {
  for (size_t i = 0; i < state.fatalCount; ++i) {
    if (state.fatalInstalled[i]) sigaction(state.fatal[i], &state.previousFatal[i], nullptr);
    state.fatalInstalled[i] = false;
  }
  sigaction(SIGWINCH, &state.previousWinch, nullptr);
}

void closeResizePipe() {
  for (int& fd : state.resizePipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void stopAtExit() { Terminal::stop(); }

}  // namespace

bool Terminal::start(std::string& why) {
  if (state.running) return true;
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    why = "standard input and output must be a terminal";
    return false;
  }
  int columns = 0;
  int rows = 0;
  if (terminalSize(columns, rows) && (columns < MIN_COLUMNS || rows < MIN_ROWS)) {
    why = tooSmallText(columns, rows);
    return false;
  }
  const char* type = std::getenv("TERM");
  if (type == nullptr || *type == '\0') {
    why = "TERM is not set";
    return false;
  }
  int error = 0;
  // Asked first, so that an unknown type is refused before anything is sent.
  if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) {
    why = std::string("cannot use the terminal type '") + type + "'";
    return false;
  }
  const bool addressable = !capability("cup").empty();
  del_curterm(cur_term);
  if (!addressable) {
    why = std::string("the terminal type '") + type + "' cannot place the cursor";
    return false;
  }
  if (::pipe(state.resizePipe) != 0) {
    why = "cannot watch the terminal's size";
    return false;
  }
  for (int fd : state.resizePipe) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  state.haveSavedModes = ::tcgetattr(STDIN_FILENO, &state.savedModes) == 0;
  std::setlocale(LC_CTYPE, "");
  // Our own handlers first: ncurses installs none where one is set.
  installSignals();

  use_tioctl(TRUE);
  state.screen = newterm(nullptr, stdout, stdin);
  if (state.screen == nullptr) {
    state.restoreLength.store(0);
    restoreSignals();
    closeResizePipe();
    why = std::string("cannot use the terminal type '") + type + "'";
    return false;
  }
  set_term(state.screen);
  state.ownScreen = !capability("rmcup").empty();
  // Without a screen of its own the browser's last picture would stay.
  const std::string restore = capability("sgr0") + capability("op") + capability("cnorm") + capability("rmkx") +
                              (state.ownScreen ? capability("rmcup") : capability("clear"));
  const size_t length = std::min(restore.size(), sizeof state.restoreBytes);
  std::memcpy(state.restoreBytes, restore.data(), length);
  state.restoreLength.store(length);
  state.columns = COLS;
  state.rows = LINES;
  if (state.columns < MIN_COLUMNS || state.rows < MIN_ROWS) {
    endwin();
    delscreen(state.screen);
    state.screen = nullptr;
    state.restoreLength.store(0);
    restoreSignals();
    closeResizePipe();
    why = tooSmallText(state.columns, state.rows);
    return false;
  }
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  meta(stdscr, TRUE);
  set_escdelay(ESCAPE_DELAY_MS);
  for (const KeySequence& extra : extraSequences())
    if (key_defined(extra.sequence) == 0) define_key(extra.sequence, extra.keyCode);

  const char* noColour = std::getenv("NO_COLOR");
  if (has_colors() && !(noColour && *noColour) && start_color() == OK)
    state.palette = COLORS >= 16 ? Palette::COLOURS_16 : Palette::COLOURS_8;
  else
    state.palette = Palette::MONOCHROME;
  std::fill(std::begin(state.pairs), std::end(state.pairs), 0);
  state.nextPair = 1;
  makeGlyphs();

  state.cursorVisibility = -1;
  state.tooSmall = false;
  state.resized = false;
  state.shown.clear();
  state.capture.start();
  state.running = true;
  if (!state.atExitRegistered) {
    std::atexit(stopAtExit);
    state.atExitRegistered = true;
  }
  return true;
}

void Terminal::stop() {
  if (!state.running) return;
  state.running = false;
  setCursorVisibility(1);
  if (!state.ownScreen) {
    werase(stdscr);
    wrefresh(stdscr);
  }
  endwin();
  delscreen(state.screen);
  state.screen = nullptr;
  state.restoreLength.store(0);
  state.capture.stop();
  restoreSignals();
  closeResizePipe();
}

bool Terminal::running() { return state.running; }

Palette Terminal::palette() { return state.palette; }

void Terminal::configureAdapter() {
  const bool mono = state.palette == Palette::MONOCHROME;
  VideoAdapter& adapter = video();
  adapter.configure(mono ? 7 : 3, mono ? AdapterKind::MDA : AdapterKind::VGA,
                    static_cast<int16_t>(std::max(state.columns, MIN_COLUMNS)),
                    static_cast<int16_t>(std::max(state.rows, MIN_ROWS)));
  if (state.running) adapter.setKeyReadHook(onKeyRead);
  state.resized = false;
  state.shown.clear();
}

void Terminal::present() {
  if (!state.running) return;
  if (resizePending()) followResize();
  if (state.tooSmall) {
    drawNotice();
    return;
  }
  const VideoAdapter& adapter = video();
  const VideoConfig config = adapter.config();
  const uint16_t segment = adapter.displaySegment();
  const bool brightBackground = adapter.brightBackground();
  const size_t cells = static_cast<size_t>(config.columns) * static_cast<size_t>(config.rows);
  if (state.shown.size() != cells) state.shown.assign(cells, NOT_SHOWN);
  const int rows = std::min<int>(config.rows, LINES);
  const int columns = std::min<int>(config.columns, COLS);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      const uint32_t cell = static_cast<uint32_t>(y) * static_cast<uint32_t>(config.columns) + static_cast<uint32_t>(x);
      const uint16_t value = adapter.readCell(segment, cell);
      if (state.shown[cell] == value) continue;
      state.shown[cell] = value;
      const cchar_t glyph = cellGlyph(value, brightBackground);
      mvwadd_wch(stdscr, y, x, &glyph);
    }
  }
  const bool cursorShown = (adapter.cursorShape() & HIDDEN_CURSOR_BIT) == 0 && adapter.cursorRow() >= 0 &&
                           adapter.cursorRow() < rows && adapter.cursorColumn() >= 0 &&
                           adapter.cursorColumn() < columns;
  if (cursorShown) wmove(stdscr, adapter.cursorRow(), adapter.cursorColumn());
  setCursorVisibility(cursorShown ? 1 : 0);
  wrefresh(stdscr);
}

bool Terminal::takeResize() {
  if (!state.resized) return false;
  state.resized = false;
  return true;
}

std::string Terminal::takeMessages() { return state.capture.take(); }

}  // namespace platform::terminal
