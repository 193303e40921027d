// The back end in a real pseudo-terminal: however the program ends, the
// terminal is given back (normal screen, cursor shown, line mode) and what
// was said on standard error meanwhile comes after that; and the bytes a
// terminal sends reach the keyboard as the PC's keys.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// xterm's strings, as its terminal description has them.
const std::string ENTER_SCREEN = "\033[?1049h";
const std::string LEAVE_SCREEN = "\033[?1049l";
const std::string HIDE_CURSOR = "\033[?25l";
const std::string SHOW_CURSOR = "\033[?25h";
// The terminal, back in line mode, ends lines with CR LF.
const std::string MESSAGE = "probe: said while the terminal was taken\r\n";

struct ProbeRun {
  std::string output;  // everything the terminal received
  int status = -1;     // exit status, or 128 + signal
  termios modes{};     // the terminal's modes after the end
};

// Runs the probe in a new pseudo-terminal of the given size; `input` is
// typed once the screen is up (and the master closed after it when
// `hangUp` is set).
ProbeRun runProbe(const std::string& mode, unsigned short columns, unsigned short rows,
             const std::vector<std::string>& input = {}, bool hangUp = false, const char* term = "xterm") {
  ProbeRun run;
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    setenv("TERM", term, 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    unsetenv("NO_COLOR");
    execl(TAVO_TERMINAL_PROBE, TAVO_TERMINAL_PROBE, mode.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t typed = 0;
  bool open = true;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (open && poll(&p, 1, 50) > 0) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // the probe is gone: EIO
      run.output.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // Quiet: the screen is up; type the next piece.
    if (open && typed < input.size() && run.output.find("probe screen") != std::string::npos) {
      const std::string& piece = input[typed++];
      if (write(master, piece.data(), piece.size()) < 0) break;
    } else if (open && hangUp && typed == input.size() && run.output.find("probe screen") != std::string::npos) {
      // The modes must be read while the terminal is still there.
      tcgetattr(master, &run.modes);
      close(master);
      open = false;
    }
    if (!open) usleep(10000);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
  }
  if (run.status < 0) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  if (open) {
    // What is left to read, then the modes the probe left.
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) break;
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      run.output.append(buffer, static_cast<size_t>(n));
    }
    tcgetattr(master, &run.modes);
    close(master);
  }
  return run;
}

void expectGivenBack(const ProbeRun& run, const std::string& what) {
  const size_t entered = run.output.rfind(ENTER_SCREEN);
  ASSERT_NE(entered, std::string::npos) << what << ": the screen was never taken:\n" << run.output;
  const size_t left = run.output.rfind(LEAVE_SCREEN);
  EXPECT_TRUE(left != std::string::npos && left > entered) << what << ": the normal screen is not back";
  const size_t hidden = run.output.rfind(HIDE_CURSOR);
  const size_t shown = run.output.rfind(SHOW_CURSOR);
  EXPECT_TRUE(hidden != std::string::npos) << what << ": the probe hides the cursor";
  EXPECT_TRUE(shown != std::string::npos && shown > hidden) << what << ": the cursor is not shown again";
  const size_t message = run.output.find("probe: said");
  EXPECT_TRUE(message != std::string::npos && message > left)
      << what << ": the message is not written after the terminal is back";
}

struct Ending {
  std::string mode;
  int status;
};

std::string raising(int signal) { return "raise:" + std::to_string(signal); }
std::string passedOn(int signal) { return "passed-on:" + std::to_string(signal); }

TEST(TerminalEnds, GivenBackHoweverTheProgramEnds) {
  const Ending endings[] = {
      {"return", 0},
      {"exit", 255},
      {"term", 128 + SIGTERM},
      {"segv", 128 + SIGSEGV},
      {"abort", 128 + SIGABRT},
      // Signals that end a program by default, less common than those.
#ifdef __linux__
      {raising(SIGPWR), 128 + SIGPWR},
      {raising(SIGIO), 128 + SIGIO},
      {raising(SIGSTKFLT), 128 + SIGSTKFLT},
#endif
      {raising(SIGRTMIN), 128 + SIGRTMIN},
      {raising(SIGRTMAX), 128 + SIGRTMAX},
      // A handler of the program's own, installed later, hands the signal
      // to the terminal's: it must still end the program, not come back.
      {passedOn(SIGBUS), 128 + SIGBUS},
      {passedOn(SIGTERM), 128 + SIGTERM},
  };
  for (const Ending& e : endings) {
    const ProbeRun run = runProbe(e.mode, 80, 25);
    EXPECT_EQ(run.status, e.status) << e.mode;
    expectGivenBack(run, e.mode);
    // Line mode and echo are back on the terminal.
    EXPECT_TRUE(run.modes.c_lflag & ICANON) << e.mode;
    EXPECT_TRUE(run.modes.c_lflag & ECHO) << e.mode;
  }
}

TEST(TerminalEnds, AHangUpEndsTheWaitForAKey) {
  const ProbeRun run = runProbe("wait", 80, 25, {}, true);
  EXPECT_EQ(run.status, 128 + SIGHUP);
}

TEST(TerminalStart, ATerminalThatCannotBeUsedIsRefusedUntouched) {
  const struct {
    const char* term;
    const char* message;
  } terms[] = {{"dumb", "probe: the terminal type 'dumb' cannot place the cursor\r\n"},
               {"no-such-terminal", "probe: cannot use the terminal type 'no-such-terminal'\r\n"},
               {"", "probe: TERM is not set\r\n"}};
  for (const auto& t : terms) {
    const ProbeRun run = runProbe("return", 80, 25, {}, false, t.term);
    EXPECT_EQ(run.status, 2) << t.term;
    EXPECT_EQ(run.output, t.message) << t.term;
  }
}

// Without a screen of its own, the terminal is cleared at the end rather
// than left with the browser's last picture.
TEST(TerminalEnds, ATerminalWithoutAScreenOfItsOwnIsCleared) {
  const ProbeRun run = runProbe("return", 80, 25, {}, false, "vt100");
  EXPECT_EQ(run.status, 0);
  const size_t screen = run.output.find("probe screen");
  ASSERT_NE(screen, std::string::npos) << run.output;
  // vt100's clear: home, then erase to the end.
  EXPECT_NE(run.output.find("\033[H\033[J", screen), std::string::npos) << run.output;
  EXPECT_TRUE(run.modes.c_lflag & ICANON);
}

TEST(TerminalStart, SmallerThan80By25IsRefusedUntouched) {
  const struct {
    unsigned short columns, rows;
  } sizes[] = {{79, 25}, {80, 24}, {40, 10}};
  for (const auto& s : sizes) {
    const ProbeRun run = runProbe("return", s.columns, s.rows);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "probe: the terminal is " + std::to_string(s.columns) + " x " + std::to_string(s.rows) +
                              "; tavo-browse needs at least 80 x 25\r\n");
  }
}

// The bytes xterm sends for its keys, one key a write: the cursor keys as
// in the keypad mode that the back end asks for, and as a terminal sends
// them that ignores the request.
TEST(TerminalKeys, XtermsSequencesReachTheKeyboardAsBiosKeys) {
  const std::vector<std::string> keys = {
      "\033OA", "\033OB", "\033OD", "\033OC", "\033OH", "\033OF", "\033[5~", "\033[6~", "\033OP", "\033[21~",
      "\r",     "\t",     "\177",   "a",      "Z",      "5",      "\016",   "\033x",  "\303\251", "\033[A",
      "\033[B", "\033[D", "\033[C", "\033[H", "\033[F", "\033[1~", "\033[4~", "\033[3~", "\033OM",
      // A byte that makes no character is dropped, and the wait goes on.
      "\251",   "\033",
  };
  const ProbeRun run = runProbe("keys", 80, 25, keys);
  EXPECT_EQ(run.status, 0);
  expectGivenBack(run, "keys");
  const size_t start = run.output.find(MESSAGE);
  ASSERT_NE(start, std::string::npos) << run.output;
  std::string echoed = run.output.substr(start + MESSAGE.size());
  // The terminal turns line feeds into CR LF now that it is in line mode.
  std::string lines;
  for (char c : echoed)
    if (c != '\r') lines += c;
  EXPECT_EQ(lines,
            "4800\n5000\n4B00\n4D00\n4700\n4F00\n4900\n5100\n3B00\n4400\n"
            "1C0D\n0F09\n0E08\n1E61\n2C5A\n0635\n310E\n2D00\n0082\n4800\n"
            "5000\n4B00\n4D00\n4700\n4F00\n4700\n4F00\n5300\nE00D\n011B\n");
}

}  // namespace
