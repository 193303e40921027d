// What a program asks of the system about itself: its standard descriptors
// and how many descriptors it may hold.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A
// program started with one of them closed would otherwise hand that number
// to the next file it opens, and its output would go into that file. The
// first thing a program's main does, before anything is opened. False, with
// errno set, when /dev/null cannot be opened.
bool openClosedStandardFiles();

// Raises the soft limit on open descriptors to the hard one, where the
// system lets it, and returns the limit then in force (a large number when
// there is none).
size_t raiseDescriptorLimit();

// What holds the process's descriptors, for a message after a run ran out
// of them: "N open (limit L): 3 standard, 40 in /store/news, ..." with the
// files counted by their directory where the system tells their names.
std::string openDescriptorSummary();

}  // namespace platform
