#include "platform/terminal/message_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform::terminal {

namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Copies what the pipe holds to fd; only system calls.
void drainTo(int from, int to) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += w;
    }
  }
}

}  // namespace

bool MessageCapture::start() {
  if (active()) return true;
  int ends[2];
  if (::pipe(ends) != 0) return false;
  std::fflush(stderr);
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
    if (saved >= 0) ::close(saved);
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  ::close(ends[1]);
  // A full pipe drops a message rather than stopping the program.
  setNonBlocking(STDERR_FILENO);
  setNonBlocking(ends[0]);
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  saved_ = saved;
  pipe_ = ends[0];
  return true;
}

std::string MessageCapture::take() {
  std::string text;
  if (!active()) return text;
  std::fflush(stderr);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

void MessageCapture::stop() {
  if (!active()) return;
  std::fflush(stderr);
  stopFromSignal();
}

void MessageCapture::stopFromSignal() {
  if (saved_ < 0) return;
  const int saved = saved_;
  saved_ = -1;
  // The pipe's only write end goes, so the read below ends with its data.
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  drainTo(pipe_, STDERR_FILENO);
  ::close(pipe_);
  pipe_ = -1;
}

}  // namespace platform::terminal
