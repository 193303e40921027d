#include "store/store.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/ascii.h"
#include "platform/endian.h"
#include "platform/error_text.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "common/text.h"

namespace {

constexpr uint16_t PAGE_SIZE = 2048;
constexpr uint16_t HISTORY_CACHE_PAGES = 5;
// Line chunks of 511 characters, as the reader writes and reads them.
constexpr int LINE_BUFFER = 512;

char* heapCopy(const std::string& s) { return copyText(s.c_str()).release(); }

void replaceText(char*& field, char* value) {
  delete[] field;
  field = value;
}

void makeMissingDir(const char* path) {
  platform::Platform& p = platform::current();
  // A failure shows up at the first file operation inside it.
  if (!p.exists(path)) p.makeDir(path);
}

thread_local bool outOfMemoryThrows = false;

void outOfMemory() {
  if (outOfMemoryThrows) throw std::bad_alloc();
  reportOutOfMemory();
}

// Formatted-input scanning of one active line, with the rules of scanf's %s
// and of %u into a 16-bit unsigned.
class LineScanner {
 public:
  explicit LineScanner(const char* line) : p_(line) {}

  // Copies the next token into out (room for the whole line); false at the
  // end of the text.
  bool text(char* out) {
    skipWhite();
    if (!*p_) return false;
    while (*p_ && !ascii::isWhite(*p_)) *out++ = *p_++;
    *out = '\0';
    return true;
  }

  // An optionally signed decimal number, reduced modulo 2^16; false when no
  // digit follows.
  bool number(uint16_t& out) {
    skipWhite();
    bool negative = false;
    if (*p_ == '+' || *p_ == '-') {
      negative = *p_ == '-';
      ++p_;
    }
    if (*p_ < '0' || *p_ > '9') return false;
    uint16_t v = 0;
    while (*p_ >= '0' && *p_ <= '9') v = static_cast<uint16_t>(v * 10u + static_cast<unsigned>(*p_++ - '0'));
    out = negative ? static_cast<uint16_t>(0u - v) : v;
    return true;
  }

 private:
  void skipWhite() {
    while (*p_ && ascii::isWhite(*p_)) ++p_;
  }
  const char* p_;
};

// Several names that are "active" in other letter case and none exactly:
// the platform opens none of them.
bool activeAmbiguous(const char* home) {
  std::vector<std::string> names;
  if (platform::current().listDir(home, names) != 0) return false;
  int matches = 0;
  for (const std::string& n : names) matches += ascii::equalIgnoringCase(n.c_str(), "active") ? 1 : 0;
  return matches > 1;
}

// Opens one database, creating it when it is absent; every failure is fatal.
void openOrCreate(dbm::Dbm& db, const std::string& base, int access, int shareFlag,
                  bool isHistory) {
  switch (db.open(base.c_str(), access, shareFlag)) {
    case dbm::OpenResult::OK:
      return;
    case dbm::OpenResult::CANNOT_OPEN:
      if (db.create(base.c_str(), shareFlag) != dbm::OpenResult::OK) fatal("cannot open %s\n", base.c_str());
      return;
    case dbm::OpenResult::CORRUPT:
      // A file that could not be read is not known to be damaged.
      if (db.ioFailed()) fatal("cannot open %s\n", base.c_str());
      if (isHistory) fatal("history file is corrupt.\n");
      fatal("dbm file is corrupt: %s\n", base.c_str());
    default:
      fatal("cannot open %s\n", base.c_str());
  }
}

}  // namespace

void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::exit(255);
}

const char* requireEnv(const char* name) {
  const char* value = platform::current().getEnv(name);
  // DOS removes a variable set to nothing; an empty TAVO here would make the
  // root directory the store.
  if (!value || !*value) fatal("Must set environment variable %s\n", name);
  return value;
}

std::string joinPath(const char* dir, const char* name) {
  std::string path(dir);
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
  path += name;
  return path;
}

void installOutOfMemoryHandler() { std::set_new_handler(outOfMemory); }

OutOfMemoryThrows::OutOfMemoryThrows() : previous_(outOfMemoryThrows) { outOfMemoryThrows = true; }
OutOfMemoryThrows::~OutOfMemoryThrows() { outOfMemoryThrows = previous_; }

void reportOutOfMemory() {
  std::fputs("Out of memory\n", stderr);
  std::exit(255);
}

void HistoryEntry::encode(uint8_t out[SIZE]) const {
  platform::encode32(out, static_cast<uint32_t>(position));
  platform::encode32(out + 4, dayStamp);
}

HistoryEntry HistoryEntry::decode(const uint8_t in[SIZE]) {
  HistoryEntry e;
  e.position = static_cast<int32_t>(platform::decode32(in));
  e.dayStamp = platform::decode32(in + 4);
  return e;
}

Store::Store()
    : packCommand(copyText("pkzip -m %f %d*.*").release()),
      unpackCommand(copyText("pkunzip -o %f %d").release()),
      history(PAGE_SIZE),
      supersedes(PAGE_SIZE) {}

// The members then go in reverse order of declaration: supersedes, history,
// groups; a database still open is closed by its own destructor.
Store::~Store() {
  delete[] overviewDir;
  delete[] newsDir;
  delete[] tempDir;
  delete[] packCommand;
  delete[] unpackCommand;
}

void Store::start() {
  home = requireEnv("TAVO");
  makeMissingDir(home);
  replaceText(overviewDir, heapCopy(joinPath(home, "overview")));
  makeMissingDir(overviewDir);
  replaceText(newsDir, heapCopy(joinPath(home, "news")));
  makeMissingDir(newsDir);
  const char* tmp = platform::current().getEnv("TMP");
  replaceText(tempDir, tmp ? copyText(tmp).release() : heapCopy(joinPath(home, "temp")));
  loadGroups();
}

void Store::startReading() {
  home = requireEnv("TAVO");
  replaceText(overviewDir, heapCopy(joinPath(home, "overview")));
  replaceText(newsDir, heapCopy(joinPath(home, "news")));
  const char* tmp = platform::current().getEnv("TMP");
  replaceText(tempDir, tmp ? copyText(tmp).release() : heapCopy(joinPath(home, "temp")));
  loadGroups();
}

void Store::openDatabases(int access, int shareFlag) {
  history.cacheSize = HISTORY_CACHE_PAGES;
  openOrCreate(history, joinPath(home, "history"), access, shareFlag, true);
  openOrCreate(supersedes, joinPath(home, "supersed"), access, shareFlag, false);
}

namespace {

// False when a database could not write everything back; the message is
// written here and the caller ends the program with status 255.
bool eachDatabase(Store& s, bool (dbm::Dbm::*step)()) {
  bool ok = true;
  struct {
    dbm::Dbm& db;
    const char* name;
  } databases[] = {{s.history, "history"}, {s.supersedes, "supersed"}};
  for (auto& d : databases) {
    if (!d.db.isOpen()) continue;
    if (!(d.db.*step)()) {
      std::fprintf(stderr, "%s: cannot write database: %s\n", joinPath(s.home, d.name).c_str(),
                   platform::errorText(d.db.ioErrno()));
      ok = false;
    }
  }
  return ok;
}

}  // namespace

bool Store::closeDatabases() { return eachDatabase(*this, &dbm::Dbm::close); }

bool Store::writeBackDatabases() { return eachDatabase(*this, &dbm::Dbm::writeBack); }

void Store::loadGroups() {
  std::string path = joinPath(home, "active");
  auto in = platform::Stream::open(path.c_str(), "r", platform::SHARE_DENY_WRITE);
  if (!in) {
    // Like a read error: a FIFO or device would pass for an empty list.
    if (errno == platform::ERR_NOT_REGULAR) fatal("%s: %s\n", path.c_str(), platform::errorText(errno));
    activeError = errno == ENOENT ? (activeAmbiguous(home) ? -1 : 0) : errno;
    groups.append(Newsgroup("junk", "junk.0", 1, 1, nullptr));
    return;
  }
  char line[LINE_BUFFER];
  // A token cannot be longer than its line, so none is ever cut.
  char name[LINE_BUFFER], overviewFile[LINE_BUFFER], option[LINE_BUFFER];
  while (in->getLine(line, LINE_BUFFER)) {
    uint16_t days1 = 0, days2 = 0;
    option[0] = '\0';
    LineScanner scan(line);
    int converted = 0;
    if (scan.text(name) && ++converted && scan.text(overviewFile) && ++converted &&
        scan.number(days1) && ++converted && scan.number(days2) && ++converted && scan.text(option))
      ++converted;
    if (converted < 3) break;
    groups.append(Newsgroup(name, overviewFile, days1, days2, option));
  }
  // A list cut short by a read error would pass for a shorter active file,
  // and convert would leave the remaining groups unconverted with status 0.
  if (in->error()) fatal("%s: %s\n", path.c_str(), platform::errorText(in->errorNumber()));
  in->close();
}

Newsgroup* Store::findGroup(const char* name) {
  auto p = groups.findFirst([name](const Newsgroup& g) { return ascii::equalIgnoringCase(g.name.get(), name); });
  return p == groups.end() ? nullptr : &List<Newsgroup>::at(p);
}
