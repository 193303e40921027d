// Articles in the spool: found by Message-ID through the history database,
// and copied or moved as whole day-file records (length prefix and text).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stream.h"
#include "store/overview.h"
#include "store/store.h"

// The day file of the record's article, open for reading (deny write) and
// positioned at the article text, with `length` set from the length prefix.
// Null after a one-line message on standard error.
std::unique_ptr<platform::Stream> openArticle(const OverviewRecord& record, int32_t& length);
// The same; when the day file exists but cannot be opened, or the length
// prefix could not be read because the read itself failed (not because the
// file ended), `ioError` is set to its errno, else 0. A failing disk or a
// file held by another program must not pass for a missing article.
std::unique_ptr<platform::Stream> openArticle(const OverviewRecord& record, int32_t& length, int& ioError);

// While one lives, the one-line messages of the functions here go into
// `into` instead of standard error, on the thread that made it: a thread
// reading ahead for another hands them on, to be printed where a run on one
// thread prints them.
class HeldMessages {
 public:
  explicit HeldMessages(std::string& into);
  ~HeldMessages();
  HeldMessages(const HeldMessages&) = delete;
  HeldMessages& operator=(const HeldMessages&) = delete;

 private:
  std::string* previous_;
};

// openArticle for a run of records: every day file opened stays open, held
// against writers, until close() or the reader's end, and is found again by
// its day number, so a run costs one open and lock per day file however its
// records alternate between them. Messages and results are openArticle's. A
// day file whose length prefix could not be read is let go, so the next
// record opens it afresh. When the system refuses another descriptor, the
// file held longest unused is let go and the open tried again.
class ArticleReader {
 public:
  // More than a real store's days, which are in the hundreds.
  static constexpr size_t DEFAULT_HELD = 1024;

  // Readers on several threads share the history database through
  // `historyLookups`, held for each of its page cache's calls.
  explicit ArticleReader(size_t maxHeld = DEFAULT_HELD, std::mutex* historyLookups = nullptr)
      : maxHeld_(maxHeld == 0 ? 1 : maxHeld), historyLookups_(historyLookups) {}
  ArticleReader(const ArticleReader&) = delete;
  ArticleReader& operator=(const ArticleReader&) = delete;

  // The record is opened soon: its history entry starts on its way into
  // memory, so that other work overlaps the wait. Says nothing and changes
  // nothing that open(record) reports.
  void locate(const OverviewRecord& record);
  void locate(std::string_view messageId);
  // The day file positioned at the article text, owned by the reader and
  // valid until the next open or close; null as openArticle.
  platform::Stream* open(const OverviewRecord& record, int32_t& length, int& ioError);
  platform::Stream* open(std::string_view messageId, int32_t& length, int& ioError);
  // Releases every held day file.
  void close();
  // The errno of the history's first failed read, when one failed; 0 else.
  int historyFailure() const;
  size_t held() const { return held_.size(); }

 private:
  struct Held {
    uint32_t day;
    uint64_t lastUse;
    std::unique_ptr<platform::Stream> file;
  };
  Held* find(uint32_t day);
  void release(uint32_t day);
  void releaseLeastRecent();
  void erase(std::vector<Held>::iterator at);
  // Held while the history's page cache is used; not held without a lock.
  std::unique_lock<std::mutex> lockHistory() const;

  size_t maxHeld_;
  std::mutex* historyLookups_;
  uint64_t uses_ = 0;
  std::vector<Held> held_;  // sorted by day
  platform::Stream* inUse_ = nullptr;  // the held file read last
  std::string located_;  // the Message-ID that locate() found a page for
  dbm::Dbm::Place place_;
};

// Appends a record of `n` bytes read from `in` to `out`. 1 on success; 0
// after a message on standard error, leaving a partial record.
int copyArticle(platform::Stream& in, int32_t n, platform::Stream& out);

// Writes a record at `d` holding the `n` text bytes found at `s` in the same
// file, and advances `d` past it. 1 on success; 0 after a message on
// standard error.
int moveArticle(platform::Stream& file, int32_t s, int32_t n, int32_t& d);
