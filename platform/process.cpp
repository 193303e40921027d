#include "platform/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace platform {

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The name of the file behind a descriptor, where the system shows one
// without opening anything: a process out of descriptors has none to spare.
std::string nameOf(int fd) {
  for (const char* dir : {"/proc/self/fd/", "/dev/fd/"}) {
    const std::string link = dir + std::to_string(fd);
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) < sizeof target) return std::string(target, static_cast<size_t>(n));
  }
  return std::string();
}

}  // namespace

bool openClosedStandardFiles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (isOpen(fd)) continue;
    int opened;
    do opened = ::open("/dev/null", O_RDWR);
    while (opened < 0 && errno == EINTR);
    if (opened < 0) return false;
    // The lowest free number, so fd itself: those below it are open.
    if (opened != fd) {
      const int moved = ::dup2(opened, fd);
      const int err = errno;
      ::close(opened);
      if (moved != fd) {
        errno = err;
        return false;
      }
    }
  }
  return true;
}

size_t raiseDescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SIZE_MAX;
  if (limit.rlim_cur != RLIM_INFINITY && (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max)) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Some systems refuse an unlimited soft limit; the one in force stays.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > SIZE_MAX) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur);
}

std::string openDescriptorSummary() {
  // Only ever asked after a run ran out: then the limit is what bounds the
  // numbers in use, and a huge one is not probed to its end.
  constexpr int MAX_PROBED = 65536;
  struct rlimit limit;
  const bool limited = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  const int probed = limited ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, MAX_PROBED)) : MAX_PROBED;
  size_t open = 0;
  size_t standard = 0;
  size_t unnamed = 0;
  std::map<std::string, size_t> byDirectory;
  for (int fd = 0; fd < probed; ++fd) {
    if (!isOpen(fd)) continue;
    ++open;
    if (fd <= 2) {
      ++standard;
      continue;
    }
    const std::string name = nameOf(fd);
    const size_t slash = name.find_last_of('/');
    if (name.empty() || name[0] != '/' || slash == std::string::npos) {
      ++unnamed;
      continue;
    }
    ++byDirectory[slash == 0 ? "/" : name.substr(0, slash)];
  }
  std::vector<std::pair<std::string, size_t>> counts(byDirectory.begin(), byDirectory.end());
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text = std::to_string(open) + " open";
  if (limited) text += " (limit " + std::to_string(limit.rlim_cur) + ")";
  text += ": " + std::to_string(standard) + " standard";
  for (const auto& [dir, n] : counts) text += ", " + std::to_string(n) + " in " + dir;
  if (unnamed != 0) text += ", " + std::to_string(unnamed) + " other";
  return text;
}

}  // namespace platform
