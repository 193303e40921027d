#include "tools/convert/convert.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
// A batch's new files stop short of filling a nearly full disk sooner than
// one group at a time would.
constexpr uint64_t BATCH_BYTES = 4u << 20;
constexpr const char* JOURNAL_NAME = "convert.jnl";
constexpr const char* JOURNAL_TEMP = "convert.jtm";
constexpr const char* JOURNAL_HEADER = "convert journal 1";
constexpr size_t DIGEST_CHUNK = 65536;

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


// The temporary of the i-th group of a batch: convert.tmp, then convert.t01
// and on, names a DOS disk holds as well.
std::string tempName(size_t i) {
  if (i == 0) return TEMP_NAME;
  std::string name = "convert.t00";
  name[9] = static_cast<char>('0' + i / 10 % 10);
  name[10] = static_cast<char>('0' + i % 10);
  return name;
}

// True when `name` (as active spells it) is one of this program's temporaries.
bool isTempName(const std::string& name) {
  const std::string key = nameKey(name);
  if (key == TEMP_NAME) return true;
  if (key.size() != 11 || key.compare(0, 9, "convert.t") != 0) return false;
  if (key[9] < '0' || key[9] > '9' || key[10] < '0' || key[10] > '9') return false;
  const size_t i = static_cast<size_t>((key[9] - '0') * 10 + (key[10] - '0'));
  return i >= 1 && i < CONVERT_BATCH_GROUPS;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// A rename into a directory survives a power loss only once the directory
// is synced; the journal's next line must not get there first.
void syncDirectoryOf(const std::string& path) {
  const std::string dir = directoryOf(path);
  if (platform::current().syncDirectory(dir.c_str()) != 0) failRun(dir, errno);
}

// Size and hash of a whole file: what tells a converted overview file from
// the one it replaced, even in a copy of the store. The hash takes the file
// as 64-bit little-endian words, a multiply per word rather than per byte:
// for each word w, h = rotl((h ^ w) * M, 29); the last 0 to 7 bytes,
// zero-padded, make one more word, then h ^= size and a final mix. It is
// the same however the bytes are split into calls of add().
class Digest {
 public:
  uint64_t size = 0;

  bool operator==(const Digest& o) const { return size == o.size && hash() == o.hash(); }

  void add(const uint8_t* data, size_t n) {
    size += n;
    uint64_t h = state_;
    size_t i = 0;
    if (tailBytes_ != 0) {
      while (tailBytes_ < 8 && i < n) tail_[tailBytes_++] = data[i++];
      if (tailBytes_ < 8) return;
      h = step(h, load(tail_));
      tailBytes_ = 0;
    }
    for (; i + 8 <= n; i += 8) h = step(h, load(data + i));
    while (i < n) tail_[tailBytes_++] = data[i++];
    state_ = h;
  }

  uint64_t hash() const {
    uint8_t last[8] = {};
    std::memcpy(last, tail_, tailBytes_);
    uint64_t h = step(state_, load(last)) ^ size;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53u;
    h ^= h >> 33;
    return h;
  }

  // As a Stream's write tap: the digest of what reaches the file.
  static void tap(void* digest, const uint8_t* data, size_t n) { static_cast<Digest*>(digest)->add(data, n); }

 private:
  static uint64_t load(const uint8_t* p) {
    uint64_t w;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&w, p, sizeof w);
    } else {
      w = 0;
      for (int k = 7; k >= 0; --k) w = (w << 8) | p[k];
    }
    return w;
  }
  static uint64_t step(uint64_t h, uint64_t w) { return std::rotl((h ^ w) * 0x9e3779b97f4a7c15u, 29); }

  uint64_t state_ = 0xcbf29ce484222325u;
  uint8_t tail_[8] = {};
  size_t tailBytes_ = 0;
};

// 0, or the errno that kept the file from being read whole.
int digestFile(const std::string& path, Digest& d) {
  platform::Platform& os = platform::current();
  platform::File file(os.open(path.c_str(), platform::ACCESS_READ, platform::SHARE_COMPAT, 0));
  if (!file.isOpen()) return errno;
  std::vector<uint8_t> buffer(DIGEST_CHUNK);
  d = Digest();
  for (;;) {
    const long n = os.read(file.get(), buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (n == 0) break;
    d.add(buffer.data(), static_cast<size_t>(n));
  }
  if (file.close() != 0) return errno;
  return 0;
}

// 0, or the errno that kept the file's data from reaching the disk.
int syncFile(const std::string& path) {
  platform::Platform& os = platform::current();
  platform::File file(os.open(path.c_str(), platform::ACCESS_READ, platform::SHARE_COMPAT, 0));
  if (!file.isOpen()) return errno;
  if (os.sync(file.get()) != 0) return errno;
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
//   done FILE                     after the rename is durable
//   complete                      the whole store is converted
// A line cut short by a crash is not a line. Groups are renamed in batches:
// a run of pending lines, then their done lines in the same order, written
// with the next batch's pending lines. A pending line without its done line
// is decided on the next run from the file itself: the new one (its digest)
// or still the old one. A finished run leaves every pending line followed by
// its done line, however many runs it took.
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
    // A power loss may leave zeros where the last lines, written but not yet
    // synced, did not arrive; nothing was done that relies on those lines.
    text.resize(std::min(text.size(), text.find('\0')));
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
    if (int err = append(std::string(JOURNAL_HEADER) + "\n")) failRun(path_, err);
    // The journal's name must outlast a power loss before any group's file
    // changes: without it, converted files would be converted again.
    syncDirectoryOf(path_);
  }

  // Settles what the interrupted run left: each group whose pending line
  // has no done line is the new file or still the old one, decided by the
  // file's digest. The journal is then written afresh, every converted file
  // a pending line and its done line, so that it holds what one
  // uninterrupted run leaves for them, and a line cut short is gone.
  void resume(const char* overviewDir) {
    struct Entry {
      std::string line;
      std::string file;
      bool done;
    };
    std::vector<Entry> entries;
    for (size_t i = 1; i < lines_.size(); ++i) {
      const std::vector<std::string> words = splitWords(lines_[i]);
      if (words[0] == "pending") {
        entries.push_back({lines_[i], words[1], false});
      } else if (words[0] == "done") {
        for (Entry& e : entries)
          if (!e.done && e.file == words[1]) {
            e.done = true;
            break;
          }
      }
    }
    for (Entry& e : entries) {
      if (e.done) continue;
      const std::vector<std::string> words = splitWords(e.line);
      const std::string file = joinPath(overviewDir, e.file.c_str());
      Digest now;
      const int err = digestFile(file, now);
      if (err != 0 && err != ENOENT) failRun(file, err);
      e.done = err == 0 && hex64(now.size) == words[2] && hex64(now.hash()) == words[3];
    }
    for (const Entry& e : entries)
      if (e.done) converted_.push_back({e.file, nameKey(e.file), std::string(), e.line});
    rewrite(false);
    platform::Platform& os = platform::current();
    file_ = platform::File(os.open(path_.c_str(), platform::ACCESS_READWRITE, platform::SHARE_DENY_ALL, 0));
    if (!file_.isOpen() || os.seek(file_.get(), 0, SEEK_END) < 0) failRun(path_, errno);
  }

  // The last line: the journal is written afresh as one uninterrupted run
  // leaves it, whatever batches this run and earlier ones renamed in. That
  // run converts the files in the order the group list names them; a file
  // settled on resume may have come before one renamed earlier (its new
  // bytes the same as its old).
  void complete(const List<Newsgroup>& groups) {
    std::unordered_map<std::string, size_t> byKey;
    for (size_t i = 0; i < converted_.size(); ++i) byKey.emplace(converted_[i].key, i);
    std::vector<Converted> ordered;
    std::vector<bool> taken(converted_.size(), false);
    for (auto p = groups.first(); p != groups.end(); p = List<Newsgroup>::next(p)) {
      auto it = byKey.find(nameKey(List<Newsgroup>::at(p).overviewFile.get()));
      if (it == byKey.end() || taken[it->second]) continue;
      taken[it->second] = true;
      ordered.push_back(converted_[it->second]);
    }
    for (size_t i = 0; i < converted_.size(); ++i)
      if (!taken[i]) ordered.push_back(converted_[i]);
    converted_ = std::move(ordered);
    rewrite(true);
  }

  // The group that an earlier line of the active file, in this run or an
  // interrupted one, converted under this file name; null when none did.
  const std::string* convertedBy(const std::string& file) const {
    const std::string key = nameKey(file);
    for (const Converted& c : converted_)
      if (c.key == key) return &c.group;
    return nullptr;
  }

  // Appends lines (each ended by a line feed), after any deferred ones, and
  // syncs them: a kill leaves at most the last line cut short. 0 or the
  // errno of the failure.
  int append(const std::string& lines) {
    platform::Platform& os = platform::current();
    const std::string text = deferred_ + lines;
    deferred_.clear();
    const long n = os.write(file_.get(), text.data(), text.size());
    int err = n == static_cast<long>(text.size()) ? 0 : n < 0 ? errno : ENOSPC;
    if (err == 0 && os.sync(file_.get()) != 0) err = errno;
    return err;
  }

  // A line that goes out with the next write, in the same sync. A done line
  // may wait: until it is written, its pending line is unanswered, and the
  // next run settles it from the file just the same.
  void defer(const std::string& line) { deferred_ += line + "\n"; }

  // `pending` is the file's pending line, without its line feed.
  void noteConverted(const std::string& file, const std::string& group, const std::string& pending) {
    converted_.push_back({file, nameKey(file), group, pending});
  }

 private:
  // Pending lines come in runs; done lines answer them in the same order,
  // and a new run starts only once the last one is answered in full. The
  // unanswered ones may end the journal.
  bool wellFormed() const {
    if (lines_.empty()) return true;
    if (lines_[0] != JOURNAL_HEADER) return false;
    std::vector<std::string> open;
    size_t answered = 0;
    for (size_t i = 1; i < lines_.size(); ++i) {
      const std::vector<std::string> w = splitWords(lines_[i]);
      if (w.size() == 4 && w[0] == "pending" && !w[1].empty()) {
        if (answered != 0 && answered != open.size()) return false;
        if (answered != 0) {
          open.clear();
          answered = 0;
        }
        open.push_back(w[1]);
      } else if (w.size() == 2 && w[0] == "done") {
        if (answered == open.size() || w[1] != open[answered]) return false;
        ++answered;
      } else if (!(w.size() == 1 && w[0] == "complete" && i + 1 == lines_.size() && answered == open.size())) {
        return false;
      }
    }
    return true;
  }

  // Writes the journal afresh from what is converted, through a temporary
  // renamed over it, and makes it durable.
  void rewrite(bool complete) {
    platform::Platform& os = platform::current();
    const std::string tmp = joinPath(store.home, JOURNAL_TEMP);
    std::string text = std::string(JOURNAL_HEADER) + "\n";
    for (const Converted& c : converted_) text += c.pending + "\ndone " + c.file + "\n";
    if (complete) text += "complete\n";
    file_.reset();
    deferred_.clear();
    int err = 0;
    {
      platform::File out(os.open(tmp.c_str(), platform::ACCESS_WRITE, platform::SHARE_DENY_ALL,
                                 platform::OPEN_TEMPORARY));
      if (!out.isOpen()) failRun(tmp, errno);
      const long n = os.write(out.get(), text.data(), text.size());
      if (n != static_cast<long>(text.size())) err = n < 0 ? errno : ENOSPC;
      if (err == 0 && os.sync(out.get()) != 0) err = errno;
      if (out.close() != 0 && err == 0) err = errno;
    }
    if (err != 0) {
      os.remove(tmp.c_str());
      failRun(tmp, err);
    }
    // What the complete journal vouches for (global, the databases'
    // directory files) is durable before it is.
    if (complete) syncDirectoryOf(path_);
    if (os.renameReplace(tmp.c_str(), path_.c_str()) != 0) {
      err = errno;
      os.remove(tmp.c_str());
      failRun(path_, err);
    }
    syncDirectoryOf(path_);
  }

  struct Converted {
    std::string file;
    std::string key;      // nameKey of file
    std::string group;    // empty when an interrupted run converted it
    std::string pending;  // its pending line
  };

  std::string path_;
  std::vector<std::string> lines_;
  std::vector<Converted> converted_;
  std::string deferred_;
  platform::File file_;
};

Journal journal;

// Groups converted but not yet in place, each in its own temporary in the
// overview directory. Their syncs are paid once per batch: every new file is
// synced, all their pending lines go out in one journal write and sync, the
// files are renamed in, and each directory that received one is synced once.
// The done lines wait for the next journal write.
class Batch {
 public:
  struct Group {
    std::string file;  // as active names it
    std::string path;  // the group's overview file
    std::string tmp;
    std::string name;
    Digest digest;
    platform::File ahead;  // the temporary, its sync started
  };

  // The temporary for the next group.
  std::string nextTemp() const { return joinPath(store.overviewDir, tempName(groups_.size()).c_str()); }

  void add(Group group) {
    bytes_ += group.digest.size;
    journal.noteConverted(group.file, group.name, pendingLine(group));
    // The disk takes the new file while the next groups are converted. One
    // that cannot be opened now is synced, or its failure reported, in place().
    platform::Platform& os = platform::current();
    group.ahead = platform::File(os.open(group.tmp.c_str(), platform::ACCESS_READ, platform::SHARE_COMPAT, 0));
    if (group.ahead.isOpen()) os.syncAhead(group.ahead.get());
    groups_.push_back(std::move(group));
  }

  // A batch holds no more groups than the run has put in place so far: a
  // run that fails early has little to redo, a long one soon renames
  // CONVERT_BATCH_GROUPS at a time.
  bool full() const {
    const size_t limit = std::min(CONVERT_BATCH_GROUPS, std::max<size_t>(1, placed_));
    return groups_.size() >= limit || bytes_ >= BATCH_BYTES;
  }

  // Puts every group in place; a failure ends the run after the groups
  // before the failing one are in place.
  void commit() {
    if (!place()) exitRun();
  }

  // Ends the run after a failure in the group that was to follow: the
  // groups before it are put in place, as a run one group at a time leaves
  // them, and its own temporary goes.
  [[noreturn]] void abandon(const std::string& tmp) {
    platform::current().remove(tmp.c_str());
    (void)place();
    exitRun();
  }

 private:
  static std::string pendingLine(const Group& g) {
    return "pending " + g.file + " " + hex64(g.digest.size) + " " + hex64(g.digest.hash());
  }

  // 0, or the errno that kept the group's new file from reaching the disk.
  static int syncTemp(Group& g) {
    if (!g.ahead.isOpen()) return syncFile(g.tmp);
    if (platform::current().sync(g.ahead.get()) != 0) return errno;
    if (g.ahead.close() != 0) return errno;
    return 0;
  }

  [[noreturn]] static void exitRun() {
    (void)store.closeDatabases();
    std::exit(255);
  }

  // True when every group is in place; false after a message, the groups
  // before the failing one in place and every temporary gone.
  bool place() {
    platform::Platform& os = platform::current();
    size_t count = groups_.size();
    bool ok = true;
    // The journal names a new file as complete only once its data is on
    // disk: after a crash the file itself shows which one is in place.
    for (size_t i = 0; i < count; ++i) {
      if (int err = syncTemp(groups_[i])) {
        reportError(groups_[i].tmp, err);
        count = i;
        ok = false;
      }
    }
    // The last batch's done lines go out first, or a new run of pending
    // lines would follow an unanswered one.
    if (!settle()) {
      count = 0;
      ok = false;
    }
    if (count > 0) {
      std::string lines;
      for (size_t i = 0; i < count; ++i) lines += pendingLine(groups_[i]) + "\n";
      if (int err = journal.append(lines)) {
        reportError(journal.path(), err);
        count = 0;
        ok = false;
      }
    }
    // The complete new file takes the old one's place in one step, so the
    // group's records are never missing or partial.
    for (size_t i = 0; i < count; ++i) {
      if (os.renameReplace(groups_[i].tmp.c_str(), groups_[i].path.c_str()) != 0) {
        std::fprintf(stderr, "cannot replace %s: %s\n", groups_[i].path.c_str(), platform::errorText(errno));
        count = i;
        ok = false;
      }
    }
    for (size_t i = count; i < groups_.size(); ++i) os.remove(groups_[i].tmp.c_str());
    // The directories are synced while the next batch is converted; the
    // done lines wait for that.
    for (size_t i = 0; i < count; ++i) {
      // A rename between two directories is durable once both are synced.
      for (const std::string& dir : {directoryOf(groups_[i].path), directoryOf(groups_[i].tmp)}) {
        if (std::find(unsettled_.begin(), unsettled_.end(), dir) == unsettled_.end()) {
          os.syncDirectoryAhead(dir.c_str());
          unsettled_.push_back(dir);
        }
      }
      doneLines_.push_back("done " + groups_[i].file);
    }
    placed_ += count;
    groups_.clear();
    bytes_ = 0;
    return ok;
  }

 public:
  // Waits until the renames of the last batch are durable; only then may
  // their done lines be written. False after a message.
  bool settle() {
    platform::Platform& os = platform::current();
    bool ok = true;
    for (const std::string& dir : unsettled_) {
      if (os.finishDirectorySync(dir.c_str()) != 0 && ok) {
        reportError(dir, errno);
        ok = false;
      }
    }
    unsettled_.clear();
    if (ok)
      for (const std::string& line : doneLines_) journal.defer(line);
    doneLines_.clear();
    return ok;
  }

  // Puts the last groups in place and waits for them.
  void finish() {
    commit();
    if (!settle()) exitRun();
  }

 private:
  std::vector<Group> groups_;
  uint64_t bytes_ = 0;
  size_t placed_ = 0;
  std::vector<std::string> unsettled_;  // directories whose sync was started
  std::vector<std::string> doneLines_;  // for the renames into them
};

// Every temporary of the family is gone: a new one is created under its
// exact name without a look for a case variant.
bool tempsGone = false;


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

namespace {

void convertGroup(const Newsgroup& group, ArticleReader& articles, Batch& batch) {
  const std::string path = overviewPath(group);
  if (path.empty()) {
    std::fprintf(stderr, "%s: overview file %s is outside the overview directory, group skipped\n",
                 group.name.get(), group.overviewFile.get());
    return;
  }
  const std::string file = group.overviewFile.get();
  // Replacing a temporary file by itself would leave an empty one.
  if (isTempName(file)) {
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
    batch.abandon(std::string());
  }

  in->setBufferSize(OVERVIEW_BUFFER);
  uint8_t header[8];
  size_t got = in->read(header, sizeof header);
  if (got != sizeof header) {
    if (in->error()) {
      reportError(path, in->errorNumber());
      batch.abandon(std::string());
    }
    // Not an overview file of either layout: rewriting it could only lose
    // what is there.
    std::fprintf(stderr, "%s: shorter than its header, left as it is\n", path.c_str());
    return;
  }

  const std::string tmp = batch.nextTemp();
  std::unique_ptr<platform::Stream> out =
      platform::Stream::open(tmp.c_str(), "wbx", platform::SHARE_COMPAT, tempsGone ? platform::OPEN_EXACT : 0);
  if (!out) {
    reportError(tmp, errno);
    batch.abandon(std::string());
  }
  Digest digest;
  out->setBufferSize(OVERVIEW_BUFFER);
  out->setWriteTap(Digest::tap, &digest);
  out->write(header, sizeof header);

  HeaderField fields[] = {HeaderField("Date"), HeaderField("Lines")};
  // Each record is written once the next one's article is located: writing
  // it covers the wait for that article's first bytes.
  std::unique_ptr<OverviewRecord> converted;
  auto writeConverted = [&] {
    if (converted && !writeRecord(*out, *converted)) {
      reportError(tmp, out->errorNumber());
      batch.abandon(tmp);
    }
    converted.reset();
  };
  while (std::unique_ptr<OverviewRecord> record = readOldRecord(*in)) {
    articles.locate(*record);
    writeConverted();
    int32_t length = 0;
    int readErrno = 0;
    platform::Stream* article = articles.open(*record, length, readErrno);
    if (article) {
      const int32_t start = static_cast<int32_t>(article->tell());
      findHeaders(*article, start, fields, 2);
      record->date = fields[0].found ? parseDate(fields[0].value.c_str()) : 0;
      record->lines = fields[1].found ? parseLines(fields[1].value.c_str()) : 0;
      record->bytes = length;
      if (article->error()) {
        std::fprintf(stderr, "<%s>: errno %d reading article\n", record->messageId.get(),
                     article->errorNumber());
        batch.abandon(tmp);
      }
    } else {
      record->date = 0;
      record->bytes = 0;
      record->lines = 0;
      // The day file is there but could not be read: zeros would be
      // written for good for an article that exists.
      if (readErrno != 0) batch.abandon(tmp);
      if (store.history.ioFailed()) {
        reportError(joinPath(store.home, "history"), store.history.ioErrno());
        batch.abandon(tmp);
      }
    }
    converted = std::move(record);
  }
  writeConverted();
  if (in->error()) {
    reportError(path, in->errorNumber());
    batch.abandon(tmp);
  }
  // The digest is of the bytes that reached the file: all of them, once
  // the close succeeds.
  if (!out->close()) {
    reportError(tmp, out->errorNumber());
    batch.abandon(tmp);
  }
  in.reset();
  batch.add({file, path, tmp, group.name.get(), digest, {}});
}

// Left by an interrupted run, settled from the journal: never a group's
// file. Each is taken as our own temporary first, so that a link planted
// there is refused, not quietly removed. Ends the run on a failure.
void removeStaleTemps() {
  platform::Platform& os = platform::current();
  auto removeOne = [&os](const std::string& path) {
    platform::File stale(
        os.open(path.c_str(), platform::ACCESS_WRITE, platform::SHARE_COMPAT, platform::OPEN_TEMPORARY));
    if (!stale.isOpen() || stale.close() != 0 || os.remove(path.c_str()) != 0) failRun(path, errno);
  };
  std::vector<std::string> names;
  if (os.listDir(store.overviewDir, names) != 0) {
    for (size_t i = 0; i < CONVERT_BATCH_GROUPS; ++i) {
      const std::string path = joinPath(store.overviewDir, tempName(i).c_str());
      if (os.exists(path.c_str())) removeOne(path);
    }
    return;
  }
  // One listing shows every case variant, so none is left behind.
  for (const std::string& name : names)
    if (isTempName(name)) removeOne(joinPath(store.overviewDir, name.c_str()));
  tempsGone = true;
}

}  // namespace

void convertGroup(const Newsgroup& group) {
  ArticleReader articles;
  convertGroup(group, articles);
}

void convertGroup(const Newsgroup& group, ArticleReader& articles) {
  Batch batch;
  convertGroup(group, articles, batch);
  batch.finish();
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
  // A group list that names a temporary file holds data under that name,
  // which a group converted would overwrite.
  if (state == Journal::State::ABSENT) {
    for (auto p = store.groups.first(); p != store.groups.end(); p = List<Newsgroup>::next(p)) {
      const std::string file = List<Newsgroup>::at(p).overviewFile.get();
      if (!isTempName(file)) continue;
      const std::string tmp = joinPath(store.overviewDir, nameKey(file).c_str());
      if (os.exists(tmp.c_str()))
        fatal("%s: an overview file under the name of the temporary file; rename it first; nothing converted\n",
              tmp.c_str());
    }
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
  removeStaleTemps();

  // A group's records alternate between day files: every day file read stays
  // open and locked for the run instead of being opened for each record.
  ArticleReader articles;
  Batch batch;
  for (auto p = store.groups.first(); p != store.groups.end(); p = List<Newsgroup>::next(p)) {
    const Newsgroup& group = List<Newsgroup>::at(p);
    std::printf("converting %s\n", group.name.get());
    // The line must be out before the group's file is touched.
    std::fflush(stdout);
    convertGroup(group, articles, batch);
    if (batch.full()) batch.commit();
  }
  batch.finish();
  articles.close();

  if (!store.closeDatabases()) return 255;
  journal.complete(store.groups);
  return 0;
}
