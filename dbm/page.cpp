#include "dbm/page.h"

#include <algorithm>
#include <cstring>

namespace dbm {

namespace {

int lowestSetBit(unsigned x) {
  int n = 0;
  while ((x & 1) == 0) {
    x >>= 1;
    ++n;
  }
  return n;
}

bool sameKey(Datum a, Datum b) {
  return a.dsize == b.dsize && (a.dsize == 0 || std::memcmp(a.dptr, b.dptr, a.dsize) == 0);
}

}  // namespace

DbmPage::DbmPage(uint16_t pageSize)
    : buffer(std::make_unique<uint8_t[]>(std::max<size_t>(pageSize, 2))),
      capacity(static_cast<uint16_t>(pageSize >= 2 ? pageSize - 2 : 0)) {}

void DbmPage::clear() {
  view = nullptr;
  used = 0;
  std::memset(data(), 0, capacity);
}

Datum DbmPage::inBuffer(Datum bytes) {
  if (view == nullptr || bytes.dsize == 0) return bytes;
  uint8_t* at = buffer.get() + (bytes.dptr - view);
  std::memcpy(at, bytes.dptr, bytes.dsize);
  return Datum{at, bytes.dsize};
}

int firstDifferingBit(Datum keyA, Datum keyB) {
  const Datum& shortKey = keyA.dsize <= keyB.dsize ? keyA : keyB;
  const Datum& longKey = keyA.dsize <= keyB.dsize ? keyB : keyA;
  unsigned i = 0;
  for (; i < shortKey.dsize; ++i) {
    const unsigned x = shortKey.dptr[i] ^ longKey.dptr[i];
    if (x != 0) return static_cast<int>(8 * i) + lowestSetBit(x);
  }
  for (; i < longKey.dsize; ++i) {
    const unsigned x = longKey.dptr[i];
    if (x != 0) return static_cast<int>(8 * i) + lowestSetBit(x);
  }
  return -1;
}

bool pairAt(const DbmPage& page, size_t pos, Pair& out) {
  if (pos >= page.used) return false;
  const uint8_t* d = page.data();
  const size_t k = d[pos];
  if (pos + 1 + k >= page.used) return false;
  const size_t v = d[pos + 1 + k];
  if (pos + 2 + k + v > page.used) return false;
  out = Pair{pos, static_cast<uint8_t>(k), static_cast<uint8_t>(v)};
  return true;
}

bool findPair(const DbmPage& page, Datum key, Pair& out) {
  Pair pair;
  for (size_t pos = 0; pairAt(page, pos, pair); pos = pair.end()) {
    if (sameKey(keyOf(page, pair), key)) {
      out = pair;
      return true;
    }
  }
  return false;
}

bool putPair(DbmPage& page, Datum key, Datum value) {
  const size_t size = 2u + key.dsize + value.dsize;
  if (size > static_cast<size_t>(page.capacity - page.used)) return false;
  uint8_t* p = page.data() + page.used;
  *p++ = key.dsize;
  if (key.dsize != 0) std::memcpy(p, key.dptr, key.dsize);
  p += key.dsize;
  *p++ = value.dsize;
  if (value.dsize != 0) std::memcpy(p, value.dptr, value.dsize);
  page.used = static_cast<uint16_t>(page.used + size);
  return true;
}

void deletePair(DbmPage& page, const Pair& pair) {
  uint8_t* d = page.data();
  std::memmove(d + pair.pos, d + pair.end(), page.used - pair.end());
  page.used = static_cast<uint16_t>(page.used - pair.size());
}

void copyPairsWithBit(const DbmPage& page, unsigned bitNo, DbmPage& ones) {
  ones.clear();
  Pair pair;
  for (size_t pos = 0; pairAt(page, pos, pair); pos = pair.end()) {
    if (keyBit(keyOf(page, pair), bitNo)) putPair(ones, keyOf(page, pair), valueOf(page, pair));
  }
}

// One deletion at a time: the stale bytes left at the end are part of what
// reaches the file.
void dropPairsWithBit(DbmPage& page, unsigned bitNo) {
  Pair pair;
  for (size_t pos = 0; pairAt(page, pos, pair);) {
    if (keyBit(keyOf(page, pair), bitNo))
      deletePair(page, pair);
    else
      pos = pair.end();
  }
}

}  // namespace dbm
