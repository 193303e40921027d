// The pages held in memory between the engine and the page file.
//
// An open-addressed table of slots: page p's home slot is p % slots, and a
// search probes from there onwards, wrapping, through every slot. A miss
// takes the first empty slot in probe order, else the slot whose page has
// the lowest use count (the earlier one on a tie), after writing that page
// back if it is dirty. Every hit and every change counts as a use; when a
// count reaches 255 every count is halved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dbm/failure_keeper.h"
#include "dbm/page.h"
#include "platform/platform.h"

namespace dbm {

class PageCache {
 public:
  PageCache(uint16_t pageSize, FailureKeeper& io) : pageSize_(pageSize), io_(io) {}

  // Empty slots over an open page file; at least one.
  void allocate(platform::Handle pagFile, uint16_t slots);
  void release();

  size_t slots() const { return slots_.size(); }
  const DbmPage* slot(size_t i) const { return i < slots_.size() ? slots_[i].get() : nullptr; }

  // The slot holding pageNo, without counting a use.
  DbmPage* cached(uint16_t pageNo) const;
  // The page, read on a miss; null when it cannot be read, or when the page
  // it would replace cannot be written back (that one stays, dirty). A page
  // that is only read may be served where the file is mapped: under the
  // session's lock no other program changes it, and the session itself
  // writes no page that a slot holds clean. forUpdate gives the page its own
  // buffer, to be changed and then put.
  DbmPage* getPage(uint16_t pageNo, bool forUpdate = false);
  void touch(DbmPage& page);
  // A use that changed the page: it is written when it leaves the cache.
  void putPage(DbmPage& page) {
    touch(page);
    page.dirty = 1;
  }
  // True, with the failure noted, when bytes of the page file's mapping
  // were lost: the pages read in place may have been garbage.
  bool viewsLost();
  bool flushPage(DbmPage& page);
  void flushAll();
  // Forgets the page without writing it.
  void dropCached(uint16_t pageNo);

 private:
  int64_t offsetOf(uint16_t pageNo) const { return static_cast<int64_t>(pageNo) * pageSize_; }

  uint16_t pageSize_;
  FailureKeeper& io_;
  platform::Handle pagFile_ = platform::BAD_HANDLE;
  std::vector<std::unique_ptr<DbmPage>> slots_;
};

}  // namespace dbm
