// The reading half of a group's conversion: its old file's records, each
// with its article's date, length and line count. The writing half takes
// them as GroupSteps, either at once on the same thread or, read ahead on a
// thread of their own, in the same order later.
//
//   main thread                      reading threads (ReadAhead)
//   -----------                      ---------------------------
//   "converting g"                   reader g%3: BEGIN g+3, START, ...
//   next(): BEGIN g  <-- queue g%3   reader (g+1)%3: FINISHED g+1
//   replay(g): START, BYTES,         reader (g+2)%3: BYTES of g+2
//     MESSAGE, ..., FINISHED
//   new file, sync, rename
//
// Every file written, synced or renamed is the main thread's, in the order
// of a run on one thread; the reading threads only open and read. A
// platform that numbers its calls in one order (concurrentReads() false)
// gets no reading thread at all.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/list.h"
#include "platform/platform.h"
#include "store/newsgroup.h"
#include "store/overview.h"
#include "store/spool.h"

// Overview files are read and written front to back in one pass: a typical
// group's file then costs a call or two each way instead of ten.
constexpr size_t OVERVIEW_BUFFER = 16384;

// Why a group's reading could not go on: the run ends there.
struct ReadFailure {
  enum class Kind { ARTICLE, DAY_FILE, HISTORY, OUT_OF_MEMORY } kind = Kind::OUT_OF_MEMORY;
  std::string messageId;  // ARTICLE
  int err = 0;            // the errno of the failed read
  std::string descriptors;  // DAY_FILE out of descriptors: what held them then
};

// What the writing half is told, in order, for a group whose file is read.
class GroupSteps {
 public:
  virtual ~GroupSteps() = default;
  // The file opened (openErr 0) or not, then `got` bytes of its header read
  // (readErr the read's errno when it failed). Nothing more follows unless
  // the file opened and its whole header was read; false then.
  virtual bool start(int openErr, const uint8_t* header, size_t got, std::optional<int> readErr) = 0;
  virtual void record(const ReusableRecord& record) = 0;
  // Nothing follows.
  virtual void failed(const ReadFailure& failure) = 0;
  // The last record was read (readErr the errno of a read that failed);
  // `old` is the file, still open.
  virtual void finished(std::optional<int> readErr, platform::File old) = 0;
};

// The writing half: the steps, and read ahead, records as the bytes
// appendRecord gives and the messages the reading would have printed.
class GroupSink : public GroupSteps {
 public:
  virtual void records(const std::string& bytes) = 0;
  virtual void message(const std::string& lines) = 0;
};

// Reads the group's file at `path` and tells `steps` what it finds.
void readGroup(const std::string& path, ArticleReader& articles, GroupSteps& steps);

// What was seen of a group's file before its reading.
struct Observed {
  std::string path;   // overviewPath's, empty as there
  bool read = false;  // it was read: its steps follow
  bool link = false;  // a symbolic link, not read
};

// Reads the groups of the list on threads of their own, a few groups and at
// most a megabyte ahead of the one the caller writes: group i on reader
// i % readers, each with its own day files, all sharing the history. Each
// group whose file a run on one thread reads (skip[i] false and the checks
// before the read passed) is read as there. While it runs, the readers and
// the history database are its own: the caller touches neither.
class ReadAhead {
 public:
  // The most groups read and not yet taken, each holding its file open.
  static constexpr size_t GROUPS = 8;
  // Past this many, the writing thread is the slower half.
  static constexpr size_t READERS = 3;

  // The readers for the processors this process may run on: one for each
  // beside the caller's, from 1 to READERS.
  static size_t readersForProcessors();

  // `dayFiles`: the most day files each reader holds open.
  ReadAhead(const List<Newsgroup>& groups, std::vector<bool> skip, size_t readers, size_t dayFiles);
  ~ReadAhead();  // stop()
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next group's observation; call once for each group of the list, in
  // order, each after the last one's replay() or drop().
  Observed next();
  // Hands the group's steps to `sink` in order, as readGroup would.
  void replay(GroupSink& sink);
  // Forgets the group's steps: it is not converted after all.
  void drop();
  // Ends the threads, wherever they are, waits for them and lets their day
  // files go. Before the process ends, and before the history database
  // closes.
  void stop();

 private:
  struct Step {
    enum class Kind { BEGIN, START, BYTES, MESSAGE, FAILED, FINISHED };
    explicit Step(Kind k) : kind(k) {}
    Kind kind;
    Observed observed;           // BEGIN
    int openErr = 0;             // START
    std::optional<int> readErr;  // START, FINISHED
    size_t got = 0;              // START
    uint8_t header[8] = {};      // START
    std::string text;            // BYTES: records; MESSAGE: lines
    ReadFailure failure;         // FAILED
    platform::File old;          // FINISHED
  };
  class Steps;
  struct Stopped {};
  struct Reader {
    Reader(size_t dayFiles, std::mutex* historyLookups) : articles(dayFiles, historyLookups) {}
    ArticleReader articles;
    std::deque<Step> steps;
    size_t queuedBytes = 0;
    bool ended = false;  // the thread is done; nothing more is pushed
    bool waiting = false;  // for room, or for the caller to come nearer
    std::condition_variable room;
    std::thread thread;
  };

  void run(size_t r);
  // Waits for room in reader r's queue; a BEGIN, for group `group` to be
  // within GROUPS of the one the caller is at.
  void push(size_t r, Step step, size_t group = 0);
  // From the reader of the group the caller is at.
  Step pop();
  // Takes the group's steps; each given to `sink` unless null.
  void take(GroupSink* sink);
  // The caller is done with the group it was at.
  void advance();

  const List<Newsgroup>& groups_;
  std::vector<bool> skip_;
  std::mutex historyLookups_;
  // Each side is woken only when it waits and what it waits for came:
  // a wake costs more than most steps.
  std::mutex mutex_;
  std::condition_variable stepped_;  // for the caller
  bool callerWaiting_ = false;
  std::vector<std::unique_ptr<Reader>> readers_;
  size_t queueCap_ = 0;  // bytes each reader may have waiting
  size_t at_ = 0;        // the group the caller is at
  bool stopping_ = false;
  bool stopped_ = false;
};
