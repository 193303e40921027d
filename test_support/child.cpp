#include "test_support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace testsupport {

namespace {

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// Starts the program with standard output and error on `out` and `err`, or
// on /dev/null where they are -1, and the descriptors in `closed` closed.
// Errno is set when it could not start.
bool spawn(const std::string& program, const std::vector<std::string>& args, const Environment& set,
           const std::vector<std::string>& unset, int out, int err, pid_t& pid,
           const std::vector<int>& closed = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = set.count(name) > 0;
    for (const std::string& u : unset) drop = drop || u == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Each is open by now, so its close cannot fail.
  for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
  // The child starts with every signal at its default disposition and none
  // blocked, whatever the test runner inherited (a background shell ignores
  // SIGINT), so a test of the program's own handling means something.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc;
  {
    std::lock_guard<std::mutex> spawning(spawnMutex());
    rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) errno = rc;
  return rc == 0;
}

}  // namespace

std::mutex& spawnMutex() {
  static std::mutex m;
  return m;
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const Environment& set,
              const std::vector<std::string>& unset) {
  std::unique_ptr<Child> child = Child::start(program, args, set, unset);
  if (!child) {
    RunResult failed;
    failed.err = "spawn failed: " + program + ": " + std::strerror(errno);
    return failed;
  }
  return child->wait();
}

RunResult runWithClosed(const std::vector<int>& closed, const std::string& program,
                        const std::vector<std::string>& args, const Environment& set,
                        const std::vector<std::string>& unset) {
  std::unique_ptr<Child> child = Child::startClosing(closed, program, args, set, unset);
  if (!child) {
    RunResult failed;
    failed.err = "spawn failed: " + program + ": " + std::strerror(errno);
    return failed;
  }
  return child->wait();
}

int runQuietly(const std::string& program, const std::vector<std::string>& args, const Environment& set,
               const std::vector<std::string>& unset) {
  pid_t pid;
  if (!spawn(program, args, set, unset, -1, -1, pid)) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return statusOf(status);
}

std::unique_ptr<Child> Child::start(const std::string& program, const std::vector<std::string>& args,
                                    const Environment& set, const std::vector<std::string>& unset) {
  return startClosing({}, program, args, set, unset);
}

std::unique_ptr<Child> Child::startClosing(const std::vector<int>& closed, const std::string& program,
                                           const std::vector<std::string>& args, const Environment& set,
                                           const std::vector<std::string>& unset) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return nullptr;
  }
  pid_t pid;
  const bool started = spawn(program, args, set, unset, outPipe[1], errPipe[1], pid, closed);
  const int spawnErrno = errno;
  close(outPipe[1]);
  close(errPipe[1]);
  if (!started) {
    close(outPipe[0]);
    close(errPipe[0]);
    errno = spawnErrno;
    return nullptr;
  }
  std::unique_ptr<Child> child(new Child);
  child->pid_ = pid;
  child->fds_[0] = outPipe[0];
  child->fds_[1] = errPipe[0];
  return child;
}

Child::~Child() {
  for (int& fd : fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Child::pump() {
  if (fds_[0] < 0 && fds_[1] < 0) return false;
  pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  if (poll(fds, 2, -1) < 0) return errno == EINTR;
  std::string* sinks[2] = {&result_.out, &result_.err};
  for (int i = 0; i < 2; ++i) {
    if (fds_[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t n = read(fds_[i], buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<size_t>(n));
    } else {
      close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return true;
}

bool Child::waitForOutput(const std::string& text) {
  while (result_.out.find(text) == std::string::npos) {
    if (!pump()) return false;
  }
  return true;
}

bool Child::signal(int number) { return pid_ > 0 && kill(pid_, number) == 0; }

bool Child::waitUntilStopped() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  if (r == pid_ && WIFSTOPPED(status)) return true;
  pid_ = -1;
  result_.status = r == -1 ? -1 : statusOf(status);
  return false;
}

RunResult Child::wait() {
  while (pump()) {
  }
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    result_.status = statusOf(status);
  }
  return result_;
}

}  // namespace testsupport
