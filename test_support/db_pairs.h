// Database file pairs built byte by byte, for the tests that judge a pair
// without the engine (the checker's, dbmdump's, the programs'):
//
//   .dir  pageCount(2) freeHead(2), then the trie, 2 bytes a node
//   .pag  pages: used(2), then each pair as keyLength(1) key valueLength(1)
//         value; a free page holds its link to the next one at offset 2
//
// They are vectors, not strings: a copy holds exactly its bytes, so that a
// read past the end is caught by the sanitizer build (a string keeps a spare
// byte after its end).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support/files.h"

namespace dbmtest {

using Bytes = std::vector<uint8_t>;
using KeyValue = std::pair<std::string, std::string>;

// A database as created empty: one page, no pairs.
inline const std::string EMPTY_DIR("\x01\x00\xFF\xFF\x00\x00", 6);
inline const std::string EMPTY_PAG(2048, '\0');

inline Bytes byteVector(std::initializer_list<int> list) {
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
inline Pair freshDb() { return {Bytes(EMPTY_DIR.begin(), EMPTY_DIR.end()), Bytes(EMPTY_PAG.size(), 0)}; }

// One split at bit 1: 0x61 'a' (bit 1 clear) stays on page 0, 'c' and 'b'
// (bit 1 set) went right to page 1.
inline const std::string VALUE_A = historyValue(100, 86400u * 19000 + 5);
inline const std::string VALUE_C = historyValue(-5, 0xFFFFFFFF);
inline const std::string VALUE_B = historyValue(2147483647, 86399);

inline Pair splitDb() {
  return {byteVector({0x02, 0x00, 0xFF, 0xFF, 0x01, 0x80, 0x00, 0x00, 0x01, 0x00}),
          concat({page({{"a", VALUE_A}}), page({{"c", VALUE_C}, {"b", VALUE_B}})})};
}

// Page 1 freed: one leaf for page 0, the free list holds page 1.
inline Pair freedDb() {
  return {byteVector({0x02, 0x00, 0x01, 0x00, 0x00, 0x00}),
          concat({page({{"a", VALUE_A}}), freePage(0xFFFF)})};
}

inline std::string_view asChars(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Writes base.dir and base.pag; false on any failure.
inline bool writePair(const std::string& base, const Pair& pair) {
  return testsupport::writeFile(base + ".dir", asChars(pair.dir)) &&
         testsupport::writeFile(base + ".pag", asChars(pair.pag));
}

}  // namespace dbmtest
