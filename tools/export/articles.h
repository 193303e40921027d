// Articles out of the spool and into the output, in mbox or rnews form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "store/overview.h"
#include "store/store.h"
#include "tools/export/mbox.h"
#include "tools/export/output.h"

enum class Format { MBOX, RNEWS };

// The spool's day files, each opened once and kept open for the run. A day
// file is read only while it is held against writers (a shared lock, as the
// reader and convert take one), and mapped, so that an article costs no
// call. The locks are let go of before anything is written, to the output
// or to standard error, so no program waits for the export for longer than
// it takes to read one buffer's worth of articles, however slowly its output
// is taken. The mapping is read only under the lock: without it another
// program may shrink the file.
class DayFiles {
 public:
  // More than a real store's days, which are in the hundreds.
  static constexpr size_t MAX_HELD = 1024;

  struct Day {
    uint32_t day;
    uint64_t lastUse;
    platform::File file;
    bool locked;
  };
  // The day file, held against writers; null with errno set (ERR_LOCKED
  // while a writer holds it). When the system refuses another descriptor,
  // the file held longest unused is let go and the open tried again; with
  // none held, one is asked of the spare hook.
  Day* get(uint32_t day);
  // Asked for a descriptor when none is left: true when it gave one back.
  void setSpare(bool (*spare)(void*), void* context) {
    spare_ = spare;
    spareContext_ = context;
  }
  // The file held longest unused closed, for a descriptor needed elsewhere;
  // false when none is held.
  bool closeLeastRecent();
  // The lock taken again on a day file got before; false with errno.
  bool lock(Day& d);
  // Every lock let go of.
  void releaseAll();
  static std::string path(uint32_t day);
  // Few articles of each day file will be read (some groups of many): its
  // pages are not all brought into memory when it is opened.
  void setSparse(bool sparse) { sparse_ = sparse; }

 private:
  void releaseLeastRecent();
  bool (*spare_)(void*) = nullptr;
  void* spareContext_ = nullptr;
  uint64_t uses_ = 0;
  std::vector<Day> held_;  // sorted by day
  bool sparse_ = false;
  static constexpr size_t PLACES = 64;
  uint32_t places_[PLACES] = {};  // in held_, of a day that was there
  std::vector<uint32_t> locked_;
};

// Writes articles to the output.
class ArticleWriter {
 public:
  ArticleWriter(Format format, DayFiles& days, Output& out);

  // The article of the record with Message-ID `id`, found at `entry`, as an
  // article of `group`; false after a message naming the group and the
  // Message-ID when it could not be read (nothing of it is then in the
  // output).
  bool write(const char* group, const std::string& id, const HistoryEntry& entry);
  // Starts the article at `entry` on its way into memory, so that writing
  // the ones before it covers the wait: its first bytes, or with `whole` (a
  // while after those) up to PREFETCH_SPAN of them. Says nothing; write()
  // reports what it finds.
  void prefetch(const HistoryEntry& entry, bool whole);
  static constexpr size_t PREFETCH_SPAN = 4096;

 private:
  // n bytes at `offset` of the day file, where it is mapped, else read into
  // the buffer (n up to CHUNK + 4); null with errno (0: the file ends first).
  const uint8_t* bytesAt(int64_t offset, size_t n);
  bool putText();
  const std::string& path();
  bool skipped(const char* group, const std::string& id, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  static constexpr size_t CHUNK = 65536;

  Format format_;
  DayFiles& days_;
  Output& out_;
  std::unique_ptr<uint8_t[]> buffer_;
  mbox::HeaderScanner header_;
  std::string lead_;
  // The article being written.
  DayFiles::Day* day_ = nullptr;
  int64_t text_ = 0;  // offset of its text in the day file
  int32_t length_ = 0;
  const uint8_t* whole_ = nullptr;  // its text where mapped, while its day file stays held
  bool fits_ = false;  // in the output's buffer whole
  uint32_t dayNumber_ = 0;
  std::string path_;
};
