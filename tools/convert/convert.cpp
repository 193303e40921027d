#include "tools/convert/convert.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "platform/error_text.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "platform/interrupt.h"
#include "store/header.h"
#include "store/overview.h"
#include "store/spool.h"
#include "store/store.h"

namespace {

// Overview files are read and written front to back in one pass: a typical
// group's file then costs a call or two each way instead of ten.
constexpr size_t OVERVIEW_BUFFER = 16384;
constexpr const char* TEMP_NAME = "convert.tmp";
constexpr const char* JOURNAL_NAME = "convert.jnl";
constexpr const char* JOURNAL_TEMP = "convert.jtm";
constexpr const char* JOURNAL_HEADER = "convert journal 1";
constexpr size_t DIGEST_CHUNK = 65536;

// Ends the run after a failure that the group's old overview file survived:
// the half-written temporary file goes, the databases are closed.
[[noreturn]] void abandonGroup(const std::string& tmp) {
  platform::current().remove(tmp.c_str());
  (void)store.closeDatabases();
  std::exit(255);
}

void reportError(const std::string& path, int err) {
  std::fprintf(stderr, "%s: %s\n", path.c_str(), platform::errorText(err));
}

[[noreturn]] void failRun(const std::string& path, int err) {
  reportError(path, err);
  (void)store.closeDatabases();
  std::exit(255);
}

// A name as the platform finds its file: letters in either case, either
// separator, and "." steps or doubled separators all make one name.
std::string nameKey(const std::string& name) {
  std::string key;
  size_t i = 0;
  while (i < name.size()) {
    size_t j = name.find_first_of("/\\", i);
    if (j == std::string::npos) j = name.size();
    if (j > i && !(j == i + 1 && name[i] == '.')) {
      if (!key.empty()) key += '/';
      for (size_t k = i; k < j; ++k) key += ascii::foldCase(name[k]);
    }
    i = j + 1;
  }
  return key;
}

bool sameName(const std::string& a, const std::string& b) { return nameKey(a) == nameKey(b); }

// A rename into a directory survives a power loss only once the directory
// is synced; the journal's next line must not get there first.
void syncDirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  if (platform::current().syncDirectory(dir.c_str()) != 0) failRun(dir, errno);
}

// Size and FNV-1a hash of a whole file: what tells a converted overview file
// from the one it replaced, even in a copy of the store.
struct Digest {
  uint64_t size = 0;
  uint64_t hash = 0xcbf29ce484222325u;
  bool operator==(const Digest& o) const { return size == o.size && hash == o.hash; }
};

// 0, or the errno that kept the file from being read whole. With `durable`,
// the file's data is also synced to the disk.
int digestFile(const std::string& path, Digest& d, bool durable) {
  platform::Platform& os = platform::current();
  platform::File file(os.open(path.c_str(), platform::ACCESS_READ, platform::SHARE_COMPAT, 0));
  if (!file.isOpen()) return errno;
  std::vector<uint8_t> buffer(DIGEST_CHUNK);
  d = Digest();
  for (;;) {
    const long n = os.read(file.get(), buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (n == 0) break;
    for (long i = 0; i < n; ++i) d.hash = (d.hash ^ buffer[static_cast<size_t>(i)]) * 0x100000001b3u;
    d.size += static_cast<uint64_t>(n);
  }
  if (durable && os.sync(file.get()) != 0) return errno;
  if (file.close() != 0) return errno;
  return 0;
}

std::string hex64(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i <= line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    words.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return words;
}

// The record of the conversion, a text file in the home directory. Its
// lines, each ended by a line feed:
//   convert journal 1             first line
//   pending FILE SIZE HASH        the complete new FILE, synced, before the
//                                 rename puts it in place
//   done FILE                     after the rename
//   complete                      the whole store is converted
// A line cut short by a crash is not a line. Every pending line but the last
// has its done line right after it; the last one is decided on the next run
// from the file itself: the new one (its digest) or still the old one.
class Journal {
 public:
  enum class State { ABSENT, UNFINISHED, COMPLETE };

  const std::string& path() const { return path_; }

  // Reads the journal; a damaged or unreadable one ends the run.
  State load(const char* home) {
    path_ = joinPath(home, JOURNAL_NAME);
    std::unique_ptr<platform::Stream> in = platform::Stream::open(path_.c_str(), "rb");
    if (!in) {
      if (errno == ENOENT) return State::ABSENT;
      fatal("%s: %s\n", path_.c_str(), platform::errorText(errno));
    }
    std::string text;
    char chunk[4096];
    for (size_t n; (n = in->read(chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    if (in->error()) fatal("%s: %s\n", path_.c_str(), platform::errorText(in->errorNumber()));
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines_.push_back(text.substr(start, end - start));
    if (!wellFormed()) fatal("%s: damaged journal; nothing converted\n", path_.c_str());
    return !lines_.empty() && lines_.back() == "complete" ? State::COMPLETE : State::UNFINISHED;
  }

  // A new journal, durable before the first change to the store.
  void create() {
    platform::Platform& os = platform::current();
    file_ = platform::File(os.open(path_.c_str(), platform::ACCESS_READWRITE, platform::SHARE_DENY_ALL,
                                   platform::OPEN_CREATE | platform::OPEN_TRUNCATE));
    if (!file_.isOpen()) failRun(path_, errno);
    append(JOURNAL_HEADER);
    // The journal's name must outlast a power loss before any group's file
    // changes: without it, converted files would be converted again.
    syncDirectoryOf(path_);
  }

  // Settles what the interrupted run left: its last group's file is the new
  // one or the old one, decided by the file's digest. The journal is then
  // written afresh, so it holds what one uninterrupted run would have written
  // up to here, and a line cut short is gone.
  void resume(const char* overviewDir) {
    if (lines_.empty()) lines_.push_back(JOURNAL_HEADER);
    const std::vector<std::string> last = splitWords(lines_.back());
    if (last[0] == "pending") {
      const std::string file = joinPath(overviewDir, last[1].c_str());
      Digest now;
      const int err = digestFile(file, now, false);
      if (err != 0 && err != ENOENT) failRun(file, err);
      if (err == 0 && hex64(now.size) == last[2] && hex64(now.hash) == last[3])
        lines_.push_back("done " + last[1]);
      else
        lines_.pop_back();
    }
    for (const std::string& line : lines_) {
      const std::vector<std::string> words = splitWords(line);
      if (words[0] == "done") converted_.push_back({words[1], std::string()});
    }

    platform::Platform& os = platform::current();
    const std::string tmp = joinPath(store.home, JOURNAL_TEMP);
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    {
      platform::File out(os.open(tmp.c_str(), platform::ACCESS_WRITE, platform::SHARE_DENY_ALL,
                                 platform::OPEN_TEMPORARY));
      if (!out.isOpen()) failRun(tmp, errno);
      const long n = os.write(out.get(), text.data(), text.size());
      if (n != static_cast<long>(text.size())) failRun(tmp, n < 0 ? errno : ENOSPC);
      if (os.sync(out.get()) != 0 || out.close() != 0) failRun(tmp, errno);
    }
    if (os.renameReplace(tmp.c_str(), path_.c_str()) != 0) failRun(path_, errno);
    syncDirectoryOf(path_);
    file_ = platform::File(os.open(path_.c_str(), platform::ACCESS_READWRITE, platform::SHARE_DENY_ALL, 0));
    if (!file_.isOpen() || os.seek(file_.get(), 0, SEEK_END) < 0) failRun(path_, errno);
  }

  // The group that an earlier line of the active file, in this run or an
  // interrupted one, converted under this file name; null when none did.
  const std::string* convertedBy(const std::string& file) const {
    for (const Converted& c : converted_)
      if (sameName(c.file, file)) return &c.group;
    return nullptr;
  }

  // Appends one line, after any deferred one, and syncs them: a kill leaves
  // at most the last line cut short. A failure ends the run, and `tmp`, when
  // given, goes first.
  void append(const std::string& line, const std::string* tmp = nullptr) {
    platform::Platform& os = platform::current();
    const std::string text = deferred_ + line + "\n";
    deferred_.clear();
    const long n = os.write(file_.get(), text.data(), text.size());
    int err = n == static_cast<long>(text.size()) ? 0 : n < 0 ? errno : ENOSPC;
    if (err == 0 && os.sync(file_.get()) != 0) err = errno;
    if (err == 0) return;
    if (tmp != nullptr) os.remove(tmp->c_str());
    failRun(path_, err);
  }

  // A line that goes out with the next one, in the same write and sync. A
  // done line may wait: until it is written, its pending line is the last
  // one, and the next run settles it from the file just the same.
  void defer(const std::string& line) { deferred_ += line + "\n"; }

  void noteConverted(const std::string& file, const std::string& group) { converted_.push_back({file, group}); }

 private:
  bool wellFormed() const {
    if (lines_.empty()) return true;
    if (lines_[0] != JOURNAL_HEADER) return false;
    std::string pending;
    for (size_t i = 1; i < lines_.size(); ++i) {
      const std::vector<std::string> w = splitWords(lines_[i]);
      if (!pending.empty()) {
        if (w.size() != 2 || w[0] != "done" || w[1] != pending) return false;
        pending.clear();
      } else if (w.size() == 4 && w[0] == "pending" && !w[1].empty()) {
        pending = w[1];
      } else if (!(w.size() == 1 && w[0] == "complete" && i + 1 == lines_.size())) {
        return false;
      }
    }
    return true;
  }

  struct Converted {
    std::string file;
    std::string group;  // empty when an interrupted run converted it
  };

  std::string path_;
  std::vector<std::string> lines_;
  std::vector<Converted> converted_;
  std::string deferred_;
  platform::File file_;
};

Journal journal;

}  // namespace

namespace {

// Without its history a store's articles would all be written with zeros,
// for good: rehist must build it from the spool first.
void refuseWithoutHistory() {
  platform::Platform& os = platform::current();
  const std::string base = joinPath(store.home, "history");
  if (os.exists((base + ".dir").c_str()) && os.exists((base + ".pag").c_str())) return;
  std::vector<std::string> names;
  if (os.listDir(store.newsDir, names) != 0) return;
  for (const std::string& n : names) {
    if (!n.empty() && n[0] >= '0' && n[0] <= '9')
      fatal("%s: no history database (%s.dir and .pag) for the articles in %s; run rehist first; nothing converted\n",
            base.c_str(), base.c_str(), store.newsDir);
  }
}

}  // namespace

int16_t parseLines(const char* value) {
  const char* p = value;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint16_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) n = static_cast<uint16_t>(n * 10u + static_cast<unsigned>(*p - '0'));
  if (negative) n = static_cast<uint16_t>(0u - n);
  return static_cast<int16_t>(n);
}

void convertGroup(const Newsgroup& group) {
  ArticleReader articles;
  convertGroup(group, articles);
}

void convertGroup(const Newsgroup& group, ArticleReader& articles) {
  const std::string path = overviewPath(group);
  if (path.empty()) {
    std::fprintf(stderr, "%s: overview file %s is outside the overview directory, group skipped\n",
                 group.name.get(), group.overviewFile.get());
    return;
  }
  const std::string file = group.overviewFile.get();
  // Replacing the temporary file by itself would leave an empty one.
  if (sameName(file, TEMP_NAME)) {
    std::fprintf(stderr, "%s: the name of the temporary file, not converted\n", path.c_str());
    return;
  }
  // Converted already: read as the earlier layout, it would be garbled.
  if (const std::string* by = journal.convertedBy(file)) {
    if (!by->empty())
      std::fprintf(stderr, "%s: converted already for %s, not converted twice\n", path.c_str(), by->c_str());
    return;
  }
  std::unique_ptr<platform::Stream> in = platform::Stream::open(path.c_str(), "rb");
  if (!in) {
    // A group without an overview file has nothing to convert. Any other
    // failure would leave the file in the earlier layout behind a run that
    // says it converted the store.
    int err = errno;
    if (err == ENOENT) return;
    reportError(path, err);
    (void)store.closeDatabases();
    std::exit(255);
  }

  in->setBufferSize(OVERVIEW_BUFFER);
  uint8_t header[8];
  size_t got = in->read(header, sizeof header);
  if (got != sizeof header) {
    if (in->error()) {
      reportError(path, in->errorNumber());
      (void)store.closeDatabases();
      std::exit(255);
    }
    // Not an overview file of either layout: rewriting it could only lose
    // what is there.
    std::fprintf(stderr, "%s: shorter than its header, left as it is\n", path.c_str());
    return;
  }

  const std::string tmp = joinPath(store.overviewDir, TEMP_NAME);
  // Once this run has renamed its own convert.tmp away, no case variant of
  // the name is left, and with the store locked none can come: no listing.
  static std::string tmpGone;
  std::unique_ptr<platform::Stream> out =
      platform::Stream::open(tmp.c_str(), "wbx", platform::SHARE_COMPAT, tmpGone == tmp ? platform::OPEN_EXACT : 0);
  if (!out) {
    reportError(tmp, errno);
    (void)store.closeDatabases();
    std::exit(255);
  }
  out->setBufferSize(OVERVIEW_BUFFER);
  out->write(header, sizeof header);

  while (std::unique_ptr<OverviewRecord> record = readOldRecord(*in)) {
    int32_t length = 0;
    int readErrno = 0;
    platform::Stream* article = articles.open(*record, length, readErrno);
    if (article) {
      const int32_t start = static_cast<int32_t>(article->tell());
      OwnedText date = findHeader(*article, start, "Date");
      record->date = date ? parseDate(date.get()) : 0;
      OwnedText lines = findHeader(*article, start, "Lines");
      record->lines = lines ? parseLines(lines.get()) : 0;
      record->bytes = length;
      if (article->error()) {
        std::fprintf(stderr, "<%s>: errno %d reading article\n", record->messageId.get(),
                     article->errorNumber());
        abandonGroup(tmp);
      }
    } else {
      record->date = 0;
      record->bytes = 0;
      record->lines = 0;
      // The day file is there but could not be read: zeros would be
      // written for good for an article that exists.
      if (readErrno != 0) abandonGroup(tmp);
      if (store.history.ioFailed()) {
        reportError(joinPath(store.home, "history"), store.history.ioErrno());
        abandonGroup(tmp);
      }
    }
    if (!writeRecord(*out, *record)) {
      reportError(tmp, out->errorNumber());
      abandonGroup(tmp);
    }
  }
  if (in->error()) {
    reportError(path, in->errorNumber());
    abandonGroup(tmp);
  }
  if (!out->close()) {
    reportError(tmp, out->errorNumber());
    abandonGroup(tmp);
  }
  in.reset();
  // The journal names the complete new file, on disk, before it replaces
  // the old one: after a crash the file itself shows which one is in place.
  Digest digest;
  if (int err = digestFile(tmp, digest, true)) {
    reportError(tmp, err);
    abandonGroup(tmp);
  }
  journal.append("pending " + file + " " + hex64(digest.size) + " " + hex64(digest.hash), &tmp);
  // The complete new file takes the old one's place in one step, so the
  // group's records are never missing or partial.
  if (platform::current().renameReplace(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    std::fprintf(stderr, "cannot replace %s: %s\n", path.c_str(), platform::errorText(err));
    abandonGroup(tmp);
  }
  tmpGone = tmp;
  syncDirectoryOf(path);
  journal.defer("done " + file);
  journal.noteConverted(file, group.name.get());
}

int convertStore() {
  platform::setInterruptIgnored(true);
  installOutOfMemoryHandler();
  store.start();
  platform::Platform& os = platform::current();

  const Journal::State state = journal.load(store.home);
  if (state == Journal::State::COMPLETE) {
    std::fprintf(stderr, "the store is already converted (%s says so); nothing changed\n", journal.path().c_str());
    return 0;
  }
  // Converting only the default group would mark the store converted.
  const std::string active = joinPath(store.home, "active");
  if (store.activeError == -1)
    fatal("%s: only as names in other letter case, none exactly; nothing converted\n", active.c_str());
  if (store.activeError != 0) fatal("%s: %s; nothing converted\n", active.c_str(), platform::errorText(store.activeError));

  const std::string config = joinPath(store.home, "config");
  const std::string global = joinPath(store.home, "global");
  if (state == Journal::State::ABSENT && os.exists(global.c_str()) && !os.exists(config.c_str()))
    fatal("%s exists without %s, and no %s: the store is not of the earlier release; nothing converted\n",
          global.c_str(), config.c_str(), journal.path().c_str());
  refuseWithoutHistory();
  // A group list that names the temporary file holds data under that name,
  // which the first group converted would overwrite.
  const std::string tmp = joinPath(store.overviewDir, TEMP_NAME);
  if (state == Journal::State::ABSENT && os.exists(tmp.c_str())) {
    for (auto p = store.groups.first(); p != store.groups.end(); p = List<Newsgroup>::next(p))
      if (sameName(List<Newsgroup>::at(p).overviewFile.get(), TEMP_NAME))
        fatal("%s: an overview file under the name of the temporary file; rename it first; nothing converted\n",
              tmp.c_str());
  }

  store.openDatabases(platform::ACCESS_READWRITE, platform::SHARE_DENY_ALL);
  if (state == Journal::State::ABSENT) {
    journal.create();
  } else {
    std::fprintf(stderr, "resuming the conversion that %s records\n", journal.path().c_str());
    journal.resume(store.overviewDir);
  }

  if (os.exists(config.c_str()) && os.renameNoReplace(config.c_str(), global.c_str()) != 0 &&
      errno == platform::ERR_SYMLINK)
    reportError(global, errno);
  // Left by an interrupted run, settled above: never a group's file. Taken
  // as our own temporary first, so that a link planted there is refused,
  // not quietly removed.
  if (os.exists(tmp.c_str())) {
    platform::File stale(os.open(tmp.c_str(), platform::ACCESS_WRITE, platform::SHARE_COMPAT, platform::OPEN_TEMPORARY));
    if (!stale.isOpen() || stale.close() != 0 || os.remove(tmp.c_str()) != 0) failRun(tmp, errno);
  }

  // A group's records alternate between day files: every day file read stays
  // open and locked for the run instead of being opened for each record.
  ArticleReader articles;
  for (auto p = store.groups.first(); p != store.groups.end(); p = List<Newsgroup>::next(p)) {
    const Newsgroup& group = List<Newsgroup>::at(p);
    std::printf("converting %s\n", group.name.get());
    // The line must be out before the group's file is touched.
    std::fflush(stdout);
    convertGroup(group, articles);
  }
  articles.close();

  if (!store.closeDatabases()) return 255;
  journal.append("complete");
  return 0;
}
