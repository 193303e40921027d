// The article reader: a record's Message-ID through the history database to
// its day file and length prefix, the day files held open between records,
// over arbitrary day files and history entries. Each article found is read
// as convert reads it (its Date, Lines and Message-ID headers, then its
// text) and compared with the bytes; every failure must carry its message.
// A day file may be cut short under the reader (to a whole page, as another
// program that ignores the locks would): then every byte the reader gives,
// from its buffer, a read or a mapping, is one the file held before or
// after the cut, or the reader says that it failed.
//
// Input: a configuration byte; three day files, each a 16-bit length and its
// bytes; a count of history entries, each a day, a position and the length of
// its value; then queries of two bytes each.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "dbm/dbm.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/header_model.h"
#include "platform/endian.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "store/header.h"
#include "store/overview.h"
#include "store/spool.h"
#include "store/store.h"

Store store;

namespace {

using testsupport::hex;

constexpr uint32_t FIRST_DAY = 9000;
constexpr size_t DAY_FILES = 3;  // a fourth day has no file
constexpr size_t MAX_ENTRIES = 16;
constexpr size_t MAX_QUERIES = 64;
constexpr size_t TEXT_READ = 1024;
constexpr size_t HELD[] = {1, 2, 3, ArticleReader::DEFAULT_HELD};
constexpr uint8_t CUT_ALLOWED = 0x10;
const char* const FIELDS[] = {"Date", "Lines", "Message-ID"};
constexpr size_t FIELD_COUNT = 3;

std::string newsDir() { return fuzz::ScratchDir::file("news"); }
std::string dayPath(uint32_t day) { return newsDir() + "/" + std::to_string(day); }

// What standard error receives while the object lives.
class Capture {
 public:
  Capture() : path_(fuzz::ScratchDir::file("stderr")) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved_ < 0 || fd < 0) fuzz::fail("cannot capture standard error");
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~Capture() { restore(); }
  std::string text() {
    restore();
    return testsupport::readFile(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

struct Entry {
  std::string key;
  uint32_t day;       // as the value holds it, in whole days
  int32_t position;
  std::string value;  // as stored
};

// What the history gives for the entry: its value zero-padded to 8 bytes.
HistoryEntry decoded(const Entry& e) {
  uint8_t raw[HistoryEntry::SIZE] = {};
  std::memcpy(raw, e.value.data(), std::min(e.value.size(), sizeof raw));
  return HistoryEntry::decode(raw);
}

struct Day {
  std::string before;  // the bytes first written
  std::string now;     // after a cut
  bool exists = false;
  bool cut = false;
};

class Run {
 public:
  Run(fuzz::Input& in) : in_(in) {
    const uint8_t config = in_.byte();
    held_ = HELD[config & 3];
    useLocate_ = (config & 4) != 0;
    standalone_ = (config & 8) != 0;
    cutAllowed_ = (config & CUT_ALLOWED) != 0;
    std::error_code ec;
    std::filesystem::remove_all(newsDir(), ec);
    std::filesystem::create_directories(newsDir(), ec);
    for (size_t d = 0; d < DAY_FILES; ++d) {
      days_[d].before = std::string(in_.take(in_.u16()));
      days_[d].now = days_[d].before;
      days_[d].exists = true;
      fuzz::writeScratch(dayPath(FIRST_DAY + static_cast<uint32_t>(d)), days_[d].before);
    }
    const std::string base = fuzz::ScratchDir::file("history");
    FUZZ_CHECK(store.history.create(base.c_str(), platform::SHARE_DENY_WRITE) == dbm::OpenResult::OK, "create");
    const size_t count = in_.byte() % (MAX_ENTRIES + 1);
    for (size_t i = 0; i < count; ++i) {
      Entry e;
      e.key = "k" + std::to_string(i);
      e.day = FIRST_DAY + in_.byte() % (DAY_FILES + 1);
      const uint8_t kind = in_.byte();
      const uint16_t at = in_.u16();
      // Mostly near the records, now and then far or negative.
      e.position = kind < 0xF0 ? at : kind < 0xF8 ? static_cast<int32_t>(0x7FFF0000u + at) : -1 - at;
      uint8_t bytes[HistoryEntry::SIZE];
      HistoryEntry{e.position, e.day * 86400u}.encode(bytes);
      e.value.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
      if (kind % 16 == 15) e.value.resize(in_.byte() % 11, '\x7f');
      FUZZ_CHECK(store.history.store(dbm::Datum::of(e.key.data(), e.key.size()),
                                     dbm::Datum::of(e.value.data(), e.value.size())) == dbm::StoreResult::STORED,
                 "store " + e.key);
      entries_.push_back(e);
    }
  }

  ~Run() { store.history.close(); }

  void queries() {
    ArticleReader reader(held_);
    for (size_t q = 0; q < MAX_QUERIES && !in_.empty(); ++q) {
      const uint8_t op = in_.byte();
      const uint8_t arg = in_.byte();
      if (cutAllowed_ && op >= 0xF8) {
        cut(arg);
        continue;
      }
      // One past the entries names a key the history lacks.
      const size_t which = entries_.empty() ? 0 : arg % (entries_.size() + 1);
      const bool standalone = standalone_ && (op & 1);
      query(reader, which, standalone, useLocate_ && (op & 2));
      FUZZ_CHECK(reader.held() <= held_, std::to_string(reader.held()));
    }
    reader.close();
    FUZZ_CHECK(reader.held() == 0, "held after close");
  }

 private:
  // Cuts a day file to a whole number of pages below its length.
  void cut(uint8_t arg) {
    Day& day = days_[arg % DAY_FILES];
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (day.now.size() <= page) return;
    const size_t to = (arg / DAY_FILES) % (day.now.size() / page) * page;
    std::filesystem::resize_file(dayPath(FIRST_DAY + static_cast<uint32_t>(&day - days_)), to);
    day.now.resize(to);
    day.cut = true;
  }

  void query(ArticleReader& reader, size_t which, bool standalone, bool locate) {
    OverviewRecord record;
    const bool absent = which >= entries_.size();
    const std::string key = absent ? "absent" + std::to_string(which) : entries_[which].key;
    record.messageId = copyText(key.c_str());
    int32_t length = -7;
    int ioError = -7;
    std::unique_ptr<platform::Stream> own;
    platform::Stream* file = nullptr;
    Capture capture;
    if (standalone) {
      own = openArticle(record, length, ioError);
      file = own.get();
    } else {
      if (locate) reader.locate(record);
      file = reader.open(record, length, ioError);
    }
    const std::string message = capture.text();
    if (absent) {
      FUZZ_CHECK(file == nullptr && ioError == 0, key);
      FUZZ_CHECK(message == "<" + key + "> not found\n", message);
      return;
    }
    const HistoryEntry entry = decoded(entries_[which]);
    const uint32_t dayNumber = entry.dayStamp / 86400u;
    const std::string path = dayPath(dayNumber);
    const size_t d = dayNumber - FIRST_DAY;
    if (d >= DAY_FILES) {
      FUZZ_CHECK(file == nullptr && ioError == 0, key);
      FUZZ_CHECK(message == "cannot open " + path + ": errno 2\n", message);
      return;
    }
    const Day& day = days_[d];
    if (entry.position < 0) {
      FUZZ_CHECK(file == nullptr && ioError == 0, key);
      FUZZ_CHECK(message == path + ": seek error\n", message);
      return;
    }
    const uint64_t at = static_cast<uint32_t>(entry.position);
    if (day.cut) {
      checkCut(file, day, at, length, ioError, message);
      return;
    }
    if (at + 4 > day.now.size()) {
      FUZZ_CHECK(file == nullptr && ioError == 0, key + " at " + std::to_string(at));
      FUZZ_CHECK(message == path + ": read error\n", message);
      return;
    }
    FUZZ_CHECK(file != nullptr && ioError == 0 && message.empty(), key + ": " + message);
    FUZZ_CHECK(length == static_cast<int32_t>(platform::decode32(reinterpret_cast<const uint8_t*>(day.now.data() + at))),
               key);
    FUZZ_CHECK(file->tell() == static_cast<int64_t>(at + 4), key);
    const Read read = readArticle(*file, length);
    FUZZ_CHECK(!file->error(), key + ": errno " + std::to_string(file->errorNumber()));
    for (size_t f = 0; f < FIELD_COUNT; ++f) {
      const std::optional<std::string> want = fuzz::modelFindHeader(day.now, at + 4, FIELDS[f]);
      FUZZ_CHECK(read.found[f] == want.has_value() && (!want || read.values[f] == *want),
                 key + " " + FIELDS[f] + ": " + hex(read.values[f]));
    }
    FUZZ_CHECK(read.text == std::string_view(day.now).substr(at + 4, read.text.size()), key);
    FUZZ_CHECK(read.text.size() == std::min<uint64_t>(read.wanted, day.now.size() - (at + 4)), key);
  }

  struct Read {
    bool found[FIELD_COUNT] = {};
    std::string values[FIELD_COUNT];
    std::string text;
    size_t wanted = 0;
  };

  // As convert reads an article: its headers from the text's start, then,
  // here, the first of its bytes.
  static Read readArticle(platform::Stream& file, int32_t length) {
    Read read;
    const int64_t start = file.tell();
    HeaderField fields[] = {HeaderField(FIELDS[0]), HeaderField(FIELDS[1]), HeaderField(FIELDS[2])};
    findHeaders(file, static_cast<int32_t>(start), fields, FIELD_COUNT);
    for (size_t f = 0; f < FIELD_COUNT; ++f) {
      read.found[f] = fields[f].found;
      read.values[f] = fields[f].value;
    }
    read.wanted = static_cast<size_t>(std::clamp<int64_t>(length, 0, static_cast<int64_t>(TEXT_READ)));
    read.text.resize(read.wanted);
    file.seek(start);
    read.text.resize(file.read(read.text.data(), read.wanted));
    return read;
  }

  // After a cut the reader may have served bytes it read before, or read
  // through a mapping whose pages went: whatever it gives is the file's,
  // before or after the cut, or it says it failed.
  void checkCut(platform::Stream* file, const Day& day, uint64_t at, int32_t length, int ioError,
                const std::string& message) {
    if (file == nullptr) {
      FUZZ_CHECK(!message.empty(), "a failure without a message");
      return;
    }
    FUZZ_CHECK(ioError == 0 && message.empty(), message);
    const Read read = readArticle(*file, length);
    if (file->error()) return;
    auto heldThen = [&](const std::string& bytes) {
      if (at + 4 > bytes.size()) return false;
      if (length != static_cast<int32_t>(platform::decode32(reinterpret_cast<const uint8_t*>(bytes.data() + at))))
        return false;
      return read.text == std::string_view(bytes).substr(at + 4, read.text.size());
    };
    FUZZ_CHECK(heldThen(day.before) || heldThen(day.now),
               "bytes neither before nor after the cut, and no failure, at " + std::to_string(at));
  }

  fuzz::Input& in_;
  size_t held_;
  bool useLocate_;
  bool standalone_;
  bool cutAllowed_;
  Day days_[DAY_FILES];
  std::vector<Entry> entries_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    store.home = fuzz::ScratchDir::path().c_str();
    store.newsDir = copyText(newsDir().c_str()).release();
    return true;
  }();
  (void)ready;
  fuzz::Input in(data, size);
  Run run(in);
  run.queries();
  return 0;
}
