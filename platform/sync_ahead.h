// The pool of sync threads. Private to the platform library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace platform {

// fsync, retried when a signal interrupts it: 0 or the errno.
int fsyncRetrying(int fd);

// Syncs started ahead run on a few threads of their own, so that the disk's
// work overlaps the caller's, and syncs that wait together on a journalled
// file system share its commits. Whoever waits for a sync that has not
// started yet runs it itself: a missing thread costs time, never a sync. A
// thread ends after a while without work. One per process.
class SyncAhead {
 public:
  SyncAhead();

  void start(int fd);

  // Waits for the sync started for fd and forgets it: true with its outcome
  // (0 or an errno) in err; false when none was started.
  bool finish(int fd, int& err);

 private:
  enum class Stage { QUEUED, RUNNING, DONE };
  struct Job {
    int fd;
    Stage stage;
    int err;
  };
  static constexpr std::chrono::milliseconds IDLE{200};
  static constexpr size_t MAX_THREADS = 4;

  Job* find(int fd);
  Job* next();
  void serve();
  void run(std::unique_lock<std::mutex>& lock, Job* job);
  void afterForkInChild();

  static SyncAhead* instance_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::vector<Job> jobs_;
  std::atomic<size_t> outstanding_{0};
  size_t threads_ = 0;  // serving
  size_t idle_ = 0;     // of them, waiting for work
};

}  // namespace platform
