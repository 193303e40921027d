// Where the exported bytes go: standard output as one stream, or one file per
// group in a directory, each written to a temporary of our own and renamed
// over the group's file once it is complete and on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "platform/interrupt.h"
#include "platform/platform.h"

// Bytes gathered for one destination and written when the buffer fills. A
// failed write ends the run (failRun), a broken pipe quietly.
class Output {
 public:
  static constexpr size_t BUFFER = size_t{4} << 20;

  Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The destination from here on; the bytes for the last one must have been
  // flushed. `name` is what a message calls it.
  void setDestination(platform::Handle h, const std::string& name);
  // Called before every write: what must not be held while a write waits
  // for a slow reader is let go of there.
  void setBeforeWrite(void (*hook)(void*), void* context) {
    beforeWrite_ = hook;
    hookContext_ = context;
  }

  // Always true: a failure does not come back. (The form the quoting takes.)
  bool put(const uint8_t* data, size_t n);
  bool put(std::string_view text) { return put(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
  // Room for n more bytes without a write in between, for n up to BUFFER.
  void makeRoom(size_t n);
  // Bytes put so far, and whether those from `from` on are all still in the
  // buffer, so that they can be taken back.
  uint64_t position() const { return written_ + used_; }
  bool canTakeBack(uint64_t from) const { return from >= written_; }
  void takeBack(uint64_t from);
  void flush();

 private:
  void (*beforeWrite_)(void*) = nullptr;
  void* hookContext_ = nullptr;
  platform::Handle handle_ = platform::BAD_HANDLE;
  std::string name_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  uint64_t written_ = 0;
};

// Whether a group's name may be a file's name in the output directory as it
// stands; null when it may, else why not. A name from `active` may come from
// anywhere: none that is empty, "." or "..", begins with a dot, holds a
// separator ('/' or '\', which the platform also takes as one) or a control
// character, or is longer than a file name may be, is used as a path.
const char* unsafeFileName(const char* name);

// The directory a directory at `path` is made in: "." for a bare name, and
// the trailing slashes of "new/" are no name of their own. A backslash
// separates names as a slash does.
std::string parentDirectory(const std::string& path);

// The files of one output directory. Each group's file is written to a
// temporary of its own (".tavo-export-PID-N.tmp", created exclusively, a link
// there refused), synced while the next groups are written, and renamed over
// the group's file; a link there is replaced, never followed. So a stopped
// run leaves every group's file whole: the old one, the new one, or none.
class GroupFiles {
 public:
  // Groups whose files wait for their syncs at once.
  static constexpr size_t PENDING = 16;

  // The directory exists (made when missing, and then made durable in its
  // parent, which must exist) and is not inside the store; ends the run with
  // 255 otherwise. Temporaries that a killed run left are removed.
  explicit GroupFiles(const std::string& dir);
  ~GroupFiles();
  GroupFiles(const GroupFiles&) = delete;
  GroupFiles& operator=(const GroupFiles&) = delete;

  const std::string& dir() const { return dir_; }
  // Asked for a descriptor when none is left and no group's file waits to
  // be put in place: true when it gave one back.
  void setSpare(bool (*spare)(void*), void* context) {
    spare_ = spare;
    spareContext_ = context;
  }
  // Opens the temporary for the group's file; the handle stays ours. When
  // the system refuses another descriptor, the oldest finished group's file
  // is put in place, or else one is asked of the spare hook, and the open
  // tried again.
  platform::Handle begin(const std::string& fileName);
  const std::string& current() const { return open_->tmp; }
  // The group's bytes are all written: its file goes in place once synced.
  void end();
  // Puts every finished group in place and makes the names durable.
  void finish();
  // Puts the oldest finished group's file in place, its descriptor given
  // back; false when none waits. A failure ends the run.
  bool placeOne();
  // After a failure: the group being written is dropped, the finished ones
  // are put in place as far as that works. Says nothing more on failure.
  void abandon();

 private:
  struct Pending {
    std::string tmp;
    std::string target;
    platform::File file;
    std::unique_ptr<platform::RemovedOnSignal> guard;
  };
  void removeStale();
  // 0, or the errno with which the oldest pending file failed; `what` says
  // what failed on which path.
  int place(Pending& p, std::string& what);
  void placeOldest();

  std::string dir_;
  bool (*spare_)(void*) = nullptr;
  void* spareContext_ = nullptr;
  uint64_t next_ = 0;
  std::unique_ptr<Pending> open_;
  std::deque<std::unique_ptr<Pending>> pending_;
  bool placedAny_ = false;
};
