// Ctrl-C and Ctrl-Break. The DOS tools turned the break check off while they
// held files open; here SIGINT is ignored for as long.
//
// Also the other signals a program that writes a stream meets: a reader that
// goes away (SIGPIPE), and being told to stop while a file of its own is
// half written.
#pragma once

#include <cstddef>

namespace platform {

// SIGINT ignored, or back at its default.
void setInterruptIgnored(bool ignored);
// Whether SIGINT is ignored right now.
bool interruptIgnored();

// A write to a pipe whose reader has gone fails with EPIPE instead of ending
// the process, or, back at the default, ends it.
void setBrokenPipeIgnored(bool ignored);
// The exit status of a program that stops quietly at a broken pipe: the one
// a shell shows for a program the signal ended.
int brokenPipeStatus();

// A file of the program's own that must not outlive an interrupt, hang-up or
// termination signal: for as long as this object lives, such a signal
// removes the file first and then ends the process as it would have. A
// signal that is ignored stays ignored. At most MAX_FILES paths at once, each
// shorter than MAX_PATH; one past that is not removed.
class RemovedOnSignal {
 public:
  static constexpr size_t MAX_FILES = 64;
  static constexpr size_t MAX_PATH = 4096;

  explicit RemovedOnSignal(const char* path);
  ~RemovedOnSignal();
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

 private:
  int slot_;
};

}  // namespace platform
