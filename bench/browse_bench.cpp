// tavo-browse in a pseudo-terminal of 80 x 25 against the floor of its work,
// measured in the same run:
//
//   start:  from the start of the program to its first whole screen (the
//           group list, with every group's article count); floor: every
//           overview file read whole, plus a program that takes the same
//           terminal and shows one screen.
//   open:   from Enter on the largest group to its list of articles on
//           screen; floor: that group's overview file read whole.
//
// Program and floor alternate in every round; the figures are medians, with
// min and max. The store is made under TMPDIR, of the earlier release and
// then converted, and both are measured.
//
//   browse_bench [ROUNDS [ARTICLES [GROUPS]]]      default: 7 100000 8
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/scratch_dir.h"
#include "test_support/tools.h"
#include "tools/storegen/storegen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

// A program in a new pseudo-terminal, read as it writes.
class Pty {
 public:
  Pty(const char* program, const std::string& home) {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 25;
    pid_ = forkpty(&fd_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      setenv("TAVO", home.c_str(), 1);
      setenv("TERM", "xterm-256color", 1);
      setenv("LC_ALL", "C.UTF-8", 1);
      execl(program, program, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Pty() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // Reads until the output since the last call holds `text`; false after 10 s.
  bool waitFor(const std::string& text) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (out_.find(text) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      out_.append(buffer, static_cast<size_t>(n));
    }
    out_.clear();
    return true;
  }
  // Reads until the program has written nothing for a tenth of a second.
  void settle() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) break;
      char buffer[65536];
      if (read(fd_, buffer, sizeof buffer) <= 0) break;
    }
    out_.clear();
  }
  void type(const std::string& keys) { [[maybe_unused]] ssize_t n = write(fd_, keys.data(), keys.size()); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

double readWhole(const std::vector<std::string>& files) {
  const Clock::time_point start = Clock::now();
  std::vector<char> buffer(1 << 16);
  size_t total = 0;
  for (const std::string& f : files) {
    const int fd = open(f.c_str(), O_RDONLY);
    if (fd < 0) continue;
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<size_t>(n);
    close(fd);
  }
  const double ms = msSince(start);
  if (total == 0) std::fprintf(stderr, "no overview file read\n");
  return ms;
}

struct Stats {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double median() {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double min() { return *std::min_element(v.begin(), v.end()); }
  double max() { return *std::max_element(v.begin(), v.end()); }
  std::string text() {
    char s[96];
    std::snprintf(s, sizeof s, "median %7.1f ms (min %.1f, max %.1f)", median(), min(), max());
    return s;
  }
};

void measure(const std::string& home, const storegen::Manifest& m, int rounds, const char* what) {
  std::vector<std::string> overviews;
  size_t largest = 0;
  for (size_t i = 0; i < m.groups.size(); ++i) {
    overviews.push_back(home + "/overview/" + m.groups[i].diskFile);
    if (m.groups[i].records.size() > m.groups[largest].records.size()) largest = i;
  }
  const std::string name = m.groups[largest].name;
  Stats start, startFloor, open, openFloor;
  for (int r = 0; r < rounds; ++r) {
    {
      // The floor of the start: the same terminal taken, one screen shown.
      const double read = readWhole(overviews);
      const Clock::time_point t = Clock::now();
      Pty probe(TERMINAL_PROBE, home);
      if (!probe.waitFor("probe screen")) std::fprintf(stderr, "the probe showed nothing\n");
      startFloor.add(read + msSince(t));
    }
    Pty browser(BROWSE_PROGRAM, home);
    Clock::time_point t = Clock::now();
    if (!browser.waitFor("letters: find a group by name")) {
      std::fprintf(stderr, "no group list\n");
      std::exit(1);
    }
    start.add(msSince(t));
    openFloor.add(readWhole({overviews[largest]}));
    // To the group by its name, then Enter.
    browser.type(name);
    browser.settle();
    t = Clock::now();
    browser.type("\r");
    if (!browser.waitFor("digits: find by number")) {
      std::fprintf(stderr, "no article list\n");
      std::exit(1);
    }
    open.add(msSince(t));
  }
  const size_t n = m.groups[largest].records.size();
  std::printf("%s store:\n", what);
  std::printf("  start, to the group list   %s\n", start.text().c_str());
  std::printf("  floor (overviews + screen) %s\n", startFloor.text().c_str());
  std::printf("  start / floor              %.2f\n", start.median() / startFloor.median());
  std::printf("  open %s (%zu)\n    to its articles          %s\n", name.c_str(), n, open.text().c_str());
  std::printf("  floor (its overview file)  %s\n", openFloor.text().c_str());
  std::printf("  open / floor               %.2f\n", open.median() / openFloor.median());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  storegen::GenOptions o;
  o.seed = 7;
  o.articles = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 100000;
  o.groups = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 8;
  o.days = 30;
  const testsupport::ScratchDir dir("browse-bench");
  const std::string home = dir / "store";
  storegen::Manifest m;
  std::string error;
  if (!storegen::generateStore(o, home, &m, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (testsupport::runQuietlyOn(testsupport::REHIST, home) != 0) {
    std::fprintf(stderr, "rehist failed\n");
    return 1;
  }
  std::printf("%u articles in %u groups, %d rounds\n", o.articles, o.groups, rounds);
  measure(home, m, rounds, "earlier release");
  if (testsupport::runQuietlyOn(testsupport::CONVERT, home) != 0) {
    std::fprintf(stderr, "convert failed\n");
    return 1;
  }
  measure(home, m, rounds, "converted");
  return 0;
}
