// ASCII character rules of the DOS tools: letter case means A-Z and a-z only,
// white space is the C locale's, and no locale is ever consulted.
#pragma once

#include <cstddef>
#include <string_view>

namespace ascii {

constexpr char foldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Two NUL-terminated texts, equal but for letter case.
constexpr bool equalIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (foldCase(*a) != foldCase(*b)) return false;
  return *a == *b;
}

// Two texts of known length (NULs included), equal but for letter case.
constexpr bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (foldCase(a[i]) != foldCase(b[i])) return false;
  return true;
}

// The first n characters of a and b, equal but for letter case.
constexpr bool equalIgnoringCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (foldCase(a[i]) != foldCase(b[i])) return false;
  return true;
}

}  // namespace ascii
