// The browser: the screens over the started store, until Esc leaves the
// group list.
#pragma once

#include <chrono>

#include "tools/browse/console.h"

namespace browse {

struct Options {
  // How long a load runs before its box with the indicator appears.
  std::chrono::milliseconds loadingDelay{100};
};

// Takes the display's size (the window library's objects are built again
// over it, as at the start of a program), then runs the screens. The exit
// status.
int run(Console& console, const Options& options = {});

}  // namespace browse
