// What the fuzz targets share beyond the test support: a check that keeps
// the input, a scratch directory per process, and a reader that turns input
// bytes into decisions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "test_support/files.h"
#include "test_support/scratch_dir.h"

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

// A scratch file the target needs; one that cannot be written is a failure
// of the set-up, not a finding.
inline void writeScratch(const std::string& path, std::string_view bytes) {
  if (!testsupport::writeFile(path, bytes)) fail("cannot write scratch file", path);
}
inline void writeScratch(const std::string& path, const uint8_t* data, size_t size) {
  writeScratch(path, std::string_view(reinterpret_cast<const char*>(data), size));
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

}  // namespace fuzz
