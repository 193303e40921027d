// What a Dbm holds while a pair is open, and the operations over it. Private
// to the engine: dbm.h forwards to it, so that its callers see none of the
// page, trie and cache headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbm/datum.h"
#include "dbm/dbm.h"
#include "dbm/failure_keeper.h"
#include "dbm/page.h"
#include "dbm/page_cache.h"
#include "dbm/trie.h"
#include "platform/platform.h"

namespace dbm {

class Dbm::Session {
 public:
  explicit Session(uint16_t pageSize);

  // As Dbm's, with the number of cache slots to allocate.
  OpenResult open(const char* base, int mode, int shareFlag, uint16_t cacheSize);
  OpenResult create(const char* base, int shareFlag, uint16_t cacheSize);
  bool close();
  bool writeBack();

  bool releaseLock();
  Relock reacquireLock();
  bool lockReleased() const { return lockReleased_; }

  int fetch(Datum key, Datum& value);
  Place locate(Datum key) const;
  int fetch(Datum key, Datum& value, Place at);
  StoreResult store(Datum key, Datum value);
  RemoveResult remove(Datum key);

  bool isOpen() const { return pagFile_.isOpen(); }
  bool ioFailed() const { return io_.ioFailed(); }
  int ioErrno() const { return io_.ioErrno(); }

  uint16_t pageSize() const { return pageSize_; }
  int pageCount() const { return pageCount_; }
  int freeHead() const { return freeHead_; }
  size_t cacheSlots() const { return cache_.slots(); }
  SlotInfo cacheSlot(size_t i) const;
  std::vector<uint16_t> trieWords() const { return trie_.words(); }

 private:
  void startSession(const char* base, int mode, int shareFlag);
  int64_t offsetOf(uint16_t pageNo) const { return static_cast<int64_t>(pageNo) * pageSize_; }

  // The directory file's bytes, as far as a trie can reach.
  OpenResult readDirectoryFile(const char* path, std::vector<uint8_t>& bytes);
  OpenResult loadDirectory(const char* path);
  OpenResult checkPages();
  std::vector<uint8_t> directoryBytes() const;
  bool replaceDirectory(const uint8_t* bytes, size_t size);
  // Makes the names in the pair's directory durable.
  bool syncDirectory();
  bool truncatePages();

  bool putWorkPage(uint16_t pageNo);
  void growAhead(int64_t end);
  StoreResult split(NodeIndex leaf, DbmPage& page, Datum key);
  bool freePage(uint16_t pageNo);

  std::string baseName_;
  int mode_ = platform::ACCESS_READ;
  int shareFlag_ = platform::SHARE_COMPAT;
  platform::File pagFile_;
  uint16_t pageSize_;
  uint16_t pageCount_ = 0;
  int16_t freeHead_ = -1;
  Trie trie_;
  std::unique_ptr<DbmPage> workPage_;
  FailureKeeper io_;
  PageCache cache_{pageSize_, io_};
  // What the directory file held at open: close leaves a file alone whose
  // bytes it would only write again.
  std::vector<uint8_t> loadedDirectory_;
  bool created_ = false;
  bool newPages_ = false;  // created with an empty page file: its name may not be durable yet
  // After writeBack the pair on disk is final: nothing changes it again.
  bool writtenBack_ = false;
  // The page file grows ahead of the pages in steps, so that a split writes
  // its new page without a call that extends the file; close cuts it back to
  // `fileEnd_`, the length that page writes alone would have given it.
  int64_t fileEnd_ = 0;
  int64_t reserved_ = 0;
  bool growing_ = false;
  bool lockReleased_ = false;
  bool directoryStamped_ = false;
  platform::FileStamp directoryStamp_;  // when the lock was let go of
};

}  // namespace dbm
