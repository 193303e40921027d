#include "dbm/dbm.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbm/assertion.h"
#include "dbm/page.h"
#include "dbm/page_cache.h"
#include "dbm/session.h"
#include "dbm/trie.h"
#include "platform/endian.h"
#include "platform/error_text.h"

namespace dbm {

namespace {

constexpr size_t DIR_HEADER = 4;
// Small enough that the free-page link and a pair of one-byte key and value fit.
constexpr uint16_t MIN_PAGE_SIZE = 8;
// The page file is checked at open in reads of about this size.
constexpr size_t SCAN_CHUNK = 256 * 1024;
// Pages a database holds before its page file grows ahead of them.
constexpr int GROW_AHEAD_FROM = 64;

// A file that would not open: locked by another program, or not there.
OpenResult refusal(int err) {
  return platform::accessDenied(err) ? OpenResult::ACCESS_DENIED : OpenResult::CANNOT_OPEN;
}

// A copy of a caller's bytes, so that a value fetched from the cache may be
// stored again while the page it lies in changes.
struct OwnedDatum {
  uint8_t bytes[255];
  uint8_t size = 0;

  explicit OwnedDatum(Datum d) : size(d.dsize) {
    if (size != 0) std::memcpy(bytes, d.dptr, size);
  }
  OwnedDatum() = default;
  Datum get() const { return Datum{bytes, size}; }
};

}  // namespace

// ---- the interface -----------------------------------------------------------

Dbm::Dbm(uint16_t pageSize) : session_(std::make_unique<Session>(pageSize)) {}
Dbm::~Dbm() { close(); }

OpenResult Dbm::open(const char* base, int mode, int shareFlag) {
  return session_->open(base, mode, shareFlag, cacheSize);
}
OpenResult Dbm::create(const char* base, int shareFlag) { return session_->create(base, shareFlag, cacheSize); }
bool Dbm::close() { return session_->close(); }
bool Dbm::writeBack() { return session_->writeBack(); }
bool Dbm::releaseLock() { return session_->releaseLock(); }
Dbm::Relock Dbm::reacquireLock() { return session_->reacquireLock(); }
bool Dbm::lockReleased() const { return session_->lockReleased(); }
int Dbm::fetch(Datum key, Datum& value) { return session_->fetch(key, value); }
Dbm::Place Dbm::locate(Datum key) const { return session_->locate(key); }
int Dbm::fetch(Datum key, Datum& value, Place at) { return session_->fetch(key, value, at); }
StoreResult Dbm::store(Datum key, Datum value) { return session_->store(key, value); }
RemoveResult Dbm::remove(Datum key) { return session_->remove(key); }
bool Dbm::isOpen() const { return session_->isOpen(); }
bool Dbm::ioFailed() const { return session_->ioFailed(); }
int Dbm::ioErrno() const { return session_->ioErrno(); }
uint16_t Dbm::pageSize() const { return session_->pageSize(); }
int Dbm::pageCount() const { return session_->pageCount(); }
int Dbm::freeHead() const { return session_->freeHead(); }
size_t Dbm::cacheSlots() const { return session_->cacheSlots(); }
Dbm::SlotInfo Dbm::cacheSlot(size_t i) const { return session_->cacheSlot(i); }
std::vector<uint16_t> Dbm::trieWords() const { return session_->trieWords(); }

// ---- the session ------------------------------------------------------------

Dbm::Session::Session(uint16_t pageSize) : pageSize_(pageSize), workPage_(std::make_unique<DbmPage>(pageSize)) {}

void Dbm::Session::startSession(const char* base, int mode, int shareFlag) {
  close();
  lockReleased_ = false;
  baseName_ = base;
  mode_ = mode;
  shareFlag_ = shareFlag;
  io_.reset();
  trie_.clear();
  pageCount_ = 0;
  freeHead_ = -1;
  loadedDirectory_.clear();
  created_ = false;
  newPages_ = false;
  writtenBack_ = false;
  fileEnd_ = reserved_ = 0;
  growing_ = false;
}

OpenResult Dbm::Session::open(const char* base, int mode, int shareFlag, uint16_t cacheSize) {
  startSession(base, mode, shareFlag);
  if (pageSize_ < MIN_PAGE_SIZE || (mode != platform::ACCESS_READ && mode != platform::ACCESS_READWRITE)) {
    errno = EINVAL;
    return OpenResult::CANNOT_OPEN;
  }
  // A writer holds the page file's lock for as long as the directory file
  // does not describe the pages, so under our own lock it does.
  OpenResult result;
  const platform::Handle h =
      platform::current().open((baseName_ + ".pag").c_str(), mode, shareFlag, platform::OPEN_MAPPED);
  if (h == platform::BAD_HANDLE) {
    result = refusal(errno);
  } else {
    pagFile_ = platform::File(h);
    result = loadDirectory((baseName_ + ".dir").c_str());
    if (result == OpenResult::OK) result = checkPages();
  }
  if (result != OpenResult::OK) {
    const int err = errno;
    pagFile_.reset();
    trie_.clear();
    loadedDirectory_.clear();
    errno = err;
    return result;
  }
  cache_.allocate(pagFile_.get(), cacheSize);
  return OpenResult::OK;
}

OpenResult Dbm::Session::readDirectoryFile(const char* path, std::vector<uint8_t>& bytes) {
  platform::Platform& os = platform::current();
  const platform::Handle h = os.open(path, platform::ACCESS_READ, shareFlag_, 0);
  if (h == platform::BAD_HANDLE) return refusal(errno);
  platform::File dir(h);

  // Nothing past the largest trie that 15-bit page numbers allow is read.
  // The buffer grows as the file turns out longer: most tries are small.
  constexpr size_t MAX_DIR_BYTES = DIR_HEADER + 2u * MAX_NODES;
  bytes.resize(std::min<size_t>(4096, MAX_DIR_BYTES));
  size_t have = 0;
  while (have < MAX_DIR_BYTES) {
    if (have == bytes.size()) bytes.resize(std::min(bytes.size() * 2, MAX_DIR_BYTES));
    const long r = os.readAt(h, bytes.data() + have, bytes.size() - have, static_cast<int64_t>(have));
    if (r < 0) {
      io_.noteIoError(errno);
      return OpenResult::CORRUPT;
    }
    if (r == 0) break;
    have += static_cast<size_t>(r);
  }
  bytes.resize(have);
  return OpenResult::OK;
}

OpenResult Dbm::Session::loadDirectory(const char* path) {
  std::vector<uint8_t> bytes;
  if (const OpenResult r = readDirectoryFile(path, bytes); r != OpenResult::OK) return r;
  const size_t have = bytes.size();

  if (have < DIR_HEADER) return OpenResult::CORRUPT;
  const uint16_t pageCount = platform::decode16(bytes.data());
  const uint16_t freeHead = platform::decode16(bytes.data() + 2);
  if (pageCount == 0 || pageCount > MAX_PAGES) return OpenResult::CORRUPT;
  if (freeHead != NO_PAGE && freeHead >= pageCount) return OpenResult::CORRUPT;

  size_t trieBytes = 0;
  if (!trie_.read(bytes.data() + DIR_HEADER, have - DIR_HEADER, MAX_NODES, pageCount, trieBytes))
    return OpenResult::CORRUPT;
  const size_t pos = DIR_HEADER + trieBytes;
  // Bytes after the trie are ignored, as they always were.

  bytes.resize(pos);
  loadedDirectory_ = std::move(bytes);
  pageCount_ = pageCount;
  freeHead_ = static_cast<int16_t>(freeHead);
  return OpenResult::OK;
}

OpenResult Dbm::Session::checkPages() {
  platform::Platform& os = platform::current();
  const int64_t size = os.fileSize(pagFile_.get());
  if (size < 0) {
    io_.noteIoError(errno);
    return OpenResult::CORRUPT;
  }
  if (size < offsetOf(0) + static_cast<int64_t>(pageCount_) * pageSize_) return OpenResult::CORRUPT;
  fileEnd_ = reserved_ = size;
  growing_ = mode_ != platform::ACCESS_READ;

  const size_t perRead = std::min<size_t>(std::max<size_t>(1, SCAN_CHUNK / pageSize_), pageCount_);
  std::vector<uint8_t> chunk(perRead * pageSize_);
  for (size_t first = 0; first < pageCount_; first += perRead) {
    const size_t n = std::min(perRead, pageCount_ - first);
    if (!io_.readExact(pagFile_.get(), chunk.data(), n * pageSize_, offsetOf(static_cast<uint16_t>(first))))
      return OpenResult::CORRUPT;
    for (size_t i = 0; i < n; ++i) {
      if (platform::decode16(chunk.data() + i * pageSize_) > pageSize_ - 2) return OpenResult::CORRUPT;
    }
  }
  return OpenResult::OK;
}

OpenResult Dbm::Session::create(const char* base, int shareFlag, uint16_t cacheSize) {
  startSession(base, platform::ACCESS_READWRITE, shareFlag);
  if (pageSize_ < MIN_PAGE_SIZE) {
    errno = EINVAL;
    return OpenResult::CANNOT_OPEN;
  }
  platform::Platform& os = platform::current();
  // The lock before anything else: a refused create changes nothing.
  const platform::Handle h = os.open((baseName_ + ".pag").c_str(), platform::ACCESS_READWRITE, shareFlag,
                                     platform::OPEN_CREATE | platform::OPEN_MAPPED);
  if (h == platform::BAD_HANDLE) return refusal(errno);
  pagFile_ = platform::File(h);
  // The pages are rewritten in place: a second name (a backup made with
  // links, an unpacked archive) would lose what it held. Nothing has changed yet.
  const int64_t links = os.linkCount(h);
  if (links != 1) {
    pagFile_.reset();
    errno = links < 0 ? errno : platform::ERR_LINKED;
    return refusal(errno);
  }
  // An old directory file over new pages would send keys to pages that no
  // longer hold them; no directory file at all reads as a missing database.
  // The mark is durable before the first page changes.
  const bool overOld = os.exists((baseName_ + ".dir").c_str());
  bool ok = !overOld || replaceDirectory(reinterpret_cast<const uint8_t*>(REBUILD_MARKER), REBUILD_MARKER_SIZE);
  ok = ok && truncatePages();
  pageCount_ = 1;
  freeHead_ = -1;
  workPage_->clear();
  if (!ok || !putWorkPage(0)) {
    pagFile_.reset();
    errno = io_.ioErrno();
    return OpenResult::CANNOT_OPEN;
  }
  cache_.allocate(pagFile_.get(), cacheSize);
  trie_.resetToLeaf(0);
  created_ = true;
  fileEnd_ = reserved_ = pageSize_;
  growing_ = true;
  return OpenResult::OK;
}

// The platform truncates only when it opens, so a second handle does it,
// without a lock of its own: ours is the one that keeps others out.
bool Dbm::Session::truncatePages() {
  platform::Platform& os = platform::current();
  newPages_ = os.fileSize(pagFile_.get()) == 0;
  if (newPages_) return true;
  platform::File cut(os.open((baseName_ + ".pag").c_str(), platform::ACCESS_READWRITE, platform::SHARE_COMPAT,
                             platform::OPEN_TRUNCATE));
  if (!cut.isOpen() || cut.close() != 0) {
    io_.noteWriteError(errno);
    return false;
  }
  // Asked again, so that our handle knows its file has shrunk.
  const int64_t size = os.fileSize(pagFile_.get());
  if (size != 0) {
    io_.noteWriteError(size < 0 ? errno : EIO);
    return false;
  }
  return true;
}

bool Dbm::Session::close() {
  if (!pagFile_.isOpen()) return true;
  const bool writable = mode_ != platform::ACCESS_READ;
  if (writable) (void)writeBack();
  cache_.release();
  lockReleased_ = false;
  // Only now, with the directory file in place, may another program in.
  if (pagFile_.close() != 0 && writable) io_.noteWriteError(errno);
  return !io_.writeFailed();
}

bool Dbm::Session::writeBack() {
  if (!pagFile_.isOpen() || mode_ == platform::ACCESS_READ) return !io_.writeFailed();
  writtenBack_ = true;
  platform::Platform& os = platform::current();
  cache_.flushAll();
  if (reserved_ > fileEnd_) {
    if (os.resize(pagFile_.get(), fileEnd_) != 0) io_.noteWriteError(errno);
    else reserved_ = fileEnd_;
  }
  std::vector<uint8_t> bytes = directoryBytes();
  if (created_ || bytes != loadedDirectory_) {
    // The pages reach the disk before the directory file that names them,
    // and a new page file's name too: a directory file without its pages
    // is no database.
    if (os.sync(pagFile_.get()) != 0) io_.noteWriteError(errno);
    if (created_ && newPages_ && !io_.writeFailed()) syncDirectory();
    // A rebuild that lost pages stays marked as one (or without directory
    // file): no trie is put over them.
    if (!(created_ && io_.writeFailed()) && replaceDirectory(bytes.data(), bytes.size())) {
      // On disk now: close does not write it a second time.
      loadedDirectory_ = std::move(bytes);
      created_ = false;
    }
  }
  return !io_.writeFailed();
}

std::vector<uint8_t> Dbm::Session::directoryBytes() const {
  const std::vector<uint16_t> words = trieWords();
  std::vector<uint8_t> bytes(DIR_HEADER + 2 * words.size());
  platform::encode16(bytes.data(), pageCount_);
  platform::encode16(bytes.data() + 2, static_cast<uint16_t>(freeHead_));
  for (size_t i = 0; i < words.size(); ++i) platform::encode16(bytes.data() + DIR_HEADER + 2 * i, words[i]);
  return bytes;
}

// Written beside the old one and renamed over it, so a failure at any point
// leaves the previous directory file whole.
bool Dbm::Session::replaceDirectory(const uint8_t* bytes, size_t size) {
  platform::Platform& os = platform::current();
  const std::string dirPath = baseName_ + ".dir";
  const std::string tmpPath = baseName_ + ".dtm";
  const platform::Handle h = os.open(tmpPath.c_str(), platform::ACCESS_WRITE, shareFlag_, platform::OPEN_TEMPORARY);
  if (h == platform::BAD_HANDLE) {
    io_.noteWriteError(errno);
    return false;
  }
  platform::File tmp(h);
  bool ok = true;
  // The store's user keeps writing the directory file after a run as root.
  if (os.copyOwnership(h, dirPath.c_str()) != 0) {
    io_.noteWriteError(errno);
    ok = false;
  }
  ok = ok && io_.writeExact(h, bytes, size, 0);
  if (ok && os.sync(h) != 0) {
    io_.noteWriteError(errno);
    ok = false;
  }
  if (tmp.close() != 0 && ok) {
    io_.noteWriteError(errno);
    ok = false;
  }
  if (ok && os.renameReplace(tmpPath.c_str(), dirPath.c_str()) != 0) {
    io_.noteWriteError(errno);
    ok = false;
  }
  if (!ok) {
    os.remove(tmpPath.c_str());
    return false;
  }
  // Until the rename is durable a power loss may bring back the file it
  // replaced: the old trie over pages rewritten since, or the mark of a
  // rebuild that has ended.
  return syncDirectory();
}

bool Dbm::Session::syncDirectory() {
  const size_t slash = baseName_.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? "." : baseName_.substr(0, slash == 0 ? 1 : slash);
  if (platform::current().syncDirectory(dir.c_str()) == 0) return true;
  io_.noteWriteError(errno);
  return false;
}

Dbm::SlotInfo Dbm::Session::cacheSlot(size_t i) const {
  SlotInfo info;
  if (const DbmPage* page = cache_.slot(i)) {
    info.held = true;
    info.pageNo = page->pageNo;
    info.useCount = page->useCount;
    info.dirty = page->dirty != 0;
  }
  return info;
}

bool Dbm::Session::putWorkPage(uint16_t pageNo) {
  platform::encode16(workPage_->buffer.get(), workPage_->used);
  return io_.writeExact(pagFile_.get(), workPage_->buffer.get(), pageSize_, offsetOf(pageNo));
}

// A quarter of the pages again, within bounds. A small database grows page
// by page: it has few splits to save, and its file stays the size of its
// pages. Where the file cannot grow (a full disk), no more is tried: each
// page is then written as it comes, and a full disk shows in its own write.
void Dbm::Session::growAhead(int64_t end) {
  if (!growing_ || pageCount_ < GROW_AHEAD_FROM) return;
  const int64_t ahead = std::clamp<int64_t>(pageCount_ / 4, 16, 1024);
  const int64_t target = std::min(end + ahead * pageSize_, static_cast<int64_t>(MAX_PAGES) * pageSize_);
  const int saved = errno;
  if (target > reserved_ && platform::current().resize(pagFile_.get(), target) == 0)
    reserved_ = target;
  else
    growing_ = false;
  errno = saved;
}

bool Dbm::Session::releaseLock() {
  DBMPP_ASSERT(isOpen() && mode_ == platform::ACCESS_READ && !lockReleased_);
  platform::Platform& os = platform::current();
  // The cached pages may point into a mapping that is not to be read
  // without the lock, and they may be stale by the time it is held again.
  cache_.allocate(pagFile_.get(), static_cast<uint16_t>(cache_.slots()));
  // Under the lock the directory file is the one loaded: its stamp tells a
  // rewritten one by a call rather than by its bytes.
  directoryStamped_ = os.stamp((baseName_ + ".dir").c_str(), directoryStamp_) == 0;
  if (os.setSharing(pagFile_.get(), mode_, platform::SHARE_COMPAT) != 0) return false;
  lockReleased_ = true;
  return true;
}

Dbm::Relock Dbm::Session::reacquireLock() {
  DBMPP_ASSERT(isOpen() && lockReleased_);
  platform::Platform& os = platform::current();
  if (os.setSharing(pagFile_.get(), mode_, shareFlag_) != 0)
    return errno == platform::ERR_LOCKED ? Relock::LOCKED : Relock::FAILED;
  lockReleased_ = false;
  // A writer changes the directory file only while it holds the page
  // file's lock, so under ours it describes the pages. A new one is a new
  // file (it is renamed in); where no stamp tells, the same bytes up to the
  // trie's end make the same trie.
  const std::string dirPath = baseName_ + ".dir";
  platform::FileStamp now;
  if (directoryStamped_ && os.stamp(dirPath.c_str(), now) == 0) {
    if (!(now == directoryStamp_)) return Relock::CHANGED;
  } else {
    std::vector<uint8_t> bytes;
    switch (readDirectoryFile(dirPath.c_str(), bytes)) {
      case OpenResult::OK:
        break;
      case OpenResult::CANNOT_OPEN:
        return Relock::CHANGED;
      default:
        return Relock::FAILED;
    }
    if (bytes.size() < loadedDirectory_.size() ||
        !std::equal(loadedDirectory_.begin(), loadedDirectory_.end(), bytes.begin()))
      return Relock::CHANGED;
  }
  const int64_t size = os.fileSize(pagFile_.get());
  if (size < 0) return Relock::FAILED;
  if (size < static_cast<int64_t>(pageCount_) * pageSize_) return Relock::CHANGED;
  return Relock::SAME;
}

int Dbm::Session::fetch(Datum key, Datum& value) {
  DBMPP_ASSERT(!lockReleased_);
  if (!isOpen()) return 0;
  return fetch(key, value, Place{trie_.pageOf(trie_.findLeaf(key)), trie_.shape()});
}

Dbm::Place Dbm::Session::locate(Datum key) const {
  constexpr size_t LINE = 64;
  DBMPP_ASSERT(isOpen() && !lockReleased_);
  const Place at{trie_.pageOf(trie_.findLeaf(key)), trie_.shape()};
  if (const uint8_t* p = platform::current().mappedAt(pagFile_.get(), pageSize_, offsetOf(at.pageNo)))
    for (size_t i = 0; i < pageSize_; i += LINE) __builtin_prefetch(p + i);
  return at;
}

int Dbm::Session::fetch(Datum key, Datum& value, Place at) {
  DBMPP_ASSERT(!lockReleased_);
  if (!isOpen()) return 0;
  if (at.shape != trie_.shape()) at = Place{trie_.pageOf(trie_.findLeaf(key)), trie_.shape()};
  DBMPP_ASSERT(at.pageNo < pageCount_);
  DbmPage* page = cache_.getPage(at.pageNo);
  if (page == nullptr) return 0;
  Pair pair;
  const bool found = findPair(*page, key, pair);
  const Datum copy = found ? page->inBuffer(valueOf(*page, pair)) : Datum{};
  // A page read in place is the file's only while its mapping is whole;
  // asked once the value is copied out of it.
  if (page->view != nullptr && platform::anyMappingLost() && cache_.viewsLost()) return 0;
  if (!found) return 0;
  value = copy;
  return 1;
}

StoreResult Dbm::Session::store(Datum keyIn, Datum valueIn) {
  if (!isOpen() || mode_ == platform::ACCESS_READ || writtenBack_) return StoreResult::NOT_WRITABLE;
  if (keyIn.dsize == 0) return StoreResult::EMPTY_KEY;
  if (2u + keyIn.dsize + valueIn.dsize > workPage_->capacity) return StoreResult::TOO_LARGE;
  const OwnedDatum keyCopy(keyIn);
  const OwnedDatum valueCopy(valueIn);
  const Datum key = keyCopy.get();
  const Datum value = valueCopy.get();

  OwnedDatum oldValue;
  bool replaced = false;
  StoreResult result;
  for (;;) {
    const NodeIndex leaf = trie_.findLeaf(key);
    DbmPage* page = cache_.getPage(trie_.pageOf(leaf), true);
    if (page == nullptr) {
      result = StoreResult::IO_ERROR;
      break;
    }
    Pair pair;
    if (findPair(*page, key, pair)) {
      if (pair.valueLength == value.dsize) {
        if (value.dsize != 0) std::memcpy(page->data() + pair.pos + 2 + pair.keyLength, value.dptr, value.dsize);
        cache_.putPage(*page);
        return StoreResult::STORED;
      }
      oldValue = OwnedDatum(valueOf(*page, pair));
      replaced = true;
      deletePair(*page, pair);
    }
    if (putPair(*page, key, value)) {
      cache_.putPage(*page);
      return StoreResult::STORED;
    }
    result = split(leaf, *page, key);
    if (result != StoreResult::STORED) break;
  }

  // A refused replacement puts the old pair back: it fitted before, and every
  // page the key has reached since holds a part of the pairs that shared it.
  if (replaced) {
    DbmPage* page = cache_.getPage(trie_.pageOf(trie_.findLeaf(key)), true);
    if (page != nullptr && putPair(*page, key, oldValue.get())) cache_.putPage(*page);
  }
  return result;
}

// Nothing changes before every refusal has been ruled out, and the new page
// reaches the file before the full one loses its pairs.
StoreResult Dbm::Session::split(NodeIndex leaf, DbmPage& page, Datum key) {
  Pair first;
  if (!pairAt(page, 0, first)) return StoreResult::DAMAGED;
  const int bit = firstDifferingBit(key, keyOf(page, first));
  if (bit < 0) return StoreResult::INSEPARABLE;
  const unsigned b = static_cast<unsigned>(bit);

  const bool reused = freeHead_ != -1;
  uint16_t newNo;
  uint16_t link = NO_PAGE;
  if (reused) {
    newNo = static_cast<uint16_t>(freeHead_);
    uint8_t word[2];
    if (!io_.readExact(pagFile_.get(), word, sizeof word, offsetOf(newNo) + 2)) return StoreResult::IO_ERROR;
    link = platform::decode16(word);
    if (link != NO_PAGE && link >= pageCount_) return StoreResult::DAMAGED;
  } else {
    if (pageCount_ >= MAX_PAGES) return StoreResult::FULL;
    newNo = pageCount_;
  }
  // A free page is never cached: a list that names a cached page is damaged.
  if (cache_.cached(newNo) != nullptr) return StoreResult::DAMAGED;
  // Only a trie whose leaves name pages more than once runs out of nodes.
  if (!trie_.canSplit()) return StoreResult::DAMAGED;
  if (reused)
    freeHead_ = link == NO_PAGE ? int16_t{-1} : static_cast<int16_t>(link);
  else
    ++pageCount_;

  copyPairsWithBit(page, b, *workPage_);
  const int64_t end = offsetOf(newNo) + pageSize_;
  if (end > reserved_) growAhead(end);
  if (!putWorkPage(newNo)) {
    // A split that did not happen leaves the file as it found it.
    if (reserved_ > fileEnd_ && platform::current().resize(pagFile_.get(), fileEnd_) == 0) reserved_ = fileEnd_;
    if (!reused) {
      --pageCount_;
    } else {
      // The write may have reached the free page's link; put it back.
      uint8_t header[4];
      platform::encode16(header, 0);
      platform::encode16(header + 2, link);
      if (io_.writeExact(pagFile_.get(), header, sizeof header, offsetOf(newNo))) freeHead_ = static_cast<int16_t>(newNo);
    }
    return StoreResult::IO_ERROR;
  }

  fileEnd_ = std::max(fileEnd_, end);
  reserved_ = std::max(reserved_, end);
  dropPairsWithBit(page, b);
  cache_.putPage(page);

  trie_.split(leaf, b, newNo);
  return StoreResult::STORED;
}

bool Dbm::Session::freePage(uint16_t pageNo) {
  uint8_t header[4];
  platform::encode16(header, 0);
  platform::encode16(header + 2, static_cast<uint16_t>(freeHead_));
  if (!io_.writeExact(pagFile_.get(), header, sizeof header, offsetOf(pageNo))) return false;
  freeHead_ = static_cast<int16_t>(pageNo);
  cache_.dropCached(pageNo);
  return true;
}

RemoveResult Dbm::Session::remove(Datum key) {
  if (!isOpen() || mode_ == platform::ACCESS_READ || writtenBack_) return RemoveResult::FAILED;
  const NodeIndex leaf = trie_.findLeaf(key);
  DbmPage* page = cache_.getPage(trie_.pageOf(leaf), true);
  if (page == nullptr) return RemoveResult::FAILED;
  Pair pair;
  if (!findPair(*page, key, pair)) return RemoveResult::ABSENT;
  deletePair(*page, pair);
  if (page->used > 0 || trie_.isRoot(leaf)) {
    cache_.putPage(*page);
    return RemoveResult::REMOVED;
  }
  // When the page cannot be put on the free list it stays, empty, under its
  // leaf; the database is whole either way.
  if (!freePage(trie_.pageOf(leaf))) {
    cache_.putPage(*page);
    return RemoveResult::REMOVED;
  }

  trie_.collapse(leaf);
  return RemoveResult::REMOVED;
}

}  // namespace dbm
