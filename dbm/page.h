// One page of the page file, and what can be done inside it without the files.
//
//   page n, at n * pageSize in the .pag file (integers little-endian):
//
//   0      2                                               used+2     pageSize
//   +------+---+-------+---+---------+---+-----+---------+-----------+
//   | used | k | key   | v | value   | k | ... | value   | stale     |
//   +------+---+-------+---+---------+---+-----+---------+-----------+
//          |<-------- pairs, packed in the order stored -->|
//
//   A pair is 2 + k + v bytes; there is no offset table. The bytes after
//   `used` are not content: zero in a new page, left over after a deletion,
//   and written to the file as they are. A free page has used 0 and at
//   offset 2 the number of the next free page (NO_PAGE at the end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dbm/datum.h"

namespace dbm {

// The end of the free-page list, and "no free page" in the directory file.
constexpr uint16_t NO_PAGE = 0xFFFF;

// One page held in memory: the page image as it lies in the page file,
// in its own buffer or, while it is only read, where the file is mapped.
struct DbmPage {
  explicit DbmPage(uint16_t pageSize);
  void clear();  // no pairs, and the pair area zero
  // Only a page in its own buffer is changed.
  uint8_t* data() { return buffer.get() + 2; }
  const uint8_t* data() const { return (view != nullptr ? view : buffer.get()) + 2; }

  // Bytes that lie in the page, put at their place in the page's own buffer
  // when it is served from the mapping: a value handed out then lies where
  // it would if the whole page had been read in.
  Datum inBuffer(Datum bytes);

  std::unique_ptr<uint8_t[]> buffer;
  const uint8_t* view = nullptr;
  uint16_t capacity;  // pageSize - 2
  uint16_t used = 0;
  uint16_t pageNo = 0;
  uint8_t useCount = 0;
  uint8_t dirty = 0;
};

// Bit n of a key is bit n % 8 of byte n / 8, the least significant first; a
// key reads as zero bytes past its end.
inline bool keyBit(Datum key, unsigned bitNo) {
  const unsigned byte = bitNo >> 3;
  if (byte >= key.dsize) return false;
  return ((key.dptr[byte] >> (bitNo & 7)) & 1) != 0;
}

// The lowest bit number in which the keys differ, -1 when they are equal
// but for trailing zero bytes: no trie test can separate them.
int firstDifferingBit(Datum keyA, Datum keyB);

// One pair of a page, located by the offset of its key-length byte in the
// pair area.
struct Pair {
  size_t pos;
  uint8_t keyLength;
  uint8_t valueLength;

  size_t size() const { return 2u + keyLength + valueLength; }
  size_t end() const { return pos + size(); }
};

// The pair at pos. Pages read from disk may hold anything: a pair that does
// not lie wholly below `used` is no pair, and ends a walk.
bool pairAt(const DbmPage& page, size_t pos, Pair& out);
inline Datum keyOf(const DbmPage& page, const Pair& pair) {
  return Datum{page.data() + pair.pos + 1, pair.keyLength};
}
inline Datum valueOf(const DbmPage& page, const Pair& pair) {
  return Datum{page.data() + pair.pos + 2 + pair.keyLength, pair.valueLength};
}

// The first pair whose key equals key byte for byte.
bool findPair(const DbmPage& page, Datum key, Pair& out);
// Appends the pair; false, and nothing changed, when it does not fit.
bool putPair(DbmPage& page, Datum key, Datum value);
// Closes the gap; the bytes freed at the end keep what they held.
void deletePair(DbmPage& page, const Pair& pair);

// The partition of a page by one key bit, in two halves so that a split can
// write the new page before the full one loses anything: `ones` becomes the
// pairs whose key has the bit set, in page order; then dropping them leaves
// the page with the others, as deletePair leaves it.
void copyPairsWithBit(const DbmPage& page, unsigned bitNo, DbmPage& ones);
void dropPairsWithBit(DbmPage& page, unsigned bitNo);

}  // namespace dbm
