#include "dbm/page_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/endian.h"

namespace dbm {

void PageCache::allocate(platform::Handle pagFile, uint16_t slots) {
  pagFile_ = pagFile;
  slots_.clear();
  slots_.resize(std::max<uint16_t>(slots, 1));
}

void PageCache::release() {
  slots_.clear();
  pagFile_ = platform::BAD_HANDLE;
}

void PageCache::touch(DbmPage& page) {
  if (++page.useCount == 255) {
    for (auto& slot : slots_) {
      if (slot) slot->useCount = static_cast<uint8_t>(slot->useCount >> 1);
    }
  }
}

DbmPage* PageCache::cached(uint16_t pageNo) const {
  const size_t n = slots_.size();
  for (size_t i = 0, s = pageNo % n; i < n; ++i, s = (s + 1 == n ? 0 : s + 1)) {
    if (slots_[s] && slots_[s]->pageNo == pageNo) return slots_[s].get();
  }
  return nullptr;
}

DbmPage* PageCache::getPage(uint16_t pageNo, bool forUpdate) {
  const size_t n = slots_.size();
  const size_t home = pageNo % n;
  size_t chosen = home;
  bool empty = false;
  uint8_t lowest = 255;
  for (size_t i = 0, s = home; i < n; ++i, s = (s + 1 == n ? 0 : s + 1)) {
    DbmPage* page = slots_[s].get();
    if (page == nullptr) {
      if (!empty) {
        empty = true;
        chosen = s;
      }
    } else if (page->pageNo == pageNo) {
      touch(*page);
      if (forUpdate && page->view != nullptr) {
        std::memcpy(page->buffer.get(), page->view, pageSize_);
        page->view = nullptr;
        // Zeros where the file was cut short would be written back.
        if (platform::anyMappingLost() && viewsLost()) {
          slots_[s].reset();
          return nullptr;
        }
      }
      return page;
    } else if (!empty && page->useCount < lowest) {
      lowest = page->useCount;
      chosen = s;
    }
  }

  std::unique_ptr<DbmPage>& slot = slots_[chosen];
  if (slot) {
    if (!flushPage(*slot)) return nullptr;
  } else {
    slot = std::make_unique<DbmPage>(pageSize_);
  }
  DbmPage& page = *slot;
  page.pageNo = pageNo;
  page.useCount = 1;
  page.dirty = 0;
  page.view = forUpdate ? nullptr : platform::current().mappedAt(pagFile_, pageSize_, offsetOf(pageNo));
  if (page.view == nullptr && !io_.readExact(pagFile_, page.buffer.get(), pageSize_, offsetOf(pageNo))) {
    slot.reset();
    return nullptr;
  }
  page.used = platform::decode16(page.view != nullptr ? page.view : page.buffer.get());
  if (page.used > page.capacity) {
    // Checked at open; only a file changed behind the engine's back gets here.
    io_.noteIoError(EIO);
    slot.reset();
    return nullptr;
  }
  return &page;
}

bool PageCache::viewsLost() {
  const int err = platform::current().mappingFailure(pagFile_);
  if (err == 0) return false;
  io_.noteIoError(err);
  return true;
}

bool PageCache::flushPage(DbmPage& page) {
  if (page.dirty == 0) return true;
  platform::encode16(page.buffer.get(), page.used);
  if (!io_.writeExact(pagFile_, page.buffer.get(), pageSize_, offsetOf(page.pageNo))) return false;
  page.dirty = 0;
  return true;
}

void PageCache::flushAll() {
  for (auto& slot : slots_) {
    if (slot) flushPage(*slot);
  }
}

void PageCache::dropCached(uint16_t pageNo) {
  const size_t n = slots_.size();
  for (size_t i = 0, s = pageNo % n; i < n; ++i, s = (s + 1 == n ? 0 : s + 1)) {
    if (slots_[s] && slots_[s]->pageNo == pageNo) slots_[s].reset();
  }
}

}  // namespace dbm
