#include "tests/support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += digits[static_cast<unsigned char>(bytes[i]) >> 4];
    s += digits[static_cast<unsigned char>(bytes[i]) & 15];
  }
  return s;
}

std::mutex& spawnMutex() {
  static std::mutex m;
  return m;
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& set, const std::vector<std::string>& unset) {
  std::unique_ptr<Child> child = Child::start(program, args, set, unset);
  if (!child) {
    RunResult failed;
    failed.err = "spawn failed: " + program + ": " + std::strerror(errno);
    return failed;
  }
  return child->wait();
}

std::unique_ptr<Child> Child::start(const std::string& program, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& set,
                                    const std::vector<std::string>& unset) {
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

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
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
  pid_t pid;
  int rc;
  {
    std::lock_guard<std::mutex> spawning(spawnMutex());
    rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    errno = rc;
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

RunResult Child::wait() {
  while (pump()) {
  }
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (WIFEXITED(status)) result_.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result_.status = 128 + WTERMSIG(status);
  }
  return result_;
}

const std::string& rehistProgram() {
  static const std::string p = TAVO_REHIST;
  return p;
}
const std::string& convertProgram() {
  static const std::string p = TAVO_CONVERT;
  return p;
}
const std::string& dbmdumpProgram() {
  static const std::string p = TAVO_DBMDUMP;
  return p;
}
const std::string& exportProgram() {
  static const std::string p = TAVO_EXPORT;
  return p;
}

const std::string& faultRunnerProgram() {
  static const std::string p = TAVO_FAULT_RUNNER;
  return p;
}

std::optional<FaultCounts> readFaultCounts(const std::string& countsFile) {
  std::ifstream in(countsFile);
  FaultCounts c;
  if (!(in >> c.writes >> c.reads >> c.opens >> c.fired)) return std::nullopt;
  return c;
}

}  // namespace e2e
