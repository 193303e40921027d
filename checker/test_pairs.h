// Database file pairs built byte by byte for the tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace dbmtest {

using Bytes = std::vector<uint8_t>;
using KeyValue = std::pair<std::string, std::string>;

inline Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// One page: `used` then the pairs packed from offset 2.
inline Bytes page(const std::vector<KeyValue>& pairs, uint32_t pageSize = 2048) {
  Bytes p(pageSize, 0);
  size_t pos = 2;
  for (const auto& [key, value] : pairs) {
    p[pos++] = static_cast<uint8_t>(key.size());
    for (char c : key) p[pos++] = static_cast<uint8_t>(c);
    p[pos++] = static_cast<uint8_t>(value.size());
    for (char c : value) p[pos++] = static_cast<uint8_t>(c);
  }
  put16(p, 0, static_cast<uint16_t>(pos - 2));
  return p;
}

inline Bytes freePage(uint16_t next, uint32_t pageSize = 2048) {
  Bytes p(pageSize, 0);
  put16(p, 2, next);
  return p;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// An 8-byte history value: position, then the day stamp in seconds.
inline std::string historyValue(int32_t position, uint32_t dayStamp) {
  std::string v(8, '\0');
  uint32_t pos = static_cast<uint32_t>(position);
  for (int i = 0; i < 4; ++i) {
    v[i] = static_cast<char>(pos >> (8 * i));
    v[4 + i] = static_cast<char>(dayStamp >> (8 * i));
  }
  return v;
}

struct Pair {
  Bytes dir;
  Bytes pag;
};

// A new database: one leaf for page 0, one empty page.
inline Pair freshDb() { return {bytes({0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00}), Bytes(2048, 0)}; }

// One split at bit 1: 0x61 'a' (bit 1 clear) stays on page 0, 'c' and 'b'
// (bit 1 set) went right to page 1.
inline const std::string VALUE_A = historyValue(100, 86400u * 19000 + 5);
inline const std::string VALUE_C = historyValue(-5, 0xFFFFFFFF);
inline const std::string VALUE_B = historyValue(2147483647, 86399);

inline Pair splitDb() {
  return {bytes({0x02, 0x00, 0xFF, 0xFF, 0x01, 0x80, 0x00, 0x00, 0x01, 0x00}),
          concat({page({{"a", VALUE_A}}), page({{"c", VALUE_C}, {"b", VALUE_B}})})};
}

// Page 1 freed: one leaf for page 0, the free list holds page 1.
inline Pair freedDb() {
  return {bytes({0x02, 0x00, 0x01, 0x00, 0x00, 0x00}),
          concat({page({{"a", VALUE_A}}), freePage(0xFFFF)})};
}

}  // namespace dbmtest
