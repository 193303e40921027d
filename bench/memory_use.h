// A tool's memory as the kernel counts it: a run as a child, watched from
// here, with the last reading taken in the moment before its exit, when
// every mapping and allocation of the run is still in place. The tool is
// not changed for it and writes what it always writes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Resident sizes in kB, from /proc/PID/status.
struct MemoryUse {
  uint64_t peak = 0;      // VmHWM: the whole run's peak resident size
  uint64_t anonMax = 0;   // the largest RssAnon sampled during the run
  uint64_t fileMax = 0;   // the largest RssFile sampled during the run
  uint64_t anonExit = 0;  // RssAnon just before exit
  uint64_t fileExit = 0;  // RssFile just before exit
};

struct StatusReading {
  uint64_t peak = 0, anon = 0, file = 0;
};

inline bool readStatus(pid_t pid, StatusReading& r) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[256];
  int seen = 0;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "VmHWM: %llu kB", &kb) == 1) r.peak = kb, ++seen;
    else if (std::sscanf(line, "RssAnon: %llu kB", &kb) == 1) r.anon = kb, ++seen;
    else if (std::sscanf(line, "RssFile: %llu kB", &kb) == 1) r.file = kb, ++seen;
  }
  std::fclose(f);
  return seen == 3;
}

// Runs the tool on the store with its output thrown away, sampling its
// status every millisecond and once more at its exit (a ptrace exit stop).
// True on status 0 with every reading taken.
inline bool runToolWatched(const std::string& program, const std::string& home, MemoryUse& use) {
  use = MemoryUse();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TAVO=", 5) != 0 && std::strncmp(*e, "TMP=", 4) != 0) env.push_back(*e);
  env.push_back("TAVO=" + home);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  int status = 0;
  // The first stop comes right after the exec.
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return false;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  bool atExit = false;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) {
      StatusReading now;
      if (readStatus(pid, now)) {
        use.anonMax = std::max(use.anonMax, now.anon);
        use.fileMax = std::max(use.fileMax, now.file);
      }
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
      continue;
    }
    if (r != pid) return false;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      StatusReading last;
      if (readStatus(pid, last)) {
        atExit = true;
        use.peak = last.peak;
        use.anonExit = last.anon;
        use.fileExit = last.file;
        use.anonMax = std::max(use.anonMax, last.anon);
        use.fileMax = std::max(use.fileMax, last.file);
      }
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else if (WIFSTOPPED(status)) {
      // A signal for the tool: it gets it as without the watch.
      const int sig = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig)));
    }
  }
  return atExit && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench
