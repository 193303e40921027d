#include "tools/browse/reading.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/text.h"
#include "dbm/dbm.h"
#include "platform/error_text.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "store/overview.h"
#include "store/spool.h"
#include "store/store.h"

namespace browse {

namespace {

constexpr size_t OVERVIEW_HEADER = 8;
constexpr uint32_t PROGRESS_EVERY = 256;  // records between two reports

int64_t sizeOf(const std::string& path) {
  platform::Platform& os = platform::current();
  platform::File file(os.open(path.c_str(), platform::ACCESS_READ, platform::SHARE_COMPAT, 0));
  return file.isOpen() ? os.fileSize(file.get()) : -1;
}

ArticleEntry entryOf(const OverviewRecord& record, OverviewLayout layout) {
  ArticleEntry e;
  e.number = record.number;
  e.date = layout == OverviewLayout::CURRENT ? record.date : 0;
  e.subject = record.subject.text();
  e.author = record.author.text();
  e.messageId = record.messageId ? record.messageId.get() : "";
  return e;
}

std::string historyBase() { return joinPath(store.home, "history"); }

// The directory file of a history whose rebuild was begun and not ended.
bool rebuildMarked() {
  const std::string path = historyBase() + ".dir";
  std::unique_ptr<platform::Stream> dir = platform::Stream::open(path.c_str(), "rb");
  if (!dir) return false;
  char head[dbm::REBUILD_MARKER_SIZE];
  return dir->read(head, sizeof head) == sizeof head && std::memcmp(head, dbm::REBUILD_MARKER, sizeof head) == 0;
}

std::string historyProblem(dbm::OpenResult result, int err) {
  const std::string name = storeRelative(historyBase());
  switch (result) {
    case dbm::OpenResult::CANNOT_OPEN:
      if (err == ENOENT) return "there is no history database: run tavo-rehist";
      break;
    case dbm::OpenResult::ACCESS_DENIED:
      if (err == platform::ERR_LOCKED) return "the history is locked by another program: try again later";
      break;
    case dbm::OpenResult::CORRUPT:
      if (store.history.ioFailed())
        return "cannot read " + name + ": " + platform::errorText(store.history.ioErrno());
      if (rebuildMarked()) return "history: rebuild in progress or interrupted; run tavo-rehist";
      return "history file is corrupt: run tavo-rehist";
    default:
      break;
  }
  return "cannot open " + name + ": " + platform::errorText(err);
}

std::string firstLine(const std::string& text) {
  const size_t start = text.find_first_not_of('\n');
  if (start == std::string::npos) return {};
  return text.substr(start, text.find('\n', start) - start);
}

std::string trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

OverviewRead readOverview(const Newsgroup& group, OverviewLayout layout, bool keepArticles,
                          const Progress& progress) {
  OverviewRead out;
  const std::string path = overviewPath(group);
  if (path.empty()) {
    out.problem = std::string("the overview file name '") + group.overviewFile.get() +
                  "' is outside the overview directory";
    return out;
  }
  const int64_t size = progress ? sizeOf(path) : -1;
  std::unique_ptr<platform::Stream> file =
      platform::Stream::open(path.c_str(), "rb", platform::SHARE_DENY_WRITE, platform::OPEN_MAPPED);
  if (!file) {
    // A group that has had no article yet has no file.
    if (errno != ENOENT) out.problem = "cannot open " + storeRelative(path) + ": " + platform::errorText(errno);
    return out;
  }
  uint8_t header[OVERVIEW_HEADER];
  if (file->read(header, sizeof header) == sizeof header) {
    const bool current = layout == OverviewLayout::CURRENT;
    if (progress) progress(0, size);
    while (std::unique_ptr<OverviewRecord> record = current ? readRecord(*file) : readOldRecord(*file)) {
      ++out.count;
      if (keepArticles) out.articles.push_back(entryOf(*record, layout));
      if (progress && out.count % PROGRESS_EVERY == 0) progress(file->tell(), size);
    }
  }
  if (file->error())
    out.problem = "cannot read " + storeRelative(path) + ": " + platform::errorText(file->errorNumber());
  return out;
}

bool readArticle(const ArticleEntry& entry, ArticleText& out, std::string& problem,
                 const std::function<std::string()>& messages) {
  out = ArticleText{};
  // The history is open for this one look-up only: rehist may want it next.
  const dbm::OpenResult opened =
      store.history.open(historyBase().c_str(), platform::ACCESS_READ, platform::SHARE_DENY_WRITE);
  if (opened != dbm::OpenResult::OK) {
    problem = historyProblem(opened, errno);
    return false;
  }
  OverviewRecord record;
  record.messageId = copyText(entry.messageId.c_str());
  int32_t length = 0;
  int ioError = 0;
  messages();  // what was said before is not about this article
  std::unique_ptr<platform::Stream> file = openArticle(record, length, ioError);
  store.history.close();
  if (!file) {
    problem = storeRelative(firstLine(messages()));
    if (problem.empty()) problem = "the article cannot be read";
    return false;
  }
  if (length < 0) {
    problem = "damaged day file: the article's length reads " + std::to_string(length);
    return false;
  }
  const int32_t wanted = std::min(length, MAX_ARTICLE_BYTES);
  out.text.resize(static_cast<size_t>(wanted));
  const size_t got = file->read(out.text.data(), out.text.size());
  if (file->error()) {
    problem = std::string("cannot read the article's day file: ") + platform::errorText(file->errorNumber());
    return false;
  }
  out.text.resize(got);
  if (got < static_cast<size_t>(wanted))
    out.note = "[the day file ends " + std::to_string(length - static_cast<int64_t>(got)) +
               " bytes before the article does]";
  else if (length > wanted)
    out.note = std::string("[").append(std::to_string(length - static_cast<int64_t>(wanted))).append(" more bytes not shown]");
  return true;
}

std::string storeRelative(const std::string& text) {
  std::string home = store.home ? store.home : "";
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
  if (home.empty()) return text;
  std::string out;
  for (size_t i = 0;;) {
    const size_t at = text.find(home, i);
    if (at == std::string::npos) {
      out.append(text, i, std::string::npos);
      return out;
    }
    const size_t after = at + home.size();
    const bool inside = after < text.size() && (text[after] == '/' || text[after] == '\\');
    out.append(text, i, at - i);
    out += inside ? "$TAVO" : home;
    i = after;
  }
}

std::string formatDate(int32_t seconds) {
  if (seconds <= 0) return {};
  // Days to the civil calendar, counting eras of 400 years from 1 March 0.
  const int64_t z = seconds / 86400 + 719468;
  const int64_t era = z / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  const int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(year), static_cast<int>(month),
                static_cast<int>(day));
  return text;
}

std::string authorName(const std::string& field) {
  const size_t open = field.find('<');
  if (open != std::string::npos) {
    std::string name = trimmed(field.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = trimmed(name.substr(1, name.size() - 2));
    if (!name.empty()) return name;
    const size_t close = field.find('>', open);
    return trimmed(field.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1));
  }
  const size_t paren = field.find('(');
  const size_t closeParen = field.rfind(')');
  if (paren != std::string::npos && closeParen != std::string::npos && closeParen > paren) {
    std::string name = trimmed(field.substr(paren + 1, closeParen - paren - 1));
    if (!name.empty()) return name;
  }
  return trimmed(field);
}

}  // namespace browse
