// What the browser needs of the display beyond the emulated adapter: the
// terminal in the program, a script in the tests.
#pragma once

#include <string>

namespace browse {

class Console {
 public:
  virtual ~Console() = default;
  // Configures the emulated adapter for the display as it is now (size and
  // mode), with the window library's objects torn down.
  virtual void configureAdapter() = 0;
  // Shows the screen now, in the middle of a long load.
  virtual void show() = 0;
  // True, once, when the display changed size; the key read that saw it
  // handed out Esc.
  virtual bool takeResize() = 0;
  // What was written to standard error since the last call.
  virtual std::string takeMessages() = 0;
};

}  // namespace browse
