// The store's key-value database: a .dir/.pag file pair, a binary trie over
// the keys' bits naming pages, and a small page cache. This is what callers
// use: the session and its operations. The engine's insides (the page
// format, the trie, the cache) are private to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dbm/datum.h"
#include "platform/platform.h"

namespace dbm {

// Results of open and create.
enum class OpenResult {
  OK = 0,
  CANNOT_OPEN = 1,
  ACCESS_DENIED = 2,
  CORRUPT = 3,  // also a read error while loading (ioFailed() then tells)
};

// Results of store. Every refusal leaves the database consistent; a pair
// that was there before keeps its old value whenever its page can be read.
enum class StoreResult {
  STORED = 0,
  EMPTY_KEY = 1,     // refused: an empty key cannot be told apart in a split
  FULL = 2,          // refused: a split would need a page number past 15 bits
  IO_ERROR = 3,      // a page read, write or seek failed (see ioErrno)
  INSEPARABLE = 4,   // refused: the key equals a stored one once trailing zero
                     // bytes are ignored, so no split can separate them
  DAMAGED = 5,       // refused: the page file holds a bad free-list link or a
                     // full page with no whole pair to split on
  NOT_WRITABLE = 6,  // refused: the database is closed or opened read-only
  TOO_LARGE = 7,     // refused: the pair would not fit even an empty page
};

// Results of remove.
enum class RemoveResult {
  FAILED = -1,  // closed, read-only, or a page read failed
  ABSENT = 0,
  REMOVED = 1,
};

// The directory file of a pair whose rebuild has begun and not ended: page
// count 0, which no open accepts, and a line for whoever looks at the file.
constexpr char REBUILD_MARKER[] = "\0\0\xFF\xFF" "rebuild in progress\n";
constexpr size_t REBUILD_MARKER_SIZE = sizeof REBUILD_MARKER - 1;

constexpr int MAX_PAGES = 32768;
constexpr int MAX_NODES = 2 * MAX_PAGES - 1;

class Dbm {
 public:
  explicit Dbm(uint16_t pageSize);
  ~Dbm();  // closes first
  Dbm(const Dbm&) = delete;
  Dbm& operator=(const Dbm&) = delete;

  // base path without extension; mode platform::ACCESS_READ or ACCESS_READWRITE.
  // The page file is locked first, so the directory file read under the
  // lock is the one that belongs to the pages.
  OpenResult open(const char* base, int mode, int shareFlag);
  // Over an existing pair, the directory file is replaced by REBUILD_MARKER,
  // durably, before the page file is truncated, so until close the pair
  // opens as corrupt, never as the old trie over new pages, even after a
  // power loss.
  OpenResult create(const char* base, int shareFlag);
  // Writes back a read-write database. False when anything could not be
  // written, during the session or now. The directory file is only ever
  // replaced by a complete new one, and only when the trie, pageCount or
  // freeHead changed or the database was created; when that fails the
  // previous one stays. A created database whose pages could not all be
  // written gets no directory file. The page file stays locked until the
  // directory file is in place. What close wrote is durable once it returns
  // true.
  bool close();
  // Writes back what close would, and keeps the pair open and locked for
  // lookups alone (store and remove refuse from now on): for a caller that
  // records the pair as written before another program may open it. False
  // when anything could not be written.
  bool writeBack();

  // A session opened for reading with a sharing lock may let go of the lock
  // between runs of lookups, so that a writer is kept out for no longer than
  // one run. Until reacquireLock() returns SAME, nothing of the pair is read
  // (fetch must not be called). False when the lock could not be let go.
  bool releaseLock();
  enum class Relock {
    SAME,     // the lock is held again over the pair that was loaded
    CHANGED,  // another program rewrote the pair meanwhile: close and open again
    LOCKED,   // another program holds the pair; the lock is not held
    FAILED,   // the lock or a read failed (errno)
  };
  // Takes the lock again and tells whether the directory file is still the
  // one loaded and the page file still holds its pages; the pages are read
  // afresh from here on.
  Relock reacquireLock();
  bool lockReleased() const;

  // 1 found (value filled), 0 not found (value untouched).
  int fetch(Datum key, Datum& value);
  // The page that would hold the key, as the trie names it now; where the
  // page file is mapped, the page starts on its way into memory, so that a
  // run of lookups overlaps its waits. Reads nothing through the cache and
  // changes nothing. The fetch that takes it spares the trie's walk while
  // the trie keeps its shape, and walks it afresh once a store, a remove or
  // a close has changed it. Only on an open database whose lock is held.
  struct Place {
    uint16_t pageNo = 0;
    uint32_t shape = 0;
  };
  Place locate(Datum key) const;
  int fetch(Datum key, Datum& value, Place at);
  StoreResult store(Datum key, Datum value);
  RemoveResult remove(Datum key);

  bool isOpen() const;
  // True once a read or write of either file has failed since open or
  // create; ioErrno is the errno of the first failure.
  bool ioFailed() const;
  int ioErrno() const;

  uint16_t cacheSize = 5;  // may be changed before open or create; 0 counts as 1

  // Inspection, for tests and tools.
  uint16_t pageSize() const;
  int pageCount() const;
  int freeHead() const;
  struct SlotInfo {
    bool held = false;
    uint16_t pageNo = 0;
    uint8_t useCount = 0;
    bool dirty = false;
  };
  size_t cacheSlots() const;
  SlotInfo cacheSlot(size_t i) const;
  // The trie as the directory file records it: pre-order flags words.
  std::vector<uint16_t> trieWords() const;

 private:
  class Session;
  std::unique_ptr<Session> session_;
};

}  // namespace dbm
