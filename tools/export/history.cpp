#include "tools/export/history.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "dbm/dbm.h"
#include "platform/error_text.h"
#include "platform/platform.h"
#include "tools/export/run.h"

namespace {

constexpr size_t MAX_KEY = 255;

// The directory file is the mark rehist leaves while it rebuilds.
bool rebuildMarked(const std::string& base) {
  platform::Platform& os = platform::current();
  platform::File dir(os.open((base + ".dir").c_str(), platform::ACCESS_READ, platform::SHARE_COMPAT, 0));
  if (!dir.isOpen()) return false;
  char head[dbm::REBUILD_MARKER_SIZE];
  return os.readAt(dir.get(), head, sizeof head, 0) == static_cast<long>(sizeof head) &&
         std::memcmp(head, dbm::REBUILD_MARKER, sizeof head) == 0;
}

bool spoolHoldsDayFiles() {
  std::vector<std::string> names;
  if (platform::current().listDir(store.newsDir, names) != 0) return false;
  for (const std::string& n : names)
    if (!n.empty() && n[0] >= '0' && n[0] <= '9') return true;
  return false;
}

}  // namespace

void HistoryReader::open() {
  base_ = joinPath(store.home, "history");
  openHeld();
  release();
}

void HistoryReader::openHeld() {
  dbm::Dbm& db = store.history;
  switch (db.open(base_.c_str(), platform::ACCESS_READ, platform::SHARE_DENY_WRITE)) {
    case dbm::OpenResult::OK:
      present_ = true;
      held_ = true;
      return;
    case dbm::OpenResult::CANNOT_OPEN:
      // A page file without its directory file is no history either.
      if (errno != ENOENT) break;
      if (spoolHoldsDayFiles())
        failRun("%s: no history database (%s.dir and .pag) for the articles in %s; run tavo-rehist first\n",
                base_.c_str(), base_.c_str(), store.newsDir);
      present_ = false;
      return;
    case dbm::OpenResult::ACCESS_DENIED:
      if (errno == platform::ERR_LOCKED)
        failRun("%s: locked by another program (a rebuild or a conversion is running); try again later\n",
                base_.c_str());
      break;
    case dbm::OpenResult::CORRUPT:
      if (db.ioFailed()) failRun("%s: %s\n", base_.c_str(), platform::errorText(db.ioErrno()));
      if (rebuildMarked(base_))
        failRun("%s: a rebuild of the history was interrupted; run tavo-rehist\n", base_.c_str());
      failRun("%s: the history database is damaged; run tavo-rehist\n", base_.c_str());
  }
  failRun("%s: %s\n", base_.c_str(), platform::errorText(errno));
}

void HistoryReader::hold() {
  if (!present_ || held_) return;
  dbm::Dbm& db = store.history;
  switch (db.reacquireLock()) {
    case dbm::Dbm::Relock::SAME:
      held_ = true;
      return;
    case dbm::Dbm::Relock::CHANGED:
      // rehist finished a rebuild while nothing was read: the new pair is
      // whole, and opened as at the start.
      (void)db.close();
      openHeld();
      if (!present_) failRun("%s: removed while the export ran\n", base_.c_str());
      return;
    case dbm::Dbm::Relock::LOCKED:
      failRun("%s: locked by another program (a rebuild or a conversion has begun); the export stops here\n",
              base_.c_str());
    case dbm::Dbm::Relock::FAILED:
      break;
  }
  failRun("%s: %s\n", base_.c_str(), platform::errorText(errno));
}

void HistoryReader::release() {
  if (!held_) return;
  if (!store.history.releaseLock()) failRun("%s: %s\n", base_.c_str(), platform::errorText(errno));
  held_ = false;
}

namespace {

// The record's Message-ID as a history key; false when no key of that
// length was ever stored.
bool keyOf(const std::string& id, dbm::Datum& key) {
  if (id.empty() || id.size() > MAX_KEY) return false;
  key = dbm::Datum::of(id.data(), id.size());
  return true;
}

}  // namespace

void HistoryReader::lookUp(const std::string* ids, size_t n, HistoryEntry* entries, bool* found) {
  constexpr size_t AHEAD = 4;
  if (n > LOOKUP_RUN) n = LOOKUP_RUN;
  if (!present_) {
    for (size_t i = 0; i < n; ++i) found[i] = false;
    return;
  }
  auto locate = [&](size_t i) {
    dbm::Datum key;
    if (keyOf(ids[i], key)) places_[i] = store.history.locate(key);
  };
  for (size_t i = 0; i < n && i < AHEAD; ++i) locate(i);
  for (size_t i = 0; i < n; ++i) {
    if (i + AHEAD < n) locate(i + AHEAD);
    found[i] = lookUp(ids[i], places_[i], entries[i]);
  }
}

bool HistoryReader::lookUp(const std::string& id, dbm::Dbm::Place at, HistoryEntry& entry) {
  dbm::Datum key;
  if (!keyOf(id, key)) return false;
  dbm::Datum value;
  if (store.history.fetch(key, value, at) == 0) {
    // A page that could not be read is no proof that the article is missing.
    if (store.history.ioFailed())
      failRun("%s: %s\n", base_.c_str(), platform::errorText(store.history.ioErrno()));
    return false;
  }
  uint8_t raw[HistoryEntry::SIZE] = {};
  std::memcpy(raw, value.dptr, value.dsize < sizeof raw ? value.dsize : sizeof raw);
  entry = HistoryEntry::decode(raw);
  return true;
}
