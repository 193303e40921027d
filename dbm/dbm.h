// The store's key-value database: a .dir/.pag file pair, a binary trie over
// the keys' bits naming pages, and a small page cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dbm {

// A key or value: bytes and an 8-bit length. The engine never keeps a
// caller's pointer; a value filled by fetch points into the page cache and is
// valid until the next call on the same database.
struct Datum {
  const uint8_t* dptr = nullptr;
  uint8_t dsize = 0;

  static Datum of(const void* p, size_t n) {
    return Datum{static_cast<const uint8_t*>(p), static_cast<uint8_t>(n)};
  }
};

// Results of open and create.
constexpr int DBM_OK = 0;
constexpr int DBM_CANNOT_OPEN = 1;
constexpr int DBM_ACCESS_DENIED = 2;
constexpr int DBM_CORRUPT = 3;

// Results of store.
constexpr int DBM_STORED = 0;
constexpr int DBM_EMPTY_KEY = 1;   // refused: an empty key cannot be told apart in a split
constexpr int DBM_FULL = 2;        // refused: a split would need a page number past 15 bits
constexpr int DBM_IO_ERROR = 3;    // a page read, write or seek failed (see ioErrno)

constexpr int MAX_PAGES = 32768;

struct DbmNode;
struct DbmPage;

class Dbm {
 public:
  explicit Dbm(uint16_t pageSize);
  ~Dbm();  // closes first
  Dbm(const Dbm&) = delete;
  Dbm& operator=(const Dbm&) = delete;

  // base path without extension; mode platform::ACCESS_READ or ACCESS_READWRITE.
  int open(const char* base, int mode, int shareFlag);
  int create(const char* base, int shareFlag);
  // Writes back a read-write database. False when anything could not be
  // written, during the session or now; the previous directory file then
  // stays whole.
  bool close();

  int fetch(Datum key, Datum& value);
  int store(Datum key, Datum value);
  int remove(Datum key);

  bool isOpen() const;
  // True once a page read, write or seek has failed since open or create.
  bool ioFailed() const { return ioFailed_; }
  int ioErrno() const { return ioErrno_; }

  uint16_t cacheSize = 5;  // may be changed before open or create

  // The engine's internals, for tests and tools (see dbm/dbm.cpp); the
  // implementer defines further members here.
 private:
  bool ioFailed_ = false;
  int ioErrno_ = 0;
};

}  // namespace dbm
