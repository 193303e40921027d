// The store: its layout under TAVO, the global Store object, and the start-up
// and shutdown steps that convert and rehist share.
#pragma once

#include <cstdint>
#include <string>

#include "dbm/dbm.h"
#include "store/newsgroup.h"

// Fatal errors: the message on standard error, then exit(255) through the
// normal exit path, so the global objects' destructors run.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The value of an environment variable; fatal when it is not set.
const char* requireEnv(const char* name);

// dir + '/' + name, with no separator added when dir already ends in '/' or '\'.
std::string joinPath(const char* dir, const char* name);

// The allocation-failure handler both tools install first.
void installOutOfMemoryHandler();
// While one lives, an allocation that fails on the thread that made it
// throws std::bad_alloc there instead of ending the process: for a thread
// that hands the failure to the one that ends the run.
class OutOfMemoryThrows {
 public:
  OutOfMemoryThrows();
  ~OutOfMemoryThrows();
  OutOfMemoryThrows(const OutOfMemoryThrows&) = delete;
  OutOfMemoryThrows& operator=(const OutOfMemoryThrows&) = delete;

 private:
  bool previous_;
};
// What the handler does: the message, then the end of the run with 255.
[[noreturn]] void reportOutOfMemory();

// The history record: Message-ID (without angle brackets) -> HistoryEntry.
struct HistoryEntry {
  int32_t position = 0;   // offset of the article's length prefix in its day file
  uint32_t dayStamp = 0;  // dayNumber * 86400
  static constexpr int SIZE = 8;
  void encode(uint8_t out[SIZE]) const;
  static HistoryEntry decode(const uint8_t in[SIZE]);
};

struct Store {
  const char* home = nullptr;  // the environment's; never freed
  char* overviewDir = nullptr;
  char* newsDir = nullptr;
  char* tempDir = nullptr;
  char* packCommand;
  char* unpackCommand;
  List<Newsgroup> groups;
  dbm::Dbm history;
  dbm::Dbm supersedes;
  // Set by loadGroups when `active` exists but could not be opened (its
  // errno), or only as several case variants (-1): the list then holds the
  // default entry alone, which a tool that walks it must not take for the
  // store's.
  int activeError = 0;

  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void start();
  // start() for a program that only reads the store: nothing is created, so
  // a missing directory stays missing and shows at the first open in it.
  void startReading();
  void openDatabases(int access, int shareFlag);
  // Closes history, then supersedes. False when either could not write
  // everything back (already reported on standard error); the tool then ends
  // with status 255.
  [[nodiscard]] bool closeDatabases();
  // Writes both back as closeDatabases would and keeps them open and
  // locked, for lookups alone; false (reported) as closeDatabases.
  [[nodiscard]] bool writeBackDatabases();
  void loadGroups();
  Newsgroup* findGroup(const char* name);
};

// The one global Store. Each program defines it, after the window library's
// globals, in its single globals translation unit.
extern Store store;
