// The conversion of one group and the walk over the store. The record of
// what is converted is journal.h's, the renames in batches batch.h's.
#include "tools/convert/convert.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/error_text.h"
#include "platform/interrupt.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "store/header.h"
#include "store/overview.h"
#include "store/spool.h"
#include "store/store.h"
#include "tools/convert/batch.h"
#include "tools/convert/group_reading.h"
#include "tools/convert/journal.h"
#include "tools/convert/run.h"
#include "tools/convert/temps_ahead.h"

namespace {

// convert.jnl, as tavo-store(5) describes it. A converted file cannot be
// told from an unconverted one by its bytes; the journal alone keeps a
// second run from converting it again.
Journal journal;

// Every temporary the run may use is gone: a new one is created under its
// exact name without a look for a case variant.
bool tempsGone = false;

// The temporaries' names the run may use (usableTempNames).
std::vector<std::string> temps;

// A group whose overview-file name is a symbolic link. Nothing is written
// through a link or over one, so it is never converted itself: what it
// leads to is settled once every group's new file is in place.
struct LinkedGroup {
  std::string name;
  std::string path;
};
std::vector<LinkedGroup> linkedGroups;

// The first failure to write a progress line: the run goes on, but cannot
// end with 0.
int outputError = 0;

// A home that is not there is a mistyped TAVO or a file system not yet
// mounted, not a store of the earlier release: made anew, it would be
// reported converted while the real store is not.
void refuseMissingHome() {
  platform::Platform& os = platform::current();
  const char* home = os.getEnv("TAVO");
  if (home == nullptr || *home == '\0' || os.exists(home)) return;
  fatal("%s: no such directory (TAVO names the store's home); nothing converted\n", home);
}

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

// Descriptors a run needs besides the day files it holds: the standard
// three, the two page files and the journal; a batch's new files, each held
// while its sync runs, and the directories whose syncs run ahead; the
// groups' files read ahead and the temporaries created ahead; and a few
// opened for a moment (a group's file and its new one, a listing, a
// temporary of the journal or of a directory file, a directory synced).
size_t ownDescriptors(size_t directories, size_t readAhead) {
  return 3 + 3 + CONVERT_BATCH_GROUPS + directories + readAhead + 8;
}

// The groups read ahead of their writing, on a thread of their own; null
// where the platform takes every call on one thread.
ReadAhead* readingAhead = nullptr;

// The temporaries created ahead, where the groups are read ahead.
TempsAhead* creatingAhead = nullptr;

// The most day files each of `readers` holds open: their share of what the
// descriptor limit leaves beside the run's own, with `readAhead` groups'
// files read ahead; 0 when it leaves none.
size_t roomForDayFiles(size_t limit, size_t readAhead, size_t readers = 1) {
  std::vector<std::string> directories{store.overviewDir};
  for (auto p = store.groups.first(); p != store.groups.end(); p = List<Newsgroup>::next(p)) {
    if (directories.size() > CONVERT_BATCH_GROUPS) break;
    const std::string path = overviewPath(List<Newsgroup>::at(p));
    if (path.empty()) continue;
    const std::string dir = directoryOf(path);
    if (std::find(directories.begin(), directories.end(), dir) == directories.end()) directories.push_back(dir);
  }
  const size_t own = ownDescriptors(directories.size(), readAhead);
  return limit > own ? std::min(ArticleReader::DEFAULT_HELD, (limit - own) / readers) : 0;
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

// The writing half of a group's conversion: the new file in the group's
// temporary, then the group into the batch. A failure ends the run.
class GroupWriter : public GroupSink {
 public:
  GroupWriter(const Newsgroup& group, const std::string& path, const std::string& file, Batch& batch)
      : group_(group), path_(path), file_(file), batch_(batch) {}

  bool start(int openErr, const uint8_t* header, size_t got, std::optional<int> readErr) override {
    if (openErr != 0) {
      // A group without an overview file has nothing to convert. Any other
      // failure would leave the file in the earlier layout behind a run that
      // says it converted the store.
      if (openErr == ENOENT) return false;
      reportError(path_, openErr);
      batch_.abandon(std::string());
    }
    if (got != 8) {
      if (readErr) {
        reportError(path_, *readErr);
        batch_.abandon(std::string());
      }
      // Not an overview file of either layout: rewriting it could only lose
      // what is there.
      std::fprintf(stderr, "%s: shorter than its header, left as it is\n", path_.c_str());
      return false;
    }
    platform::Platform& os = platform::current();
    tmp_ = batch_.nextTemp();
    out_ = batch_.createNext(tempsGone ? platform::OPEN_EXACT : 0);
    if (!out_) {
      reportError(tmp_, errno);
      batch_.abandon(std::string());
    }
    // A run as root leaves the group's file its user's, private if it was.
    if (os.copyOwnership(out_->handle(), path_.c_str()) != 0) {
      reportError(tmp_, errno);
      batch_.abandon(tmp_);
    }
    out_->setBufferSize(OVERVIEW_BUFFER);
    out_->setWriteTap(Digest::tap, &digest_);
    out_->write(header, got);
    return true;
  }

  void record(const ReusableRecord& record) override {
    if (!writeRecord(*out_, record)) writeFailed();
  }

  void records(const std::string& bytes) override {
    if (out_->write(bytes.data(), bytes.size()) != bytes.size()) writeFailed();
  }

  void message(const std::string& lines) override { std::fputs(lines.c_str(), stderr); }

  void failed(const ReadFailure& failure) override {
    switch (failure.kind) {
      case ReadFailure::Kind::ARTICLE:
        std::fprintf(stderr, "<%s>: errno %d reading article\n", failure.messageId.c_str(),
                     platform::errnoNumber(failure.err));
        break;
      case ReadFailure::Kind::DAY_FILE:
        if (!failure.descriptors.empty()) std::fprintf(stderr, "%s\n", failure.descriptors.c_str());
        break;
      case ReadFailure::Kind::HISTORY:
        reportError(joinPath(store.home, "history"), failure.err);
        break;
      case ReadFailure::Kind::OUT_OF_MEMORY:
        reportOutOfMemory();
    }
    batch_.abandon(tmp_);
  }

  void finished(std::optional<int> readErr, platform::File old) override {
    if (readErr) {
      reportError(path_, *readErr);
      batch_.abandon(tmp_);
    }
    // The digest is of the bytes that reached the file: all of them, once
    // the close succeeds.
    if (!out_->close()) writeFailed();
    batch_.add({file_, path_, tmp_, group_.name.get(), digest_, {}, std::move(old)});
  }

 private:
  [[noreturn]] void writeFailed() {
    reportError(tmp_, out_->errorNumber());
    batch_.abandon(tmp_);
  }

  const Newsgroup& group_;
  const std::string& path_;
  const std::string& file_;
  Batch& batch_;
  std::string tmp_;
  std::unique_ptr<platform::Stream> out_;
  Digest digest_;
};

// `ahead`, where the groups are read ahead: what it saw of this group, and
// its reading.
void convertGroup(const Newsgroup& group, ArticleReader& articles, Batch& batch, ReadAhead* ahead) {
  Observed seen;
  if (ahead) {
    seen = ahead->next();
  } else {
    seen.path = overviewPath(group);
  }
  // Not converted after all: what was read ahead for it goes.
  auto notRead = [&] {
    if (ahead && seen.read) ahead->drop();
  };
  const std::string& path = seen.path;
  if (path.empty()) {
    std::fprintf(stderr, "%s: overview file %s is outside the overview directory, group skipped\n",
                 group.name.get(), group.overviewFile.get());
    return notRead();
  }
  const std::string file = group.overviewFile.get();
  // Replacing a temporary file by itself would leave an empty one.
  if (isTempName(file)) {
    std::fprintf(stderr, "%s: the name of the temporary file, not converted\n", path.c_str());
    return notRead();
  }
  // Converted already: read as the earlier layout, it would be garbled.
  if (const std::string* by = journal.convertedBy(file)) {
    if (!by->empty())
      std::fprintf(stderr, "%s: converted already for %s, not converted twice\n", path.c_str(), by->c_str());
    return notRead();
  }
  platform::Platform& os = platform::current();
  if (ahead ? seen.link : os.isLink(path.c_str())) {
    linkedGroups.push_back({group.name.get(), path});
    return notRead();
  }
  // The same file under another name, by what the file system says it is
  // now that every group before it is written.
  platform::FileStamp stamp;
  if (os.stamp(path.c_str(), stamp) == 0) {
    if (const std::string* by = journal.convertedAs(stamp)) {
      if (!by->empty())
        std::fprintf(stderr, "%s: converted already for %s, not converted twice\n", path.c_str(), by->c_str());
      return notRead();
    }
  }
  GroupWriter writer(group, path, file, batch);
  if (ahead) {
    ahead->replay(writer);
  } else {
    readGroup(path, articles, writer);
  }
}

// Every group's overview file still to convert, then every day file in the
// order of its day: the disk brings them in while the run works, in about
// the order a first run over a store just copied asks for them. The number
// of day files.
size_t readAhead() {
  platform::Platform& os = platform::current();
  for (auto p = store.groups.first(); p != store.groups.end(); p = List<Newsgroup>::next(p)) {
    const Newsgroup& group = List<Newsgroup>::at(p);
    if (journal.convertedBy(group.overviewFile.get()) != nullptr) continue;
    const std::string path = overviewPath(group);
    if (!path.empty()) os.readAhead(path.c_str());
  }
  std::vector<std::string> names;
  if (os.listDir(store.newsDir, names) != 0) return 0;
  std::vector<std::pair<std::string, std::string>> days;  // the number without leading zeros, the name
  for (const std::string& name : names) {
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0) continue;
    const size_t zeros = std::min(name.find_first_not_of('0'), digits);
    days.emplace_back(name.substr(zeros, digits - zeros), name);
  }
  std::sort(days.begin(), days.end(), [](const auto& a, const auto& b) {
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a < b;
  });
  for (const auto& day : days) os.readAhead(joinPath(store.newsDir, day.second.c_str()).c_str());
  return days.size();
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
  // A name that a group's line spells is that group's file, never ours.
  auto usable = [](const std::string& name) {
    return std::find(temps.begin(), temps.end(), nameKey(name)) != temps.end();
  };
  std::vector<std::string> names;
  if (os.listDir(store.overviewDir, names) != 0) {
    for (const std::string& name : temps) {
      const std::string path = joinPath(store.overviewDir, name.c_str());
      if (os.exists(path.c_str())) removeOne(path);
    }
    return;
  }
  // One listing shows every case variant, so none is left behind.
  for (const std::string& name : names)
    if (isTempName(name) && usable(name)) removeOne(joinPath(store.overviewDir, name.c_str()));
  tempsGone = true;
}

// Every linked group's link leads, now that every new file is in place, to
// the file of a group converted: the link reaches it as well, and the group
// is done. One that leads elsewhere is left as it is and keeps the run from
// completing: no later run would otherwise convert what it leads to. False
// then, after a message for each.
bool settleLinks() {
  platform::Platform& os = platform::current();
  bool settled = true;
  for (const LinkedGroup& g : linkedGroups) {
    platform::FileStamp stamp;
    if (os.stamp(g.path.c_str(), stamp) != 0) {
      // Leads to nothing: a group without an overview file.
      if (errno == ENOENT) continue;
      reportError(g.path, errno);
      settled = false;
      continue;
    }
    if (const std::string* by = journal.convertedAs(stamp)) {
      if (!by->empty())
        std::fprintf(stderr, "%s: converted already for %s, not converted twice\n", g.path.c_str(), by->c_str());
      continue;
    }
    // What no group converts: an overview file that is left in the earlier
    // layout, or something that is none (said as for a name without link).
    platform::File leadsTo(os.open(g.path.c_str(), platform::ACCESS_READ, platform::SHARE_COMPAT, 0));
    if (!leadsTo.isOpen()) {
      if (errno == ENOENT) continue;
      reportError(g.path, errno);
    } else {
      std::fprintf(stderr,
                   "%s: a symbolic link to a file that no other group converts; replace the link by the file; not "
                   "converted\n",
                   g.path.c_str());
    }
    settled = false;
  }
  return settled;
}

// A run that has just made `complete` durable holds the databases until it
// closes them: the store is not converted for others before that.
void refuseWhileHeld() {
  const std::string base = joinPath(store.home, "history");
  platform::File held(
      platform::current().open((base + ".pag").c_str(), platform::ACCESS_READ, platform::SHARE_DENY_WRITE, 0));
  if (!held.isOpen() && errno == platform::ERR_LOCKED) fatal("cannot open %s\n", base.c_str());
}

}  // namespace

void stopThreads() {
  if (readingAhead != nullptr) readingAhead->stop();
  if (creatingAhead != nullptr) creatingAhead->stop();
}

void convertGroup(const Newsgroup& group) {
  ArticleReader articles;
  convertGroup(group, articles);
}

void convertGroup(const Newsgroup& group, ArticleReader& articles) {
  if (temps.empty()) temps = usableTempNames(store.groups);
  Batch batch(journal, temps);
  convertGroup(group, articles, batch, nullptr);
  batch.renameInAndAnswer();
}

int convertStore() {
  platform::setInterruptIgnored(true);
  installOutOfMemoryHandler();
  // Every day file read stays open: as many as the system lets the run hold.
  const size_t descriptors = platform::raiseDescriptorLimit();
  refuseMissingHome();
  store.start();
  platform::Platform& os = platform::current();

  const Journal::State state = journal.load(store.home);
  if (state == Journal::State::COMPLETE) {
    refuseWhileHeld();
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
  // config is renamed only once the header is durable: a journal without it
  // beside a renamed config is one cut short, and the files it no longer
  // lists may be converted already.
  if (journal.recordsNothing() && os.exists(global.c_str()) && !os.exists(config.c_str()))
    fatal("%s exists without %s, and %s records nothing: the journal is cut short or the store is not of the "
          "earlier release; restore the journal from a backup; nothing converted\n",
          global.c_str(), config.c_str(), journal.path().c_str());
  refuseWithoutHistory();
  // A group list that names a temporary file holds data under that name,
  // which a group converted would overwrite, or a resume remove as left
  // behind: no run of ours leaves a file there.
  for (auto p = store.groups.first(); p != store.groups.end(); p = List<Newsgroup>::next(p)) {
    const std::string file = List<Newsgroup>::at(p).overviewFile.get();
    if (!isTempName(file)) continue;
    const std::string tmp = joinPath(store.overviewDir, nameKey(file).c_str());
    if (os.exists(tmp.c_str()))
      fatal("%s: an overview file under the name of the temporary file; rename it first; nothing converted\n",
            tmp.c_str());
  }
  temps = usableTempNames(store.groups);
  if (temps.empty())
    fatal("%s names every temporary file (convert.tmp, convert.t01 to convert.t%02zu) as an overview file; nothing "
          "converted\n",
          active.c_str(), CONVERT_BATCH_GROUPS - 1);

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
  const size_t days = readAhead();

  // A group's records alternate between day files: every day file read stays
  // open and locked for the run instead of being opened for each record.
  // Under a limit too low for the files read ahead as well, the reading
  // stays on this thread; one day file at least is held.
  // Each reading thread holds day files of its own, and each reads from
  // them all: fewer threads, where the limit leaves too few for every day
  // file each, rather than day files opened again and again.
  size_t readers = os.concurrentReads() ? ReadAhead::readersForProcessors() : 0;
  while (readers > 1 && roomForDayFiles(descriptors, ReadAhead::GROUPS + 1 + TempsAhead::AHEAD, readers) < days)
    --readers;
  size_t dayFiles = readers > 0 ? roomForDayFiles(descriptors, ReadAhead::GROUPS + 1 + TempsAhead::AHEAD, readers) : 0;
  const bool aheadAllowed = dayFiles > 0;
  if (!aheadAllowed) dayFiles = std::max<size_t>(1, roomForDayFiles(descriptors, 0));
  ArticleReader articles(dayFiles);
  // The groups' reading, on a thread of its own, overlaps their writing and
  // the disk's work on it; what a run on one thread would not read, the
  // thread does not read either. So do the temporaries' creations, which a
  // file system slow to find free inodes makes dear.
  Batch batch(journal, temps);
  std::optional<ReadAhead> ahead;
  std::optional<TempsAhead> creating;
  if (aheadAllowed) {
    std::vector<bool> converted;
    for (auto p = store.groups.first(); p != store.groups.end(); p = List<Newsgroup>::next(p))
      converted.push_back(journal.convertedBy(List<Newsgroup>::at(p).overviewFile.get()) != nullptr);
    const size_t toConvert = static_cast<size_t>(std::count(converted.begin(), converted.end(), false));
    try {
      static const bool stopsAtExit = std::atexit(stopThreads) == 0;
      (void)stopsAtExit;
      ahead.emplace(store.groups, std::move(converted), readers, dayFiles);
      readingAhead = &*ahead;
      std::vector<std::string> paths;
      for (const std::string& name : temps) paths.push_back(joinPath(store.overviewDir, name.c_str()));
      creating.emplace(std::move(paths), tempsGone ? platform::OPEN_EXACT : 0, toConvert, batch.limit());
      creatingAhead = &*creating;
      batch.createAhead(creatingAhead);
    } catch (const std::system_error&) {
      // No thread to be had: the rest on this one.
    }
  }
  for (auto p = store.groups.first(); p != store.groups.end(); p = List<Newsgroup>::next(p)) {
    const Newsgroup& group = List<Newsgroup>::at(p);
    // The line must be out before the group's file is written.
    errno = 0;
    if ((std::printf("converting %s\n", group.name.get()) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout)) &&
        outputError == 0)
      outputError = errno != 0 ? errno : EIO;
    convertGroup(group, articles, batch, readingAhead);
    if (batch.full()) batch.renameIn();
  }
  batch.stopCreatingAhead();
  creatingAhead = nullptr;
  stopThreads();
  readingAhead = nullptr;
  batch.renameInAndAnswer();
  articles.close();

  // Whatever else went wrong, every group that could be is in place: the
  // next run finds it done.
  const bool linksSettled = settleLinks();
  if (outputError != 0) reportError("standard output", outputError);
  if (!linksSettled || outputError != 0) endRun();
  // The databases stay locked until `complete` is durable: until then a
  // second run would take the conversion for an unfinished one. After a
  // failure they are closed at exit, without the same message again.
  if (!store.writeBackDatabases()) std::exit(255);
  journal.complete(store.groups);
  if (!store.closeDatabases()) return 255;
  return 0;
}
