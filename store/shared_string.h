// A reference-counted text. Copies share one block; every default value
// shares the one process-wide empty block.
#pragma once

#include <cstddef>
#include <cstdint>

class SharedString {
 public:
  // Block layout: 16-bit reference count, a 16-bit word set to -1, then the
  // NUL-terminated characters; length + 5 bytes in one allocation.
  static constexpr int TEXT_OFFSET = 4;

  SharedString();
  explicit SharedString(const char* text);
  // The first `length` characters of `text`, which hold no NUL.
  SharedString(const char* text, size_t length);
  SharedString(const SharedString& other);
  SharedString& operator=(const SharedString& other);
  ~SharedString();

  const char* text() const { return reinterpret_cast<const char*>(block_ + TEXT_OFFSET); }

  // For tests of sharing.
  const uint8_t* block() const { return block_; }
  uint16_t count() const;

 private:
  struct Header {
    uint16_t count;
    uint16_t mark;
  };
  static uint8_t* makeBlock(const char* text, size_t length);
  Header* header() const { return reinterpret_cast<Header*>(block_); }
  void release();

  uint8_t* block_;
};
