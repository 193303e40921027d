// Helpers shared by the fuzz targets: a scratch directory per process,
// plain file writes, and a reader that turns input bytes into decisions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "testing/scratch_dir.h"

namespace fuzz {

// Prints the disagreement and aborts, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, const std::string& detail = std::string()) {
  std::fprintf(stderr, "fuzz check failed: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail) ((cond) ? static_cast<void>(0) : ::fuzz::fail(#cond, (detail)))

// A directory made on first use and removed when the process ends.
class ScratchDir {
 public:
  static const std::string& path() {
    // Memory-backed when there is one: the engine syncs every directory file.
    static const testsupport::ScratchDir dir("tavo-fuzz", memoryBacked());
    return dir.path();
  }
  static std::string file(const char* name) { return path() + "/" + name; }

 private:
  static std::filesystem::path memoryBacked() {
    std::error_code ec;
    return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                          : std::filesystem::temp_directory_path();
  }
};

inline void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) fail("cannot write scratch file", path);
}

inline void writeFile(const std::string& path, std::string_view bytes) {
  writeFile(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Consumes input bytes front to back; past the end every read yields 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() {
    uint16_t lo = byte();
    return static_cast<uint16_t>(lo | (byte() << 8));
  }
  // Up to n bytes, fewer at the end.
  std::string_view take(size_t n) {
    size_t k = n < left() ? n : left();
    std::string_view v(reinterpret_cast<const char*>(data_ + pos_), k);
    pos_ += k;
    return v;
  }
  std::string_view rest() { return take(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

inline std::string hex(std::string_view bytes) {
  static const char* DIGITS = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

}  // namespace fuzz
