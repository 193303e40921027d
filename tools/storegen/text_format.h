// Number and byte formatting for the generated files, independent of the
// locale and of the C library's printf.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace storegen {

inline void appendUnsigned(std::string& out, uint64_t value) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, res.ptr);
}

inline void appendSigned(std::string& out, int64_t value) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, res.ptr);
}

// Leading zeros up to width digits.
inline void appendPadded(std::string& out, unsigned value, int width) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, value);
  for (int i = static_cast<int>(res.ptr - digits); i < width; ++i) out += '0';
  out.append(digits, res.ptr);
}

inline void appendBase36(std::string& out, uint64_t value, bool upper) {
  const char* alphabet = upper ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               : "0123456789abcdefghijklmnopqrstuvwxyz";
  char tmp[16];
  int n = 0;
  do {
    tmp[n++] = alphabet[value % 36];
    value /= 36;
  } while (value != 0);
  while (n > 0) out += tmp[--n];
}

inline void putLe32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline void putLe16(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

inline std::string upperCase(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace storegen
