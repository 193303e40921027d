#include "tools/convert/run.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/error_text.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "store/store.h"

std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

void reportError(const std::string& path, int err) {
  if (outOfDescriptors(err)) {
    std::fprintf(stderr, "%s: %s; %s\n", path.c_str(), platform::errorText(err),
                 platform::openDescriptorSummary().c_str());
    return;
  }
  std::fprintf(stderr, "%s: %s\n", path.c_str(), platform::errorText(err));
}

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

void endRun() {
  stopThreads();
  (void)store.closeDatabases();
  std::exit(255);
}

void failRun(const std::string& path, int err) {
  reportError(path, err);
  endRun();
}

void syncDirectoryOf(const std::string& path) {
  const std::string dir = directoryOf(path);
  if (platform::current().syncDirectory(dir.c_str()) != 0) failRun(dir, errno);
}

std::thread threadLeavingSignals(std::function<void()> body) {
  sigset_t all, old;
  sigfillset(&all);
  for (int own : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) sigdelset(&all, own);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
}
