#include "platform/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace platform {

void setInterruptIgnored(bool ignored) { std::signal(SIGINT, ignored ? SIG_IGN : SIG_DFL); }

bool interruptIgnored() {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler == SIG_IGN;
}

void setBrokenPipeIgnored(bool ignored) { std::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL); }

int brokenPipeStatus() { return 128 + SIGPIPE; }

namespace {

struct Slot {
  std::atomic<bool> used{false};
  char path[RemovedOnSignal::MAX_PATH];
};
Slot slots[RemovedOnSignal::MAX_FILES];

constexpr int STOP_SIGNALS[] = {SIGINT, SIGHUP, SIGTERM};

// Only what a signal handler may call: unlink, then the signal again with
// its default action, which ends the process.
void removeAndStop(int sig) {
  std::atomic_signal_fence(std::memory_order_acquire);
  for (Slot& s : slots)
    if (s.used.load(std::memory_order_relaxed)) ::unlink(s.path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installOnce() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : STOP_SIGNALS) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = removeAndStop;
    sigfillset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace

RemovedOnSignal::RemovedOnSignal(const char* path) : slot_(-1) {
  if (std::strlen(path) >= MAX_PATH) return;
  installOnce();
  for (size_t i = 0; i < MAX_FILES; ++i) {
    if (slots[i].used.load(std::memory_order_relaxed)) continue;
    std::strcpy(slots[i].path, path);
    std::atomic_signal_fence(std::memory_order_release);
    slots[i].used.store(true, std::memory_order_relaxed);
    slot_ = static_cast<int>(i);
    return;
  }
}

RemovedOnSignal::~RemovedOnSignal() {
  if (slot_ >= 0) slots[slot_].used.store(false, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_release);
}

}  // namespace platform
