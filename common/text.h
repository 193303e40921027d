// Owned NUL-terminated texts: a heap copy that its holder frees; null means absent.
#pragma once

#include <cstring>
#include <memory>

using OwnedText = std::unique_ptr<char[]>;

inline OwnedText copyText(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s);
  OwnedText t(new char[n + 1]);
  std::memcpy(t.get(), s, n + 1);
  return t;
}

inline OwnedText copyText(const char* s, size_t n) {
  OwnedText t(new char[n + 1]);
  std::memcpy(t.get(), s, n);
  t[n] = '\0';
  return t;
}
