// A key or value as the engine takes and gives it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dbm {

// Bytes and an 8-bit length. The engine never keeps a caller's pointer; a
// value filled by fetch points into the page cache and is valid until the
// next call on the same database.
struct Datum {
  const uint8_t* dptr = nullptr;
  uint8_t dsize = 0;

  static Datum of(const void* p, size_t n) {
    return Datum{static_cast<const uint8_t*>(p), static_cast<uint8_t>(n)};
  }
};

}  // namespace dbm
