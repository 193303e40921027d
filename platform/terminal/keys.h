// The terminal's keys as the PC keyboard BIOS hands them out: scan code in
// the high byte, character code in the low byte, as interrupt 16h function
// 0 returns them (so the grey cursor keys read like the pad's, character 0).
#pragma once

#include <cstdint>
#include <span>

namespace platform::terminal {

// A key as ncurses reports it: a key code (KEY_UP, KEY_F(1), ...) or a
// character.
struct TerminalKey {
  bool isKeyCode;
  uint32_t value;
};

// 0 for a key the PC has no value for (a mouse report, a character that
// code page 437 lacks).
uint16_t biosKeyOf(TerminalKey key);

// Alt held with the key that types the character, as a terminal sends it:
// Esc, then the character. 0 when the PC gives Alt with it no value of its
// own; the two then count as Esc and the character.
uint16_t altBiosKeyOf(uint32_t character);

// Sequences that terminal descriptions often leave out, and the key codes
// they get (taught to ncurses with define_key where the description has no
// key of that sequence): the numeric pad in application mode, and the
// cursor keys of a terminal that ignores the request for keypad mode.
struct KeySequence {
  const char* sequence;
  int keyCode;
};
std::span<const KeySequence> extraSequences();

constexpr uint16_t BIOS_ESC = 0x011B;

}  // namespace platform::terminal
