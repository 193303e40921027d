#include "platform/interrupt.h"

#include <signal.h>

#include <csignal>

namespace platform {

void setInterruptIgnored(bool ignored) { std::signal(SIGINT, ignored ? SIG_IGN : SIG_DFL); }

bool interruptIgnored() {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler == SIG_IGN;
}

}  // namespace platform
