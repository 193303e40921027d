#include "tools/export/export.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/ascii.h"
#include "platform/error_text.h"
#include "platform/interrupt.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "store/layout.h"
#include "store/overview.h"
#include "store/store.h"
#include "tools/command_line.h"
#include "tools/export/articles.h"
#include "tools/export/history.h"
#include "tools/export/output.h"
#include "tools/export/run.h"

namespace {

constexpr const char* NAME = "tavo-export";
constexpr const char* USAGE =
    "Usage: tavo-export [--format mbox|rnews] [--output DIR | -] [--layout earlier|current] [GROUP...]\n";
constexpr size_t OVERVIEW_BUFFER = 16384;
constexpr int EXIT_SKIPPED = 1;
// How far ahead of the article being written the next ones' first bytes,
// and then the rest of them, are sent for: far enough that they are there
// when it is their turn.
constexpr size_t START_AHEAD = 6;
constexpr size_t WHOLE_AHEAD = 3;
// Groups holding less than this part of the records read only their own
// articles' pages of the day files.
constexpr uint64_t SPARSE_PART = 16;

struct Options {
  Format format = Format::MBOX;
  std::string directory;  // empty: standard output
  std::optional<OverviewLayout> layout;
  std::vector<std::string> groups;
};

// What the run says on standard error, which may be a pipe as slow as any:
// gathered, and written only where nothing is held, with the output's own
// writes, at the end of each run of lookups where standard error is a
// terminal or much has gathered, and at the end. On a terminal a line says
// how far the group has come.
class Console {
 public:
  static constexpr size_t GATHER = 65536;

  void setRelease(void (*release)(void*), void* context) {
    release_ = release;
    context_ = context;
  }
  void setTerminal(bool progress) {
    immediate_ = true;
    progress_ = progress;
  }
  bool progress() const { return progress_; }

  void say(const char* format, va_list args) {
    endLine();
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    if (n > 0) {
      const size_t at = pending_.size();
      pending_.resize(at + static_cast<size_t>(n) + 1);
      std::vsnprintf(pending_.data() + at, static_cast<size_t>(n) + 1, format, again);
      pending_.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
  }

  void beginGroup(const char* group, uint64_t total) {
    if (!progress_) return;
    group_ = group;
    total_ = total;
    done_ = 0;
    draw();
  }
  void advance() { ++done_; }
  void endGroup() {
    if (!progress_ || group_.empty()) return;
    draw();
    endLine();
    group_.clear();
  }
  // Before a message of the run's end: the progress line is ended first.
  void stop() {
    endLine();
    flush();
  }
  // At the end of a run of lookups, where nothing is held but day files.
  void runDone() {
    if (!immediate_ && pending_.size() < GATHER) return;
    if (progress_ && !group_.empty()) draw();
    flush();
  }

  void flush() {
    if (pending_.empty()) return;
    if (release_ != nullptr) release_(context_);
    std::fwrite(pending_.data(), 1, pending_.size(), stderr);
    std::fflush(stderr);
    pending_.clear();
  }

 private:
  void draw() {
    pending_ += '\r';
    pending_ += group_;
    pending_ += ": " + std::to_string(done_) + " of " + std::to_string(total_) + " articles";
    showing_ = true;
  }
  void endLine() {
    if (!showing_) return;
    pending_ += '\n';
    showing_ = false;
  }

  void (*release_)(void*) = nullptr;
  void* context_ = nullptr;
  bool immediate_ = false;
  bool progress_ = false;
  bool showing_ = false;
  std::string pending_;
  std::string group_;
  uint64_t total_ = 0, done_ = 0;
};

// What one run holds; the exits of run.h reach it here.
Console console;
GroupFiles* groupFiles = nullptr;
bool anySkipped = false;

void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  console.say(format, args);
  va_end(args);
}

// The layout of an overview file as a reader of the store tells it, told
// again once a conversion may have run while the export waited. Asked under
// the history's lock, which a conversion holds for its whole run, so none
// runs meanwhile. A conversion makes or replaces its journal in the home
// directory before it changes anything, and appends to it as it goes: the
// home directory's stamp and the journal's tell one that ran, at a call or
// two, where asking for the three files by name would look through the
// directory for every one that is missing.
class LayoutWatch {
 public:
  explicit LayoutWatch(std::optional<OverviewLayout> forced) : forced_(forced.has_value()) {
    if (forced) layout_ = StoreLayout::forced(*forced);
  }

  OverviewLayout of(const char* overviewFile) {
    if (!forced_) {
      platform::FileStamp home, journal;
      platform::Platform& os = platform::current();
      (void)os.stamp(store.home, home);
      if (!journal_.empty()) (void)os.stamp(journal_.c_str(), journal);
      if (!known_ || !(home == home_) || !(journal == journalStamp_)) {
        layout_ = StoreLayout::detect(store.home);
        findJournal();
        (void)os.stamp(store.home, home_);
        journalStamp_ = platform::FileStamp();
        if (!journal_.empty()) (void)os.stamp(journal_.c_str(), journalStamp_);
        known_ = true;
      }
    }
    return layout_.of(overviewFile);
  }

 private:
  // The journal as the directory spells it, so that its stamp is asked for
  // by its own name.
  void findJournal() {
    journal_.clear();
    std::vector<std::string> names;
    if (platform::current().listDir(store.home, names) != 0) return;
    for (const std::string& n : names)
      if (ascii::equalIgnoringCase(n.c_str(), "convert.jnl")) journal_ = joinPath(store.home, n.c_str());
  }

  bool forced_;
  bool known_ = false;
  platform::FileStamp home_, journalStamp_;
  std::string journal_;
  StoreLayout layout_ = StoreLayout::forced(OverviewLayout::EARLIER);
};

// The next record's Message-ID; false at the end of the records.
bool readId(platform::Stream& in, OverviewLayout layout, std::string& id) {
  return layout == OverviewLayout::CURRENT ? readMessageId(in, id) : readOldMessageId(in, id);
}

int usageError(const char* format, const char* what) {
  std::fprintf(stderr, "%s: ", NAME);
  std::fprintf(stderr, format, what);
  std::fprintf(stderr, "\n%sTry '%s --help' for more information.\n", USAGE, NAME);
  return tools::EXIT_USAGE;
}

// Nothing when the run goes on; otherwise the status to end with at once.
std::optional<int> parse(int argc, char** argv, Options& o) {
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsDone || arg == "-" || arg.empty() || arg[0] != '-') {
      o.groups.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    if (arg == "--help") {
      std::fputs(EXPORT_HELP, stdout);
      return tools::printOut(NAME, 0);
    }
    if (arg == "--version") return tools::printOut(NAME, tools::printVersion(NAME));
    // --name VALUE or --name=VALUE
    std::string name = arg, value;
    bool hasValue = false;
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    if (name != "--format" && name != "--output" && name != "--layout")
      return usageError("unknown option '%s'", arg.c_str());
    if (!hasValue) {
      if (i + 1 >= argc) return usageError("option '%s' needs a value", name.c_str());
      value = argv[++i];
    }
    if (name == "--format") {
      if (value == "mbox") {
        o.format = Format::MBOX;
      } else if (value == "rnews") {
        o.format = Format::RNEWS;
      } else {
        return usageError("unknown format '%s' (mbox or rnews)", value.c_str());
      }
    } else if (name == "--output") {
      if (value.empty()) return usageError("%s", "an empty output directory");
      o.directory = value == "-" ? std::string() : value;
    } else {
      if (value == "earlier") {
        o.layout = OverviewLayout::EARLIER;
      } else if (value == "current") {
        o.layout = OverviewLayout::CURRENT;
      } else {
        return usageError("unknown layout '%s' (earlier or current)", value.c_str());
      }
    }
  }
  return std::nullopt;
}

// The directory a new one would be made in, or the directory itself.
std::string existingPart(const std::string& dir) {
  return platform::current().exists(dir.c_str()) ? dir : parentDirectory(dir);
}

// True when the directory is the store's home, overview or news directory,
// or lies below one of them, by the files themselves: links and "..", any
// spelling, lead to the same answer.
bool insideStore(const std::string& dir) {
  platform::Platform& os = platform::current();
  std::vector<platform::FileStamp> storeDirs;
  for (const char* d : {store.home, static_cast<const char*>(store.overviewDir), static_cast<const char*>(store.newsDir)}) {
    platform::FileStamp s;
    if (os.stamp(d, s) == 0) storeDirs.push_back(s);
  }
  std::string at = existingPart(dir);
  platform::FileStamp here;
  if (os.stamp(at.c_str(), here) != 0) return false;
  // Up through the parents to the root, whose parent is itself.
  for (int depth = 0; depth < 4096; ++depth) {
    for (const platform::FileStamp& s : storeDirs)
      if (s.device == here.device && s.inode == here.inode) return true;
    at += "/..";
    platform::FileStamp parent;
    if (os.stamp(at.c_str(), parent) != 0) return false;
    if (parent.device == here.device && parent.inode == here.inode) return false;
    here = parent;
  }
  return false;
}

// The groups to export, each once: every one of `active`, or those named,
// as the store compares names (ASCII letter case aside). A later entry of
// `active` under a name an earlier one has is the same group to the store,
// and is skipped with a message. False for a usage error.
bool selectGroups(const Options& o, std::vector<const Newsgroup*>& out) {
  std::unordered_set<std::string> names;  // folded
  auto taken = [&names](const char* name) {
    std::string folded(name);
    for (char& c : folded) c = ascii::foldCase(c);
    return !names.insert(std::move(folded)).second;
  };
  if (o.groups.empty()) {
    for (auto p = store.groups.first(); p != store.groups.end(); p = List<Newsgroup>::next(p)) {
      const Newsgroup& g = List<Newsgroup>::at(p);
      if (taken(g.name.get())) {
        reportSkipped("%s: named again by a later line of %s; that line is skipped\n", g.name.get(),
                      joinPath(store.home, "active").c_str());
        continue;
      }
      out.push_back(&g);
    }
    return true;
  }
  for (const std::string& name : o.groups) {
    const Newsgroup* g = store.findGroup(name.c_str());
    if (g == nullptr) {
      std::fprintf(stderr, "%s: no group %s in %s; nothing exported\n", NAME, name.c_str(),
                   joinPath(store.home, "active").c_str());
      return false;
    }
    if (!taken(g->name.get())) out.push_back(g);
  }
  return true;
}

// Whether the groups chosen hold a small part of the store's records, by the
// size of their overview files: then each day file is read at a few places,
// and bringing all its pages into memory would read the whole spool for them.
bool fewOfTheRecords(const Options& o, const std::vector<const Newsgroup*>& chosen) {
  if (o.groups.empty()) return false;
  auto size = [](const Newsgroup& g) -> uint64_t {
    const std::string path = overviewPath(g);
    platform::FileStamp st;
    return !path.empty() && platform::current().stamp(path.c_str(), st) == 0 && st.size > 0
               ? static_cast<uint64_t>(st.size)
               : 0;
  };
  uint64_t all = 0, some = 0;
  for (auto p = store.groups.first(); p != store.groups.end(); p = List<Newsgroup>::next(p))
    all += size(List<Newsgroup>::at(p));
  for (const Newsgroup* g : chosen) some += size(*g);
  return some * SPARSE_PART < all;
}

uint64_t countRecords(platform::Stream& in, OverviewLayout layout) {
  uint64_t n = 0;
  std::string id;
  while (readId(in, layout, id)) ++n;
  return n;
}

class Run {
 public:
  Run(const Options& o, Output& out) : out_(out), layouts_(o.layout), writer_(o.format, days_, out) {
    // Nothing that waits for a slow reader while a day file is held.
    out.setBeforeWrite(
        [](void* run) {
          Run& r = *static_cast<Run*>(run);
          r.days_.releaseAll();
          console.flush();
        },
        this);
    console.setRelease([](void* days) { static_cast<DayFiles*>(days)->releaseAll(); }, &days_);
    days_.setSpare([](void*) { return groupFiles != nullptr && groupFiles->placeOne(); }, nullptr);
  }

  void start() { history_.open(); }
  void readFewArticles(bool few) { days_.setSparse(few); }
  // A descriptor given back for a group's file: a day file closed.
  bool closeDayFile() { return days_.closeLeastRecent(); }

  void group(const Newsgroup& group) {
    const char* name = group.name.get();
    if (groupFiles != nullptr) {
      if (const char* why = unsafeFileName(name)) {
        reportSkipped("%s: not a file's name (%s) in %s; group skipped (export it to standard output instead)\n",
                      name, why, groupFiles->dir().c_str());
        return;
      }
    }
    const std::string path = overviewPath(group);
    if (path.empty()) {
      reportSkipped("%s: overview file %s is outside the overview directory, group skipped\n", name,
                    group.overviewFile.get());
      return;
    }
    // Begun before the history is held: a shortage of descriptors may make
    // it wait for an earlier group's sync.
    if (groupFiles != nullptr) {
      const platform::Handle h = groupFiles->begin(name);
      out_.setDestination(h, groupFiles->current());
    }
    // The layout and the file it belongs to, both as they are under the
    // lock: no conversion changes either meanwhile.
    history_.hold();
    const OverviewLayout layout = layouts_.of(group.overviewFile.get());
    std::unique_ptr<platform::Stream> in;
    int openErrno;
    do {
      in = platform::Stream::open(path.c_str(), "rb");
      openErrno = errno;
    } while (!in && (openErrno == EMFILE || openErrno == ENFILE) && spareDescriptor());
    // A group without an overview file has no articles.
    if (!in && openErrno != ENOENT) failRun("%s: %s\n", path.c_str(), platform::errorText(openErrno));
    if (in) records(name, path, *in, layout);
    history_.release();
    console.endGroup();
    if (groupFiles != nullptr) {
      out_.flush();
      groupFiles->end();
    }
    console.runDone();
  }

 private:
  // The group's records, read and looked up a run at a time; the history is
  // held on entry for the first run.
  void records(const char* name, const std::string& path, platform::Stream& in, OverviewLayout layout) {
    in.setBufferSize(OVERVIEW_BUFFER);
    uint8_t header[8];
    if (in.read(header, sizeof header) != sizeof header) {
      if (in.error()) failRun("%s: %s\n", path.c_str(), platform::errorText(in.errorNumber()));
      if (in.tell() != 0) note("%s: shorter than its header; no articles\n", path.c_str());
      return;
    }
    if (console.progress()) {
      history_.release();
      const uint64_t total = countRecords(in, layout);
      if (in.error() || !in.seek(sizeof header))
        failRun("%s: %s\n", path.c_str(), platform::errorText(in.errorNumber()));
      console.beginGroup(name, total);
    }
    int64_t at = 0;  // where the record last read starts
    for (bool more = true; more;) {
      size_t n = 0;
      while (n < LOOKUP_RUN && ((at = in.tell()), (more = readId(in, layout, ids_[n])))) ++n;
      if (in.error()) failRun("%s: %s\n", path.c_str(), platform::errorText(in.errorNumber()));
      if (n == 0) break;
      history_.hold();
      history_.lookUp(ids_, n, entries_, found_);
      history_.release();
      for (size_t i = 0; i < n; ++i) {
        if (i == 0)
          for (size_t j = 0; j < START_AHEAD && j < n; ++j)
            if (found_[j]) writer_.prefetch(entries_[j], j < WHOLE_AHEAD);
        if (i + START_AHEAD < n && found_[i + START_AHEAD]) writer_.prefetch(entries_[i + START_AHEAD], false);
        if (i + WHOLE_AHEAD < n && found_[i + WHOLE_AHEAD]) writer_.prefetch(entries_[i + WHOLE_AHEAD], true);
        if (!found_[i])
          reportSkipped("%s: <%s> skipped: not in the history\n", name, ids_[i].c_str());
        else
          writer_.write(name, ids_[i], entries_[i]);
        console.advance();
      }
      console.runDone();
    }
    // A file cut short (a copy that stopped, a full disk) ends in part of a
    // record: an article not exported, which the status must not hide.
    if (in.tell() != at)
      reportSkipped("%s: the last record is cut short at byte %lld; not exported\n", path.c_str(),
                    static_cast<long long>(at));
  }

  // A descriptor given back when the system has none to spare, while the
  // history is held: the day file unused longest closed, or else a group's
  // file put in place, which may wait for its sync.
  bool spareDescriptor() { return days_.closeLeastRecent() || (groupFiles != nullptr && groupFiles->placeOne()); }

  Output& out_;
  HistoryReader history_;
  LayoutWatch layouts_;
  DayFiles days_;
  ArticleWriter writer_;
  // A run's Message-IDs, their storage kept from run to run.
  std::string ids_[LOOKUP_RUN];
  HistoryEntry entries_[LOOKUP_RUN];
  bool found_[LOOKUP_RUN];
};

}  // namespace

const char EXPORT_HELP[] =
    "Usage: tavo-export [--format mbox|rnews] [--output DIR | -] [--layout earlier|current]\n"
    "                   [GROUP...]\n"
    "Export the articles of the news store named by TAVO, group by group in\n"
    "overview order: every group of active, or the GROUPs named (in any letter\n"
    "case). The store is never written.\n"
    "\n"
    "      --format mbox    mboxrd mailboxes, as mutt or Python's mailbox read them\n"
    "                       (the default)\n"
    "      --format rnews   a news batch (#! rnews N) for a news server's rnews\n"
    "      --output DIR     one file per group in DIR (made when missing), named\n"
    "                       after the group; each is replaced whole once complete\n"
    "      --output -       everything on standard output (the default)\n"
    "      --layout earlier|current\n"
    "                       read every overview file in that record layout,\n"
    "                       whatever the store's files say\n"
    "      --help           display this help and exit\n"
    "      --version        output version information and exit\n"
    "\n"
    "An article that cannot be read is named on standard error with its group\n"
    "and Message-ID, and skipped. On a terminal, standard error shows how far\n"
    "each group has come.\n"
    "\n"
    "Environment:\n"
    "  TAVO  the store's home directory (required)\n"
    "\n"
    "Exit status:\n"
    "  0    every article was exported\n"
    "  1    some articles or groups were skipped (each one named on standard error)\n"
    "  2    usage error, a GROUP not in active, or DIR inside the store; nothing\n"
    "       was written\n"
    "  141  the reader of standard output went away (128 + SIGPIPE, as a shell\n"
    "       shows for a program the signal ended)\n"
    "  255  a fatal error (the message says which); the files finished in DIR\n"
    "       are whole\n"
    "\n"
    "Full documentation: man 1 tavo-export\n";

void failRun(const char* format, ...) {
  console.stop();
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  // Only once: a failure while the finished groups are put in place says
  // nothing more.
  if (GroupFiles* files = groupFiles) {
    groupFiles = nullptr;
    files->abandon();
  }
  std::exit(tools::EXIT_FATAL);
}

void stopAtBrokenPipe() { std::exit(platform::brokenPipeStatus()); }

void reportSkipped(const char* format, ...) {
  va_list args;
  va_start(args, format);
  console.say(format, args);
  va_end(args);
  anySkipped = true;
}

int exportStore(int argc, char** argv) {
  Options options;
  if (const std::optional<int> status = parse(argc, argv, options)) return *status;
  installOutOfMemoryHandler();
  store.startReading();
  platform::Platform& os = platform::current();
  // A store missing altogether would pass for one without `active`, whose
  // one default group has no articles: a mistyped TAVO, or a disk not
  // mounted, would end with 0 having exported nothing.
  if (!os.isDirectory(store.home)) {
    platform::FileStamp home;
    const int err = os.stamp(store.home, home) != 0 ? errno : ENOTDIR;
    failRun("%s: %s; nothing exported\n", store.home, platform::errorText(err));
  }
  const std::string active = joinPath(store.home, "active");
  if (store.activeError == -1)
    failRun("%s: only as names in other letter case, none exactly; nothing exported\n", active.c_str());
  if (store.activeError != 0)
    failRun("%s: %s; nothing exported\n", active.c_str(), platform::errorText(store.activeError));

  std::vector<const Newsgroup*> groups;
  if (!selectGroups(options, groups)) return tools::EXIT_USAGE;
  if (!options.directory.empty() && insideStore(options.directory)) {
    std::fprintf(stderr, "%s: %s is inside the store; the store is never written; nothing exported\n", NAME,
                 options.directory.c_str());
    return tools::EXIT_USAGE;
  }

  Output out;
  std::unique_ptr<GroupFiles> files;
  // A reader of the output that goes away ends the run at the next write,
  // as EPIPE; one of standard error only loses the messages.
  platform::setBrokenPipeIgnored(true);
  if (options.directory.empty()) out.setDestination(platform::STANDARD_OUTPUT, "standard output");
  // Standard error on a terminal of its own shows the progress line; where
  // the articles go there too, the line would only get in their way.
  if (os.isTerminal(platform::STANDARD_ERROR))
    console.setTerminal(!(options.directory.empty() && os.isTerminal(platform::STANDARD_OUTPUT)));

  Run run(options, out);
  run.readFewArticles(fewOfTheRecords(options, groups));
  run.start();
  if (!options.directory.empty()) {
    files = std::make_unique<GroupFiles>(options.directory);
    files->setSpare([](void* r) { return static_cast<Run*>(r)->closeDayFile(); }, &run);
    groupFiles = files.get();
  }
  for (const Newsgroup* g : groups) run.group(*g);
  if (files) {
    files->finish();
    groupFiles = nullptr;
  } else {
    out.flush();
  }
  console.flush();
  return anySkipped ? EXIT_SKIPPED : 0;
}
