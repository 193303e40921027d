// Ctrl-C and Ctrl-Break. The DOS tools turned the break check off while they
// held files open; here SIGINT is ignored for as long.
#pragma once

namespace platform {

// SIGINT ignored, or back at its default.
void setInterruptIgnored(bool ignored);
// Whether SIGINT is ignored right now.
bool interruptIgnored();

}  // namespace platform
