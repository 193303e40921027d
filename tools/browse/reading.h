// What the browser reads from the store: a group's overview file, whole, and
// one article through the history. Nothing is written, and nothing stays
// open or locked after the call that read it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/layout.h"
#include "store/newsgroup.h"

namespace browse {

// One record of an overview file, as much of it as the lists show.
struct ArticleEntry {
  int32_t number = 0;
  int32_t date = 0;  // 0 where the layout has none
  std::string subject;
  std::string author;
  std::string messageId;
};

struct OverviewRead {
  uint32_t count = 0;
  std::vector<ArticleEntry> articles;  // filled only when asked for
  // Why the file could not be read, or not to its end; empty when it was.
  // A group without an overview file has no articles and no problem.
  std::string problem;
};

// Told the bytes read so far and the file's size, now and then.
using Progress = std::function<void(int64_t done, int64_t total)>;

// Reads the group's overview file in the given layout, held against writers
// while it is read.
OverviewRead readOverview(const Newsgroup& group, OverviewLayout layout, bool keepArticles,
                          const Progress& progress = nullptr);

struct ArticleText {
  std::string text;
  // Set when less than the whole article is in `text`: the day file ends
  // first, or the article is longer than a reader can page through.
  std::string note;
};

// The most of an article that is read.
constexpr int32_t MAX_ARTICLE_BYTES = 4 << 20;

// The article of the record, found through the history. False with the
// reason in `problem` (the store's own message where it wrote one to
// standard error: `messages` hands over what it wrote).
bool readArticle(const ArticleEntry& entry, ArticleText& out, std::string& problem,
                 const std::function<std::string()>& messages);

// A path with the store's home written as $TAVO, for messages.
std::string storeRelative(const std::string& text);

// "1996-05-03", in UTC; empty for a date that is not known (0 or less).
std::string formatDate(int32_t seconds);

// The name in an author field ("Name <address>", "address (Name)"), or the
// field itself.
std::string authorName(const std::string& field);

}  // namespace browse
