#include "tools/rehist/rehist.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbm/dbm.h"
#include "platform/endian.h"
#include "platform/error_text.h"
#include "platform/platform.h"
#include "store/header.h"
#include "store/store.h"

namespace {

uint32_t freeSpace = 0;

// The day file being scanned, for the messages of indexArticle.
const char* currentPath = "";
// Set when something could not be read: the rebuild is then incomplete and
// must not end with status 0.
bool readFailed = false;

std::string historyBase() { return joinPath(store.home, "history"); }

[[noreturn]] void stopWithHistoryClosed() {
  if (!store.history.close())
    std::fprintf(stderr, "%s: cannot write database: %s\n", historyBase().c_str(),
                 platform::errorText(store.history.ioErrno()));
  std::exit(255);
}

struct DayFile {
  std::string name;
  std::string digits;  // the leading digits without leading zeros
  uint32_t dayNumber;
};

// The reader created day files in the order of their numbers; readdir order
// is arbitrary, and which of two copies of an article wins depends on order.
bool earlier(const DayFile& a, const DayFile& b) {
  if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size();
  if (a.digits != b.digits) return a.digits < b.digits;
  return a.name < b.name;
}

DayFile dayFileOf(const std::string& name) {
  DayFile f{name, std::string(), 0};
  size_t i = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
    f.dayNumber = f.dayNumber * 10u + static_cast<uint32_t>(name[i] - '0');
    if (!(f.digits.empty() && name[i] == '0')) f.digits += name[i];
    ++i;
  }
  return f;
}

}  // namespace

uint32_t driveFreeBytes(const char* path) { return platform::current().freeSpace(path); }

void diskGuard(uint32_t bytes) {
  freeSpace -= bytes;
  if (freeSpace < LOW_SPACE_LIMIT) {
    std::fputs("Free disk space running low.  Aborting.\n", stderr);
    stopWithHistoryClosed();
  }
}

int indexArticle(platform::Stream& file, int32_t length, uint32_t dayStamp) {
  // An empty record has no header. A lookup would read on into the records
  // after it, and over a run of zero bytes (a sparse or preallocated file)
  // every 4-byte step would read the rest of the file again.
  if (length == 0) return 2;
  const int64_t p = file.tell();
  OwnedText value = findHeader(file, static_cast<int32_t>(p), "Message-ID");
  // A value read past a failure may be cut short; the caller ends the file.
  if (file.error()) {
    std::fprintf(stderr, "%s: %s\n", currentPath, platform::errorText(file.errorNumber()));
    readFailed = true;
    return 2;
  }
  file.seek(p + length);
  if (!value) return 2;

  const char* open = std::strchr(value.get(), '<');
  if (!open) return 2;
  const char* key = open + 1;
  const char* close = std::strchr(key, '>');
  size_t keyLength = close ? static_cast<size_t>(close - key) : std::strlen(key);
  const long offset = static_cast<long>(p - 4);
  if (keyLength == 0) {
    std::fprintf(stderr, "%s: offset %ld: empty Message-ID, article skipped\n", currentPath, offset);
    return 2;
  }
  if (keyLength > 255) {
    std::fprintf(stderr, "%s: offset %ld: Message-ID longer than 255 bytes, article skipped\n",
                 currentPath, offset);
    return 2;
  }

  HistoryEntry entry;
  entry.position = static_cast<int32_t>(p - 4);
  entry.dayStamp = dayStamp;
  uint8_t bytes[HistoryEntry::SIZE];
  entry.encode(bytes);
  auto result = store.history.store(dbm::Datum::of(key, keyLength), dbm::Datum::of(bytes, sizeof bytes));
  if (result == dbm::StoreResult::FULL) {
    std::fprintf(stderr, "%s: history database full (%d pages): stopped at offset %ld\n", currentPath,
                 dbm::MAX_PAGES, offset);
    stopWithHistoryClosed();
  }
  if (result != dbm::StoreResult::STORED) {
    if (result == dbm::StoreResult::IO_ERROR)
      std::fprintf(stderr, "%s: %s\n", historyBase().c_str(), platform::errorText(store.history.ioErrno()));
    else
      std::fprintf(stderr, "%s: offset %ld: history database refused the Message-ID\n", currentPath,
                   offset);
    stopWithHistoryClosed();
  }
  return 0;
}

void scanDayFile(const char* path, uint32_t dayStamp) {
  std::unique_ptr<platform::Stream> file = platform::Stream::open(path, "rb");
  if (!file) {
    const int err = errno;
    std::fprintf(stderr, "%s: %s\n", path, platform::errorText(err));
    // A directory holds no articles and is passed over; anything else that
    // cannot be opened (no permission, a FIFO or device, a dangling link)
    // holds articles that were not read.
    if (err != EISDIR) readFailed = true;
    return;
  }
  file->setBufferSize(SCAN_BUFFER);
  currentPath = path;
  for (;;) {
    uint8_t prefix[4];
    if (file->read(prefix, sizeof prefix) != sizeof prefix) {
      if (file->error()) {
        std::fprintf(stderr, "%s: %s\n", path, platform::errorText(file->errorNumber()));
        readFailed = true;
      }
      break;
    }
    const int32_t length = static_cast<int32_t>(platform::decode32(prefix));
    const int64_t text = file->tell();
    // A negative length would send the scan backwards, and positions must
    // stay 32-bit for the history entries.
    if (length < 0 || text + length > INT32_MAX) {
      std::fprintf(stderr, "%s: offset %ld: bad article length %ld, rest of file skipped\n", path,
                   static_cast<long>(text - 4), static_cast<long>(length));
      break;
    }
    indexArticle(*file, length, dayStamp);
    // Already reported; the error stays set, and positions past it are guesses.
    if (file->error()) break;
  }
  currentPath = "";
}

int rebuildHistory() {
  installOutOfMemoryHandler();
  store.start();
  freeSpace = driveFreeBytes(store.home);
  // Listed before the history is touched: a spool that cannot be read must
  // not cost the history it would have been rebuilt from.
  std::vector<std::string> names;
  if (platform::current().listDir(store.newsDir, names) != 0) {
    std::fprintf(stderr, "%s: %s\n", store.newsDir, platform::errorText(errno));
    std::exit(255);
  }
  // Checked before the history is touched: an emptied history would pass
  // for a rebuilt one, and convert would write zeros for every article.
  if (freeSpace < LOW_SPACE_LIMIT) {
    std::fputs("Free disk space running low.  Aborting.\n", stderr);
    std::exit(255);
  }
  const std::string base = historyBase();
  if (store.history.create(base.c_str(), platform::SHARE_DENY_WRITE) != dbm::OpenResult::OK) {
    int err = errno;
    std::fprintf(stderr, "%s: %s\n", base.c_str(), platform::errorText(err));
    std::exit(255);
  }

  std::vector<DayFile> days;
  for (const std::string& name : names)
    if (!name.empty() && name[0] >= '0' && name[0] <= '9') days.push_back(dayFileOf(name));
  std::sort(days.begin(), days.end(), earlier);
  for (const DayFile& day : days) {
    const std::string path = joinPath(store.newsDir, day.name.c_str());
    scanDayFile(path.c_str(), day.dayNumber * 86400u);
  }

  if (!store.history.close()) {
    std::fprintf(stderr, "%s: cannot write database: %s\n", base.c_str(),
                 platform::errorText(store.history.ioErrno()));
    return 255;
  }
  return readFailed ? 255 : 0;
}
