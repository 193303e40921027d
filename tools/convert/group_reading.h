// The reading half of a group's conversion: its old file's records, each
// with its article's date, length and line count. The writing half takes
// them as GroupSteps, either at once on the same thread or, read ahead on a
// thread of their own, in the same order later.
//
//   main thread                     reading thread (ReadAhead)
//   -----------                     --------------------------
//   "converting g"                  BEGIN g+2, START, BYTES, ...
//   next(): BEGIN g  <-- queue <--  FINISHED g+1
//   replay(g): START, BYTES,
//     MESSAGE, ..., FINISHED
//   new file, sync, rename
//
// Every file written, synced or renamed is the main thread's, in the order
// of a run on one thread; the reading thread only opens and reads. A
// platform that numbers its calls in one order (concurrentReads() false)
// gets no reading thread at all.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// Reads the groups of the list on a thread of its own, a few groups and at
// most a megabyte ahead of the one the caller writes. Each group whose
// file a run on one thread reads (skip[i] false and the checks before the
// read passed) is read as there. While it runs, the reader is its own and
// so is the history database: the caller touches neither.
class ReadAhead {
 public:
  // The most groups read and not yet taken, each holding its file open.
  static constexpr size_t GROUPS = 8;

  ReadAhead(const List<Newsgroup>& groups, std::vector<bool> skip, ArticleReader& articles);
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
  // Ends the thread, wherever it is, and waits for it. Before the process
  // ends, and before the history database closes.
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

  void run();
  void push(Step step);
  Step pop();
  // Takes the group's steps; each given to `sink` unless null.
  void take(GroupSink* sink);

  const List<Newsgroup>& groups_;
  std::vector<bool> skip_;
  ArticleReader& articles_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> steps_;
  size_t queuedBytes_ = 0;
  size_t groupsAhead_ = 0;  // BEGIN pushed, the group not yet taken
  bool stopping_ = false;
  bool ended_ = false;  // the thread is done; nothing more is pushed
  std::thread thread_;
};
