// Articles in the spool: found by Message-ID through the history database,
// and copied or moved as whole day-file records (length prefix and text).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/stream.h"
#include "store/overview.h"

// The day file of the record's article, open for reading (deny write) and
// positioned at the article text, with `length` set from the length prefix.
// Null after a one-line message on standard error.
std::unique_ptr<platform::Stream> openArticle(const OverviewRecord& record, int32_t& length);
// The same; when the day file exists but cannot be opened, or the length
// prefix could not be read because the read itself failed (not because the
// file ended), `ioError` is set to its errno, else 0. A failing disk or a
// file held by another program must not pass for a missing article.
std::unique_ptr<platform::Stream> openArticle(const OverviewRecord& record, int32_t& length, int& ioError);

// openArticle for a run of records: the day file of the last article found
// stays open, still held against writers, while the following records' articles
// lie in the same file, so a run of them costs one open, lock and close.
// Messages and results are openArticle's; a record whose article is in another
// file, or not found, or not read, closes the held one first.
class ArticleReader {
 public:
  ArticleReader() = default;
  ArticleReader(const ArticleReader&) = delete;
  ArticleReader& operator=(const ArticleReader&) = delete;

  // The day file positioned at the article text, owned by the reader and
  // valid until the next open or close; null as openArticle.
  platform::Stream* open(const OverviewRecord& record, int32_t& length, int& ioError);
  // Releases the held day file.
  void close();

 private:
  std::unique_ptr<platform::Stream> file_;
  std::string path_;
};

// Appends a record of `n` bytes read from `in` to `out`. 1 on success; 0
// after a message on standard error, leaving a partial record.
int copyArticle(platform::Stream& in, int32_t n, platform::Stream& out);

// Writes a record at `d` holding the `n` text bytes found at `s` in the same
// file, and advances `d` past it. 1 on success; 0 after a message on
// standard error.
int moveArticle(platform::Stream& file, int32_t s, int32_t n, int32_t& d);
