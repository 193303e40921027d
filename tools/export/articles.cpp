#include "tools/export/articles.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "platform/endian.h"
#include "platform/error_text.h"
#include "store/header.h"
#include "tools/export/run.h"

namespace {

constexpr uint32_t SECONDS_PER_DAY = 86400;

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

}  // namespace

std::string DayFiles::path(uint32_t day) { return std::string(store.newsDir) + "/" + std::to_string(day); }

void DayFiles::releaseLeastRecent() {
  auto oldest =
      std::min_element(held_.begin(), held_.end(), [](const Day& a, const Day& b) { return a.lastUse < b.lastUse; });
  if (oldest == held_.end()) return;
  locked_.erase(std::remove(locked_.begin(), locked_.end(), oldest->day), locked_.end());
  held_.erase(oldest);
}

bool DayFiles::closeLeastRecent() {
  if (held_.empty()) return false;
  releaseLeastRecent();
  return true;
}

DayFiles::Day* DayFiles::get(uint32_t day) {
  // Asked for three times an article: a day's place in held_ is kept in a
  // slot of its own, looked at before a search.
  uint32_t& place = places_[day % PLACES];
  auto at = place < held_.size() && held_[place].day == day
                ? held_.begin() + place
                : std::lower_bound(held_.begin(), held_.end(), day, [](const Day& d, uint32_t n) { return d.day < n; });
  place = static_cast<uint32_t>(at - held_.begin());
  if (at != held_.end() && at->day == day) {
    if (at->file.isOpen()) {
      at->lastUse = ++uses_;
      return at->locked || lock(*at) ? &*at : nullptr;
    }
    held_.erase(at);
  }
  if (held_.size() >= MAX_HELD) releaseLeastRecent();
  platform::Platform& os = platform::current();
  const std::string name = path(day);
  platform::File file;
  for (;;) {
    file = platform::File(os.open(name.c_str(), platform::ACCESS_READ, platform::SHARE_DENY_WRITE,
                                  platform::OPEN_MAPPED | (sparse_ ? platform::OPEN_SPARSE : 0)));
    if (file.isOpen() || !outOfDescriptors(errno)) break;
    if (!closeLeastRecent() && (spare_ == nullptr || !spare_(spareContext_))) break;
  }
  if (!file.isOpen()) return nullptr;
  at = std::lower_bound(held_.begin(), held_.end(), day, [](const Day& d, uint32_t n) { return d.day < n; });
  at = held_.insert(at, Day{day, ++uses_, std::move(file), true});
  locked_.push_back(day);
  return &*at;
}

bool DayFiles::lock(Day& d) {
  if (!d.file.isOpen()) {
    errno = EBADF;
    return false;
  }
  if (platform::current().setSharing(d.file.get(), platform::ACCESS_READ, platform::SHARE_DENY_WRITE) != 0)
    return false;
  d.locked = true;
  locked_.push_back(d.day);
  return true;
}

void DayFiles::releaseAll() {
  platform::Platform& os = platform::current();
  for (uint32_t day : locked_) {
    auto at = std::lower_bound(held_.begin(), held_.end(), day, [](const Day& d, uint32_t n) { return d.day < n; });
    if (at == held_.end() || at->day != day || !at->locked) continue;
    // Should that fail, the file is closed: no lock may stay.
    if (os.setSharing(at->file.get(), platform::ACCESS_READ, platform::SHARE_COMPAT) != 0) at->file.reset();
    at->locked = false;
  }
  locked_.clear();
}

ArticleWriter::ArticleWriter(Format format, DayFiles& days, Output& out)
    : format_(format), days_(days), out_(out), buffer_(new uint8_t[CHUNK + 4]) {}

bool ArticleWriter::skipped(const char* group, const std::string& id, const char* format, ...) {
  char reason[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  reportSkipped("%s: <%s> skipped: %s\n", group, id.c_str(), reason);
  return false;
}

const std::string& ArticleWriter::path() {
  if (path_.empty()) path_ = DayFiles::path(dayNumber_);
  return path_;
}

const uint8_t* ArticleWriter::bytesAt(int64_t offset, size_t n) {
  platform::Platform& os = platform::current();
  if (const uint8_t* p = os.mappedAt(day_->file.get(), n, offset)) return p;
  size_t done = 0;
  while (done < n) {
    const long r = os.readAt(day_->file.get(), buffer_.get() + done, n - done, offset + static_cast<int64_t>(done));
    if (r < 0) return nullptr;
    if (r == 0) {
      errno = 0;
      return nullptr;
    }
    done += static_cast<size_t>(r);
  }
  return buffer_.get();
}

namespace {

// What the quoting and the copy put bytes into, with the last one kept: an
// article that does not end its last line gets a line end of its own.
struct Tracked {
  Output& out;
  uint8_t last = '\n';
  bool put(const uint8_t* data, size_t n) {
    if (n > 0) last = data[n - 1];
    return out.put(data, n);
  }
};

const char* readFailure(int err) { return err != 0 ? platform::errorText(err) : "cut short while it was read"; }

}  // namespace

// Each page of the spool is new to the processor when its article comes:
// its translation is looked up well ahead, from the article's first bytes,
// and the rest of them are sent for once its length is there to be read.
void ArticleWriter::prefetch(const HistoryEntry& entry, bool whole) {
  constexpr size_t LINE = 64;
  DayFiles::Day* d = days_.get(entry.dayStamp / SECONDS_PER_DAY);
  if (d == nullptr) return;
  platform::Platform& os = platform::current();
  const uint8_t* p = os.mappedAt(d->file.get(), 4, entry.position);
  if (p == nullptr) return;
  if (!whole) {
    __builtin_prefetch(p);
    __builtin_prefetch(p + LINE);
    return;
  }
  const size_t n = std::min<size_t>(platform::decode32(p) + size_t{4}, PREFETCH_SPAN);
  if (os.mappedAt(d->file.get(), n, entry.position) == nullptr) return;
  for (size_t i = 2 * LINE; i < n; i += LINE) __builtin_prefetch(p + i);
}

bool ArticleWriter::write(const char* group, const std::string& id, const HistoryEntry& entry) {
  platform::Platform& os = platform::current();
  const uint32_t day = entry.dayStamp / SECONDS_PER_DAY;
  // Named only in messages.
  path_.clear();
  dayNumber_ = day;
  day_ = days_.get(day);
  if (day_ == nullptr) {
    if (errno == platform::ERR_LOCKED) return skipped(group, id, "%s is held by another program", path().c_str());
    return skipped(group, id, "cannot open %s: %s", path().c_str(), platform::errorText(errno));
  }

  const int64_t position = entry.position;
  const uint8_t* prefix = bytesAt(position, 4);
  if (prefix == nullptr) {
    if (errno != 0) return skipped(group, id, "%s: %s", path().c_str(), platform::errorText(errno));
    return skipped(group, id, "%s holds no article at offset %lld", path().c_str(), static_cast<long long>(position));
  }
  length_ = static_cast<int32_t>(platform::decode32(prefix));
  text_ = position + 4;
  if (length_ < 0)
    return skipped(group, id, "%s: a length of %ld at offset %lld", path().c_str(), static_cast<long>(length_),
                   static_cast<long long>(position));
  // Mapped whole, the article is all there; otherwise the file says.
  const uint8_t* whole = whole_ = os.mappedAt(day_->file.get(), static_cast<size_t>(length_), text_);
  if (whole == nullptr) {
    const int64_t size = os.fileSize(day_->file.get());
    if (size < 0) return skipped(group, id, "%s: %s", path().c_str(), platform::errorText(errno));
    if (text_ + length_ > size)
      return skipped(group, id, "%s ends inside the article (%ld bytes at offset %lld)", path().c_str(),
                     static_cast<long>(length_), static_cast<long long>(position));
  }

  lead_.clear();
  if (format_ == Format::RNEWS) {
    lead_ += "#! rnews ";
    lead_ += std::to_string(length_);
    lead_ += '\n';
  } else {
    header_.reset();
    if (whole != nullptr) {
      header_.feed(whole, static_cast<size_t>(length_));
    } else {
      for (int64_t at = 0; !header_.done() && at < length_;) {
        const size_t k = static_cast<size_t>(std::min<int64_t>(CHUNK, length_ - at));
        const uint8_t* p = bytesAt(text_ + at, k);
        if (p == nullptr) return skipped(group, id, "%s: %s", path().c_str(), readFailure(errno));
        header_.feed(p, k);
        at += static_cast<int64_t>(k);
      }
    }
    header_.finish();
    const int32_t date = header_.date().empty() ? -1 : parseDate(header_.date().c_str());
    mbox::appendSeparator(lead_, header_.from(), date != -1 ? date : static_cast<int64_t>(entry.dayStamp));
    if (!header_.hasNewsgroups()) {
      lead_ += "Newsgroups: ";
      lead_ += group;
      lead_ += header_.crlf() ? "\r\n" : "\n";
    }
  }

  // Room for all of it, the quotes included (one at most per 6 bytes, for a
  // line "From \n"): an article that fits the buffer is put there whole
  // before any of it is written, so that a read failing halfway takes
  // nothing out, and no lock is let go of meanwhile. A larger one goes out
  // chunk by chunk.
  const uint64_t length = static_cast<uint64_t>(length_);
  fits_ = lead_.size() + length + length / 5 + 2 <= Output::BUFFER;
  if (fits_) out_.makeRoom(static_cast<size_t>(lead_.size() + length + length / 5 + 2));
  const uint64_t mark = out_.position();
  out_.put(lead_);
  if (putText()) return true;
  const int err = errno;
  if (!out_.canTakeBack(mark))
    failRun("%s: %s, after part of the article <%s> was written\n", path().c_str(), readFailure(err),
            id.c_str());
  out_.takeBack(mark);
  return skipped(group, id, "%s: %s", path().c_str(), readFailure(err));
}

// The article's text, read where the file is mapped, or chunk by chunk:
// false with errno (0 for a file cut short meanwhile) when a read fails.
bool ArticleWriter::putText() {
  platform::Platform& os = platform::current();
  // Bytes read in place are zeros where a program that ignores the lock
  // cut the file short: asked after each chunk and at the article's end.
  auto lost = [&] {
    if (!platform::anyMappingLost()) return false;
    const int err = os.mappingFailure(day_->file.get());
    if (err != 0) errno = err;
    return err != 0;
  };
  Tracked sink{out_};
  mbox::FromQuoter quoter;
  const bool quote = format_ == Format::MBOX;
  for (int64_t at = 0; at < length_;) {
    size_t k = static_cast<size_t>(length_ - at);
    // A write lets go of the day files' locks: before a chunk's read, never
    // during it. What the quoting held back may come out with the chunk.
    if (!fits_) {
      k = std::min(k, CHUNK);
      out_.makeRoom(static_cast<size_t>(k + k / 5 + 2 + quoter.held()));
    }
    if (!day_->locked) {
      if (!days_.lock(*day_)) return false;
      // Let go of, the file may have changed meanwhile: its bytes are asked
      // for again.
      whole_ = nullptr;
    }
    const uint8_t* p = whole_ != nullptr ? whole_ + at : nullptr;
    if (p == nullptr) {
      if (fits_ && os.mappedAt(day_->file.get(), k, text_ + at) == nullptr) k = std::min(k, CHUNK);
      if ((p = bytesAt(text_ + at, k)) == nullptr) return false;
    }
    if (quote)
      quoter.feed(p, k, sink);
    else
      sink.put(p, k);
    if (lost()) return false;
    at += static_cast<int64_t>(k);
  }
  if (lost()) return false;
  if (quote) {
    quoter.finish(sink);
    if (sink.last != '\n') out_.put(std::string_view("\n"));
    out_.put(std::string_view("\n"));
  }
  return true;
}
