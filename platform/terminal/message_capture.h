// Standard error while the browser owns the terminal: whatever the store
// library reports there would land in the middle of the screen. It goes into
// a pipe instead, to be shown in a message box, and what is left when the
// capture ends (a fatal error's message) reaches the real standard error
// after the terminal is restored.
#pragma once

#include <string>

namespace platform::terminal {

class MessageCapture {
 public:
  MessageCapture() = default;
  ~MessageCapture() { stop(); }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  // False, with standard error left as it was, when no pipe can be had.
  bool start();
  bool active() const { return saved_ >= 0; }
  // What was written since the capture began or since the last take.
  std::string take();
  // Standard error back as it was, and what was not taken written to it.
  void stop();
  // The same from a signal handler: system calls only, nothing allocated.
  void stopFromSignal();

 private:
  int saved_ = -1;  // the real standard error
  int pipe_ = -1;   // the read end
};

}  // namespace platform::terminal
