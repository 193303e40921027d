#include "tools/convert/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "platform/error_text.h"
#include "platform/stream.h"
#include "store/overview.h"
#include "store/store.h"
#include "tools/convert/batch.h"
#include "tools/convert/run.h"

namespace {

constexpr size_t DIGEST_CHUNK = 65536;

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

// A name the active file's rules would convert, as far as its spelling
// tells; no run writes a line for any other.
bool namesAFile(const std::string& name) { return overviewNameStaysInside(name.c_str()) && !isTempName(name); }

// The rest of those rules, which the file system answers: no link on the way
// to the file, nor the file's own name one.
bool reachedThroughALink(const std::string& file) {
  const std::string path = overviewPath(file.c_str());
  return path.empty() || platform::current().isLink(path.c_str());
}

struct Pending {
  std::string line;
  std::string file;
  bool answered;
};

// Every pending line, each marked answered by the first done line naming
// its file after it.
std::vector<Pending> pendingLines(const std::vector<std::string>& lines) {
  std::vector<Pending> entries;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> words = splitWords(lines[i]);
    if (words.size() < 2) continue;
    if (words[0] == "pending") {
      entries.push_back({lines[i], words[1], false});
    } else if (words[0] == "done") {
      for (Pending& e : entries)
        if (!e.answered && e.file == words[1]) {
          e.answered = true;
          break;
        }
    }
  }
  return entries;
}

}  // namespace

uint64_t Digest::hash() const {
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

std::string pendingLine(const std::string& file, const Digest& digest) {
  return "pending " + file + " " + hex64(digest.size) + " " + hex64(digest.hash());
}

std::string doneLine(const std::string& file) { return "done " + file; }

namespace {

// Whether the whole lines after the first NUL at `zeros` can be what is
// left of one append that a power loss tore. The piece the zeros cut into
// is no line; every line wholly after them is one of the append's.
bool oneTornAppend(const std::string& text, size_t zeros) {
  bool pendingSeen = false;
  size_t start = text.find('\n', zeros);
  if (start == std::string::npos) return true;
  ++start;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(text.data() + start, end - start);
    if (line.find('\0') != std::string_view::npos) continue;
    if (line.rfind("pending ", 0) == 0) {
      pendingSeen = true;
    } else if (line.rfind("done ", 0) == 0) {
      if (pendingSeen) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> journalLines(const std::string& text) {
  std::vector<std::string> lines;
  // A power loss may leave zeros where the last lines, written but not yet
  // synced, did not arrive; nothing was done that relies on those lines.
  const size_t zeros = text.find('\0');
  const size_t stop = std::min(text.size(), zeros);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) < stop; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (zeros != std::string::npos && !oneTornAppend(text, zeros)) lines.push_back(std::string(1, '\0'));
  return lines;
}

bool journalWellFormed(const std::vector<std::string>& lines) {
  if (lines.empty()) return true;
  if (lines[0] != JOURNAL_HEADER) return false;
  std::vector<std::string> open;
  size_t answered = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> w = splitWords(lines[i]);
    if (w.size() == 4 && w[0] == "pending" && namesAFile(w[1])) {
      if (answered != 0 && answered != open.size()) return false;
      if (answered != 0) {
        open.clear();
        answered = 0;
      }
      open.push_back(w[1]);
    } else if (w.size() == 2 && w[0] == "done") {
      if (answered == open.size() || w[1] != open[answered]) return false;
      ++answered;
    } else if (!(w.size() == 1 && w[0] == "complete" && i + 1 == lines.size() && answered == open.size())) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> unansweredPendingFiles(const std::vector<std::string>& lines) {
  std::vector<std::string> files;
  for (const Pending& e : pendingLines(lines))
    if (!e.answered) files.push_back(e.file);
  return files;
}

bool journalResumable(const std::vector<std::string>& lines, const LinkedName& linked) {
  if (!journalWellFormed(lines)) return false;
  if (!linked) return true;
  // A done line names its pending line's file.
  for (const Pending& e : pendingLines(lines))
    if (linked(e.file)) return false;
  return true;
}

std::optional<std::vector<PendingDecision>> decideResume(const std::vector<std::string>& lines,
                                                          const std::vector<FileNow>& now,
                                                          const LinkedName& linked) {
  if (!journalResumable(lines, linked)) return std::nullopt;
  std::vector<PendingDecision> decisions;
  size_t next = 0;
  for (const Pending& e : pendingLines(lines)) {
    Resume resume = Resume::SKIP;
    if (!e.answered) {
      const FileNow file = next < now.size() ? now[next] : FileNow();
      ++next;
      const std::vector<std::string> words = splitWords(e.line);
      const bool isNew = file.exists && hex64(file.size) == words[2] && hex64(file.hash) == words[3];
      resume = isNew ? Resume::ROLL_FORWARD : Resume::ROLL_BACK;
    }
    decisions.push_back({e.file, e.line, resume});
  }
  return decisions;
}

Journal::State Journal::load(const char* home) {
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
  lines_ = journalLines(text);
  if (!journalWellFormed(lines_)) fatal("%s: damaged journal; nothing converted\n", path_.c_str());
  if (!lines_.empty() && lines_.back() == "complete") return State::COMPLETE;
  // A resume opens and hashes the files the lines name.
  if (!journalResumable(lines_, reachedThroughALink)) fatal("%s: damaged journal; nothing converted\n", path_.c_str());
  return State::UNFINISHED;
}

void Journal::create() {
  platform::Platform& os = platform::current();
  file_ = platform::File(os.open(path_.c_str(), platform::ACCESS_READWRITE, platform::SHARE_DENY_ALL,
                                 platform::OPEN_CREATE | platform::OPEN_TRUNCATE));
  if (!file_.isOpen()) failRun(path_, errno);
  if (int err = append(std::string(JOURNAL_HEADER) + "\n")) failRun(path_, err);
  // The journal's name must outlast a power loss before any group's file
  // changes: without it, converted files would be converted again.
  syncDirectoryOf(path_);
}

void Journal::resume(const char* overviewDir) {
  std::vector<FileNow> now;
  for (const std::string& name : unansweredPendingFiles(lines_)) {
    const std::string file = joinPath(overviewDir, name.c_str());
    Digest digest;
    const int err = digestFile(file, digest);
    if (err != 0 && err != ENOENT) failRun(file, err);
    now.push_back(err == 0 ? FileNow{true, digest.size, digest.hash()} : FileNow());
  }
  const std::optional<std::vector<PendingDecision>> decisions = decideResume(lines_, now, reachedThroughALink);
  if (!decisions) fatal("%s: damaged journal; nothing converted\n", path_.c_str());
  platform::Platform& os = platform::current();
  for (const PendingDecision& d : *decisions) {
    if (d.resume == Resume::ROLL_BACK) continue;
    // In place: a link or another name that reaches it now reaches it for good.
    platform::FileStamp stamp;
    const bool known = os.stamp(joinPath(overviewDir, d.file.c_str()).c_str(), stamp) == 0;
    noteConverted(d.file, std::string(), d.line, known ? std::optional(stamp) : std::nullopt);
  }
  rewrite(false);
  file_ = platform::File(os.open(path_.c_str(), platform::ACCESS_READWRITE, platform::SHARE_DENY_ALL, 0));
  if (!file_.isOpen() || os.seek(file_.get(), 0, SEEK_END) < 0) failRun(path_, errno);
}

// That run converts the files in the order the group list names them; a
// file settled on resume may have come before one renamed earlier (its new
// bytes the same as its old).
void Journal::complete(const List<Newsgroup>& groups) {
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
  byFile_.clear();
  rewrite(true);
}

const std::string* Journal::convertedAs(const platform::FileStamp& file) const {
  auto it = byFile_.find({file.device, file.inode});
  return it == byFile_.end() ? nullptr : &converted_[it->second].group;
}

const std::string* Journal::convertedBy(const std::string& file) const {
  const std::string key = nameKey(file);
  for (const Converted& c : converted_)
    if (c.key == key) return &c.group;
  return nullptr;
}

int Journal::append(const std::string& lines) {
  platform::Platform& os = platform::current();
  const std::string text = deferred_ + lines;
  deferred_.clear();
  const long n = os.write(file_.get(), text.data(), text.size());
  int err = n == static_cast<long>(text.size()) ? 0 : n < 0 ? errno : ENOSPC;
  if (err == 0 && os.sync(file_.get()) != 0) err = errno;
  return err;
}

void Journal::defer(const std::string& line) { deferred_ += line + "\n"; }

void Journal::noteConverted(const std::string& file, const std::string& group, const std::string& pending,
                            const std::optional<platform::FileStamp>& written) {
  if (written) byFile_.emplace(std::make_pair(written->device, written->inode), converted_.size());
  converted_.push_back({file, nameKey(file), group, pending});
}

// Writes the journal afresh from what is converted, through a temporary
// renamed over it, and makes it durable.
void Journal::rewrite(bool complete) {
  platform::Platform& os = platform::current();
  const std::string tmp = joinPath(store.home, JOURNAL_TEMP);
  std::string text = std::string(JOURNAL_HEADER) + "\n";
  for (const Converted& c : converted_) text += c.pending + "\n" + doneLine(c.file) + "\n";
  if (complete) text += "complete\n";
  file_.reset();
  deferred_.clear();
  int err = 0;
  {
    platform::File out(os.open(tmp.c_str(), platform::ACCESS_WRITE, platform::SHARE_DENY_ALL,
                               platform::OPEN_TEMPORARY));
    if (!out.isOpen()) failRun(tmp, errno);
    if (os.copyOwnership(out.get(), path_.c_str()) != 0) err = errno;
    const long n = err != 0 ? 0 : os.write(out.get(), text.data(), text.size());
    if (err == 0 && n != static_cast<long>(text.size())) err = n < 0 ? errno : ENOSPC;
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
