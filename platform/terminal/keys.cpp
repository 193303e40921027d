#include "platform/terminal/keys.h"

#include <curses.h>

#include "platform/terminal/cp437.h"

namespace platform::terminal {

namespace {

constexpr uint16_t bios(uint8_t scan, uint8_t character) { return static_cast<uint16_t>(scan << 8 | character); }

// Scan codes of the US keyboard for the printable ASCII characters, space
// first; shifted characters share their key's code.
constexpr uint8_t PRINTABLE_SCAN[95] = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28,  // space ! " # $ % & '
    0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,  // ( ) * + , - . /
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // 0 to 7
    0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,  // 8 9 : ; < = > ?
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // @ A to G
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // H to O
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // P to W
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,  // X Y Z [ \ ] ^ _
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // ` a to g
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // h to o
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // p to w
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29,        // x y z { | } ~
};

constexpr uint8_t scanOfPrintable(uint32_t c) { return PRINTABLE_SCAN[c - 0x20]; }

// Control characters: the letter's key with Ctrl, except where the PC
// has a key of its own for the byte.
uint16_t control(uint32_t c) {
  switch (c) {
    case 0x00: return bios(0x03, 0x00);  // Ctrl-2
    case 0x08: return bios(0x0E, 0x08);  // Backspace
    case 0x09: return bios(0x0F, 0x09);  // Tab
    case 0x0D: return bios(0x1C, 0x0D);  // Enter
    case 0x1B: return BIOS_ESC;
    case 0x1C: return bios(0x2B, 0x1C);  // Ctrl-backslash
    case 0x1D: return bios(0x1B, 0x1D);  // Ctrl-]
    case 0x1E: return bios(0x07, 0x1E);  // Ctrl-6
    case 0x1F: return bios(0x0C, 0x1F);  // Ctrl-minus
    default: return bios(scanOfPrintable('a' + c - 1), static_cast<uint8_t>(c));
  }
}

constexpr uint8_t F1_SCAN = 0x3B;
constexpr uint8_t SHIFT_F1_SCAN = 0x54;
constexpr uint8_t CTRL_F1_SCAN = 0x5E;
constexpr uint8_t ALT_F1_SCAN = 0x68;

// ncurses numbers the modified function keys on from F12 in blocks of 12:
// Shift, Ctrl, Ctrl-Shift, Alt.
uint16_t functionKey(int n) {
  if (n >= 1 && n <= 10) return bios(static_cast<uint8_t>(F1_SCAN + n - 1), 0);
  if (n == 11) return bios(0x85, 0);
  if (n == 12) return bios(0x86, 0);
  const int block = (n - 1) / 12;
  const int key = (n - 1) % 12;
  if (key >= 10) return 0;
  switch (block) {
    case 1: return bios(static_cast<uint8_t>(SHIFT_F1_SCAN + key), 0);
    case 2: return bios(static_cast<uint8_t>(CTRL_F1_SCAN + key), 0);
    case 4: return bios(static_cast<uint8_t>(ALT_F1_SCAN + key), 0);
    default: return 0;
  }
}

// Key codes of our own for the pad sequences, past ncurses' own.
enum PadCode : int {
  PAD_STAR = KEY_MAX + 1,
  PAD_PLUS,
  PAD_MINUS,
  PAD_SLASH,
  PAD_DOT,
  PAD_0,  // then the digits up to PAD_0 + 9
};

constexpr KeySequence EXTRA_SEQUENCES[] = {
    {"\033OM", KEY_ENTER},  {"\033Oj", PAD_STAR},   {"\033Ok", PAD_PLUS},   {"\033Om", PAD_MINUS},
    {"\033Oo", PAD_SLASH},  {"\033On", PAD_DOT},    {"\033Op", PAD_0 + 0},  {"\033Oq", PAD_0 + 1},
    {"\033Or", PAD_0 + 2},  {"\033Os", PAD_0 + 3},  {"\033Ot", PAD_0 + 4},  {"\033Ou", PAD_0 + 5},
    {"\033Ov", PAD_0 + 6},  {"\033Ow", PAD_0 + 7},  {"\033Ox", PAD_0 + 8},  {"\033Oy", PAD_0 + 9},
    {"\033[A", KEY_UP},     {"\033[B", KEY_DOWN},   {"\033[C", KEY_RIGHT},  {"\033[D", KEY_LEFT},
    {"\033[H", KEY_HOME},   {"\033[F", KEY_END},    {"\033OA", KEY_UP},     {"\033OB", KEY_DOWN},
    {"\033OC", KEY_RIGHT},  {"\033OD", KEY_LEFT},   {"\033OH", KEY_HOME},   {"\033OF", KEY_END},
    {"\033[1~", KEY_HOME},  {"\033[4~", KEY_END},   {"\033[7~", KEY_HOME},  {"\033[8~", KEY_END},
    {"\033[2~", KEY_IC},    {"\033[3~", KEY_DC},    {"\033[5~", KEY_PPAGE}, {"\033[6~", KEY_NPAGE},
};

// The pad's digit keys with Num Lock on: their own scan codes.
constexpr uint8_t PAD_DIGIT_SCAN[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};

uint16_t keyCode(int code) {
  if (code >= KEY_F0 + 1 && code <= KEY_F0 + 63) return functionKey(code - KEY_F0);
  if (code >= PAD_0 && code <= PAD_0 + 9)
    return bios(PAD_DIGIT_SCAN[code - PAD_0], static_cast<uint8_t>('0' + code - PAD_0));
  switch (code) {
    case KEY_UP: case KEY_SR: return bios(0x48, 0);
    case KEY_DOWN: case KEY_SF: return bios(0x50, 0);
    case KEY_LEFT: case KEY_SLEFT: return bios(0x4B, 0);
    case KEY_RIGHT: case KEY_SRIGHT: return bios(0x4D, 0);
    case KEY_HOME: case KEY_SHOME: case KEY_A1: return bios(0x47, 0);
    case KEY_END: case KEY_SEND: case KEY_C1: return bios(0x4F, 0);
    case KEY_PPAGE: case KEY_SPREVIOUS: case KEY_A3: return bios(0x49, 0);
    case KEY_NPAGE: case KEY_SNEXT: case KEY_C3: return bios(0x51, 0);
    case KEY_IC: case KEY_SIC: return bios(0x52, 0);
    case KEY_DC: case KEY_SDC: return bios(0x53, 0);
    case KEY_B2: return bios(0x4C, 0);
    case KEY_BACKSPACE: return bios(0x0E, 0x08);
    case KEY_BTAB: return bios(0x0F, 0x00);
    case KEY_ENTER: return bios(0xE0, 0x0D);  // the pad's Enter
    case PAD_STAR: return bios(0x37, '*');
    case PAD_PLUS: return bios(0x4E, '+');
    case PAD_MINUS: return bios(0x4A, '-');
    case PAD_SLASH: return bios(0xE0, '/');
    case PAD_DOT: return bios(0x53, '.');
    default: return 0;
  }
}

}  // namespace

uint16_t biosKeyOf(TerminalKey key) {
  if (key.isKeyCode) return keyCode(static_cast<int>(key.value));
  const uint32_t c = key.value;
  if (c < 0x20) return control(c);
  if (c < 0x7F) return bios(scanOfPrintable(c), static_cast<uint8_t>(c));
  if (c == 0x7F) return bios(0x0E, 0x08);  // what most terminals send for Backspace
  // Typed with Alt and the pad's digits on a PC: no scan code.
  const int byte = cp437Of(c);
  return byte > 0 ? bios(0, static_cast<uint8_t>(byte)) : 0;
}

uint16_t altBiosKeyOf(uint32_t c) {
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  if (c >= 'a' && c <= 'z') return bios(scanOfPrintable(c), 0);
  // Alt with the digit row: 1 to 9, 0, minus, equals.
  if (c >= '1' && c <= '9') return bios(static_cast<uint8_t>(0x78 + c - '1'), 0);
  if (c == '0') return bios(0x81, 0);
  if (c == '-') return bios(0x82, 0);
  if (c == '=') return bios(0x83, 0);
  return 0;
}

std::span<const KeySequence> extraSequences() { return EXTRA_SEQUENCES; }

}  // namespace platform::terminal
