#include "store/spool.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "dbm/dbm.h"
#include "platform/endian.h"
#include "platform/error_text.h"
#include "platform/platform.h"
#include "store/store.h"

namespace {

constexpr size_t ARTICLE_BUFFER = 4096;
// What the reader of a run reads at a time: Date and Lines lie in a header's
// first kilobyte as a rule, and copying more costs more than the call.
constexpr size_t HEADER_BUFFER = 1024;
constexpr size_t COPY_CHUNK = 512;
constexpr size_t MAX_KEY = 255;  // keys have an 8-bit length
constexpr uint32_t SECONDS_PER_DAY = 86400;

thread_local std::string* heldMessages = nullptr;

// A one-line message: to standard error, or into the thread's HeldMessages.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (heldMessages == nullptr) {
    std::vfprintf(stderr, format, args);
  } else {
    char line[512];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    if (n > 0 && static_cast<size_t>(n) < sizeof line) {
      heldMessages->append(line, static_cast<size_t>(n));
    } else if (n > 0) {
      va_end(args);
      va_start(args, format);
      std::string longer(static_cast<size_t>(n) + 1, '\0');
      std::vsnprintf(longer.data(), longer.size(), format, args);
      longer.pop_back();
      *heldMessages += longer;
    }
  }
  va_end(args);
}

void writeFailed() { say("errno %d writing message\n", errno); }
void readFailed() { say("errno %d reading message\n", errno); }

bool writeLength(platform::Stream& out, int32_t n) {
  uint8_t b[4];
  platform::encode32(b, static_cast<uint32_t>(n));
  if (out.write(b, sizeof b) != sizeof b) {
    writeFailed();
    return false;
  }
  return true;
}

// Within one file every write is followed by a seek, which would store the
// bytes and drop its failure; storing them here lets the move report it.
bool writeInPlace(platform::Stream& file, const uint8_t* data, size_t n) {
  if (file.write(data, n) != n || !file.flush()) {
    writeFailed();
    return false;
  }
  return true;
}

bool writeLengthInPlace(platform::Stream& file, int32_t n) {
  uint8_t b[4];
  platform::encode32(b, static_cast<uint32_t>(n));
  return writeInPlace(file, b, sizeof b);
}

}  // namespace

HeldMessages::HeldMessages(std::string& into) : previous_(heldMessages) { heldMessages = &into; }
HeldMessages::~HeldMessages() { heldMessages = previous_; }

std::unique_ptr<platform::Stream> openArticle(const OverviewRecord& record, int32_t& length) {
  int ioError = 0;
  return openArticle(record, length, ioError);
}

namespace {

// The record's history entry; false when there is none.
bool fetchEntry(std::string_view id, HistoryEntry& entry, const dbm::Dbm::Place* at = nullptr) {
  dbm::Datum value;
  // A longer Message-ID can never have been stored.
  if (id.size() > MAX_KEY) return false;
  const dbm::Datum key = dbm::Datum::of(id.data(), id.size());
  if ((at ? store.history.fetch(key, value, *at) : store.history.fetch(key, value)) == 0) return false;
  // The value lives in the page cache only until the next database call.
  uint8_t raw[HistoryEntry::SIZE] = {};
  std::memcpy(raw, value.dptr, std::min<size_t>(value.dsize, sizeof raw));
  entry = HistoryEntry::decode(raw);
  return true;
}

bool reportNotFound(std::string_view id) {
  say("<%.*s> not found\n", static_cast<int>(id.size()), id.data());
  return false;
}

// The record's history entry; false after "<id> not found".
bool lookUp(const OverviewRecord& record, HistoryEntry& entry) {
  const std::string_view id = record.messageId.get();
  return fetchEntry(id, entry) || reportNotFound(id);
}

std::string dayFilePath(const HistoryEntry& entry) {
  return std::string(store.newsDir) + "/" + std::to_string(entry.dayStamp / SECONDS_PER_DAY);
}

// A day file that exists but cannot be opened (held by another program, no
// permission, not a file) sets `ioError`: its articles are still there, and
// zeros for them would be written for good. A missing one is really gone.
void reportOpenFailure(const std::string& path, int err, int& ioError) {
  if (err != ENOENT) ioError = err;
  say("cannot open %s: errno %d\n", path.c_str(), platform::errnoNumber(err));
}

std::unique_ptr<platform::Stream> openDayFile(const std::string& path, int& ioError) {
  std::unique_ptr<platform::Stream> file = platform::Stream::open(path.c_str(), "rb", platform::SHARE_DENY_WRITE);
  if (!file) {
    reportOpenFailure(path, errno, ioError);
    return nullptr;
  }
  file->setBufferSize(ARTICLE_BUFFER);
  return file;
}

// Positions the file at the entry's article text; false after a message.
bool readPrefix(platform::Stream& file, const HistoryEntry& entry, int32_t& length, int& ioError) {
  if (!file.seek(entry.position)) {
    say("%s: seek error\n", dayFilePath(entry).c_str());
    return false;
  }
  uint8_t prefix[4];
  if (file.read(prefix, sizeof prefix) != sizeof prefix) {
    if (file.error()) {
      ioError = file.errorNumber();
      say("%s: read error: errno %d\n", dayFilePath(entry).c_str(), platform::errnoNumber(ioError));
    } else {
      say("%s: read error\n", dayFilePath(entry).c_str());
    }
    return false;
  }
  length = static_cast<int32_t>(platform::decode32(prefix));
  return true;
}

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

}  // namespace

std::unique_ptr<platform::Stream> openArticle(const OverviewRecord& record, int32_t& length, int& ioError) {
  ioError = 0;
  HistoryEntry entry;
  if (!lookUp(record, entry)) return nullptr;
  std::unique_ptr<platform::Stream> file = openDayFile(dayFilePath(entry), ioError);
  if (!file || !readPrefix(*file, entry, length, ioError)) return nullptr;
  return file;
}

ArticleReader::Held* ArticleReader::find(uint32_t day) {
  auto at = std::lower_bound(held_.begin(), held_.end(), day, [](const Held& h, uint32_t d) { return h.day < d; });
  return at != held_.end() && at->day == day ? &*at : nullptr;
}

void ArticleReader::release(uint32_t day) {
  auto at = std::lower_bound(held_.begin(), held_.end(), day, [](const Held& h, uint32_t d) { return h.day < d; });
  if (at != held_.end() && at->day == day) erase(at);
}

void ArticleReader::releaseLeastRecent() {
  auto oldest = std::min_element(held_.begin(), held_.end(),
                                 [](const Held& a, const Held& b) { return a.lastUse < b.lastUse; });
  if (oldest != held_.end()) erase(oldest);
}

void ArticleReader::erase(std::vector<Held>::iterator at) {
  if (at->file.get() == inUse_) inUse_ = nullptr;
  held_.erase(at);
}

void ArticleReader::locate(const OverviewRecord& record) { locate(std::string_view(record.messageId.get())); }

void ArticleReader::locate(std::string_view id) {
  located_.clear();
  if (id.size() > MAX_KEY || !store.history.isOpen() || store.history.lockReleased()) return;
  place_ = store.history.locate(dbm::Datum::of(id.data(), id.size()));
  located_.assign(id);
}

platform::Stream* ArticleReader::open(const OverviewRecord& record, int32_t& length, int& ioError) {
  return open(std::string_view(record.messageId.get()), length, ioError);
}

platform::Stream* ArticleReader::open(std::string_view id, int32_t& length, int& ioError) {
  ioError = 0;
  HistoryEntry entry;
  // The page that locate() found spares a second walk of the trie.
  const bool located = !located_.empty() && located_ == id;
  located_.clear();
  std::unique_lock<std::mutex> lookup = lockHistory();
  const bool found = fetchEntry(id, entry, located ? &place_ : nullptr);
  if (lookup.owns_lock()) lookup.unlock();
  if (!found) {
    reportNotFound(id);
    return nullptr;
  }
  const uint32_t day = entry.dayStamp / SECONDS_PER_DAY;
  Held* held = find(day);
  if (!held) {
    if (held_.size() >= maxHeld_) releaseLeastRecent();
    const std::string path = dayFilePath(entry);
    // Read with a call per article, not through a mapping: a run reads a
    // little of every page of the spool, and a mapping would keep each page
    // it touched resident until the end, as much memory as the spool.
    std::unique_ptr<platform::Stream> file;
    for (;;) {
      file = platform::Stream::open(path.c_str(), "rb", platform::SHARE_DENY_WRITE);
      if (file || !outOfDescriptors(errno) || held_.empty()) break;
      releaseLeastRecent();
    }
    if (!file) {
      reportOpenFailure(path, errno, ioError);
      return nullptr;
    }
    file->setBufferSize(HEADER_BUFFER);
    auto at = std::lower_bound(held_.begin(), held_.end(), day, [](const Held& h, uint32_t d) { return h.day < d; });
    held = &*held_.insert(at, Held{day, 0, std::move(file)});
  }
  held->lastUse = ++uses_;
  // Only the file in use keeps a buffer: a thousand held files would
  // otherwise hold a thousand.
  if (inUse_ != nullptr && inUse_ != held->file.get()) inUse_->dropBuffer();
  inUse_ = held->file.get();
  if (!readPrefix(*held->file, entry, length, ioError)) {
    release(day);
    return nullptr;
  }
  return held->file.get();
}

void ArticleReader::close() {
  held_.clear();
  inUse_ = nullptr;
}

std::unique_lock<std::mutex> ArticleReader::lockHistory() const {
  return historyLookups_ != nullptr ? std::unique_lock<std::mutex>(*historyLookups_) : std::unique_lock<std::mutex>();
}

int ArticleReader::historyFailure() const {
  const std::unique_lock<std::mutex> lookup = lockHistory();
  return store.history.ioFailed() ? store.history.ioErrno() : 0;
}

int copyArticle(platform::Stream& in, int32_t n, platform::Stream& out) {
  uint8_t buffer[COPY_CHUNK];
  if (!writeLength(out, n)) return 0;
  while (n > 0) {
    const size_t r = in.read(buffer, std::min<size_t>(static_cast<size_t>(n), COPY_CHUNK));
    if (r == 0) {
      readFailed();
      return 0;
    }
    if (out.write(buffer, r) != r) {
      writeFailed();
      return 0;
    }
    n -= static_cast<int32_t>(r);
  }
  return 1;
}

int moveArticle(platform::Stream& file, int32_t s, int32_t n, int32_t& d) {
  uint8_t buffer[COPY_CHUNK];
  const int64_t sourceEnd = static_cast<int64_t>(s) + n;
  const int64_t target = static_cast<int64_t>(d) + 4;
  // A target starting inside the source is copied from the back, so every
  // byte is read before the copy lands on it; a length prefix that lands on
  // the source is written once the text has moved.
  const bool backwards = n > 0 && s < target && target < sourceEnd;
  const bool prefixLast = n > 0 && d < sourceEnd && target > s;

  if (!prefixLast) {
    file.seek(d);
    if (!writeLengthInPlace(file, n)) return 0;
  }
  if (backwards) {
    int64_t left = n;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, COPY_CHUNK));
      const int64_t from = s + left - static_cast<int64_t>(want);
      file.seek(from);
      const size_t r = file.read(buffer, want);
      // A source cut short ends before this chunk's last byte.
      if (r < want) {
        readFailed();
        return 0;
      }
      file.seek(from + (target - s));
      if (!writeInPlace(file, buffer, r)) return 0;
      left -= static_cast<int64_t>(r);
    }
  } else {
    int64_t from = s;
    int64_t to = target;
    int64_t left = n;
    while (left > 0) {
      file.seek(from);
      const size_t r = file.read(buffer, static_cast<size_t>(std::min<int64_t>(left, COPY_CHUNK)));
      if (r == 0) {
        readFailed();
        return 0;
      }
      file.seek(to);
      if (!writeInPlace(file, buffer, r)) return 0;
      left -= static_cast<int64_t>(r);
      from += static_cast<int64_t>(r);
      to += static_cast<int64_t>(r);
    }
  }
  if (prefixLast) {
    file.seek(d);
    if (!writeLengthInPlace(file, n)) return 0;
  }
  d = static_cast<int32_t>(target + std::max<int32_t>(n, 0));
  return 1;
}
