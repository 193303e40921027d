// The pool of sync threads. Private to the platform library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// fsync, retried when a signal interrupts it: 0 or the errno.
int fsyncRetrying(int fd);

// Syncs started ahead run on a few threads of their own, so that the disk's
// work overlaps the caller's, and syncs that wait together on a journalled
// file system share its commits. Whoever waits for a sync that has not
// started yet runs it itself: a missing thread costs time, never a sync. A
// thread ends after a while without work. One per process.
//
// The same threads close descriptors whose close may take a while, and read
// files ahead into memory, one file at a time and only while no sync or
// close waits, so that a read ahead never delays a sync.
class SyncAhead {
 public:
  SyncAhead();

  void start(int fd);

  // Waits for the sync started for fd and forgets it: true with its outcome
  // (0 or an errno) in err; false when none was started.
  bool finish(int fd, int& err);

  // The descriptor is the pool's: closed on one of its threads, nobody
  // waiting. Where no thread can be had, it is closed at once.
  void closeLater(int fd);

  // The regular file at path (resolved as for an open) is read into memory
  // on one of the threads; nobody waits. Files that would take the bytes
  // read ahead past half the machine's memory are left alone.
  void readLater(std::string path);

 private:
  enum class Stage { QUEUED, RUNNING, DONE };
  enum class Kind { SYNC, CLOSE, READ };
  struct Job {
    int fd;
    Stage stage;
    int err;
    Kind kind;
    std::string path;  // READ
  };
  static constexpr std::chrono::milliseconds IDLE{200};
  static constexpr size_t MAX_THREADS = 4;

  void queue(Job job);
  Job* find(int fd);
  Job* next();
  void serve();
  void run(std::unique_lock<std::mutex>& lock, Job* job);
  void letGo(std::unique_lock<std::mutex>& lock, Job* job);
  void readIn(const std::string& path);
  void afterForkInChild();

  static SyncAhead* instance_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::vector<Job> jobs_;
  std::atomic<size_t> outstanding_{0};
  size_t threads_ = 0;  // serving
  size_t idle_ = 0;     // of them, waiting for work
  bool reading_ = false;  // a file is being read ahead
  uint64_t readBytes_ = 0;  // asked to be read ahead so far
};

}  // namespace platform
