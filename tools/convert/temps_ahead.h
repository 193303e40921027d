// A batch's temporaries created ahead of their writing, on a thread of
// their own. Where the file system is slow to find a free inode (after
// many files were removed, a creation can take longer than the group's
// whole conversion), the creations then overlap the writing instead of
// adding to it.
//
//   main thread (Batch)              creating thread
//   -------------------              ---------------
//   take(0): the open handle   <--   slot 0 created (O_EXCL, no link)
//   group written to it              slots 1 .. AHEAD created, held open
//   take(1) ...
//   renameIn; startBatch(limit)      slots 0 .. again, once their names
//                                    are free
//
// Each temporary is handed over open, never as a name to open again. A
// slot is created only once the name is free: not before the last batch's
// file under it is renamed in. What is created and never taken is removed
// by stop().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

class TempsAhead {
 public:
  // The most created and not yet taken, each holding a descriptor.
  static constexpr size_t AHEAD = 8;

  // `paths`: the temporaries, by slot; each opened as the platform opens a
  // temporary of its own, with `flags` besides. At most `total` are ever
  // taken: no more are created. The first batch takes at most `limit`.
  // Throws std::system_error where no thread can be had.
  TempsAhead(std::vector<std::string> paths, int flags, size_t total, size_t limit);
  ~TempsAhead();  // stop()
  TempsAhead(const TempsAhead&) = delete;
  TempsAhead& operator=(const TempsAhead&) = delete;

  // The temporary at `slot`, the batch's next, open for writing; BAD_HANDLE
  // with errno set where it could not be created.
  platform::Handle take(size_t slot);

  // The batch's temporaries are renamed in or removed: their names are
  // free again. The next batch takes at most `limit`, from slot 0.
  void startBatch(size_t limit);

  // Waits until the thread has nothing it may create now.
  void settle();

  // Ends the thread, waiting for a creation under way, and removes every
  // temporary created and not taken. The count removed.
  size_t stop();

 private:
  enum class State { FREE, CREATING, READY, FAILED, TAKEN };
  struct Slot {
    State state = State::FREE;
    platform::Handle handle = platform::BAD_HANDLE;
    int err = 0;
  };

  void run();
  // The slot the thread creates next, or paths_.size() for none now.
  size_t wanted() const;
  platform::Handle create(size_t slot) const;

  const std::vector<std::string> paths_;
  const int flags_;
  std::mutex mutex_;
  std::condition_variable work_;     // for the thread
  std::condition_variable created_;  // for the caller
  bool callerWaiting_ = false;
  bool threadWaiting_ = false;
  std::vector<Slot> slots_;
  size_t next_ = 0;   // the slot the caller takes next
  size_t limit_ = 0;  // the batch's slots
  size_t left_ = 0;   // still to be taken, at most
  size_t held_ = 0;   // created and not taken
  bool creating_ = false;
  bool failed_ = false;  // a creation failed: none follows
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};
