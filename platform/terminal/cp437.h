// The PC's character set, code page 437, in Unicode: what a cell's character
// byte looks like on a terminal, and which byte a typed character is.
#pragma once

#include <cstdint>

namespace platform::terminal {

// The character the PC shows for the byte: box drawing, shades, arrows and
// the glyphs of the control bytes included. Byte 0 shows as a space.
char32_t unicodeOf(uint8_t cp437);

// The byte that shows as the character; -1 when code page 437 has none.
int cp437Of(char32_t character);

}  // namespace platform::terminal
