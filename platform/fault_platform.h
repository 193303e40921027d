// A platform for tests that injects failures into another one.
//
//   platform::FaultPlatform f(platform::posix());
//   f.onlyPaths("convert.tmp");
//   f.failWrite(3);
//   platform::ScopedPlatform use(f);
//
// Every fault is planned on the object the test owns; nothing is global.
// Counting starts at 1 and covers only calls that pass the path filter.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

class FaultPlatform : public PlatformWrapper {
 public:
  explicit FaultPlatform(Platform& target) : PlatformWrapper(target) {}

  // The n-th write call (write or writeAt) fails: -1, errno err, nothing written.
  void failWrite(uint64_t n, int err = ENOSPC) { writeFaults_.push_back({n, err}); }
  // The n-th read call (read or readAt) fails: -1, errno err.
  void failRead(uint64_t n, int err = EIO) { readFaults_.push_back({n, err}); }
  // The n-th open fails with err, before anything is opened.
  void failOpen(uint64_t n, int err = EACCES) { openFaults_.push_back({n, err}); }
  // The n-th close closes the handle and then reports err.
  void failClose(uint64_t n, int err = EIO) { closeFaults_.push_back({n, err}); }
  // The n-th sync reports err.
  void failSync(uint64_t n, int err = EIO) { syncFaults_.push_back({n, err}); }
  // The n-th rename (either kind; watched when either path is) fails with
  // err, and nothing is renamed.
  void failRename(uint64_t n, int err = EIO) { renameFaults_.push_back({n, err}); }
  // Writes beyond a budget of bytes fail with ENOSPC; a write crossing it is short.
  void diskFullAfter(uint64_t bytes) {
    diskFull_ = true;
    budget_ = bytes;
  }
  // What freeSpace() reports, for every path.
  void setFreeSpace(uint32_t bytes) {
    fixedFreeSpace_ = true;
    freeSpace_ = bytes;
  }
  // A crash: every platform call counts, whatever the path filter, and on
  // call n + 1 the process ends at once with CRASH_STATUS, as if killed: no
  // destructor runs, no buffered output is written.
  void crashAfter(uint64_t n) {
    crashPlanned_ = true;
    crashAfter_ = n;
  }
  static constexpr int CRASH_STATUS = 86;
  // A pause: every platform call counts, as for a crash, and before call
  // n + 1 the process stops itself with SIGSTOP, threads and all; sent
  // SIGCONT, it goes on as if nothing had happened. A test holds a run at
  // a moment of its choice so, and acts on the store meanwhile.
  void stopAfter(uint64_t n) {
    stopPlanned_ = true;
    stopAfter_ = n;
  }
  // Counts and fails only operations on paths containing `substring`
  // (handles are matched by the path they were opened with).
  void onlyPaths(const std::string& substring) { filter_ = substring; }

  uint64_t writes() const { return writes_; }
  uint64_t reads() const { return reads_; }
  uint64_t opens() const { return opens_; }
  uint64_t closes() const { return closes_; }
  uint64_t syncs() const { return syncs_; }
  uint64_t renames() const { return renames_; }
  uint64_t bytesWritten() const { return bytesWritten_; }
  uint64_t faultsFired() const { return faultsFired_; }
  // Every platform call so far.
  uint64_t operations() const { return operations_; }

  Handle open(const char* path, int access, int share, int flags) override;
  long read(Handle h, void* buf, size_t n) override;
  long write(Handle h, const void* buf, size_t n) override;
  long readAt(Handle h, void* buf, size_t n, int64_t offset) override;
  long writeAt(Handle h, const void* buf, size_t n, int64_t offset) override;
  int sync(Handle h) override;
  void syncAhead(Handle h) override;
  int close(Handle h) override;
  int setSharing(Handle h, int access, int share) override;
  bool isTerminal(Handle h) override;
  // Operations, not closes or opens: nothing of theirs can fail or be told.
  void closeAhead(Handle h) override;
  void readAhead(const char* path) override;
  int renameNoReplace(const char* from, const char* to) override;
  int renameReplace(const char* from, const char* to) override;
  uint32_t freeSpace(const char* path) override;
  int64_t seek(Handle h, int64_t offset, int whence) override;
  int64_t fileSize(Handle h) override;
  bool exists(const char* path) override;
  bool isDirectory(const char* path) override;
  int makeDir(const char* path) override;
  int remove(const char* path) override;
  int resize(Handle h, int64_t size) override;
  int syncDirectory(const char* path) override;
  void syncDirectoryAhead(const char* path) override;
  int finishDirectorySync(const char* path) override;
  bool isLink(const char* path) override;
  int stamp(const char* path, FileStamp& out) override;
  int listDir(const char* path, std::vector<std::string>& names) override;
  const char* getEnv(const char* name) override;

 private:
  struct Fault {
    uint64_t n;
    int err;
  };

  // Counts one platform call; ends the process when the crash is due.
  void step();
  bool watched(const char* path) const;
  bool watched(Handle h) const;
  // Counts the call and returns the planned errno for it, or 0.
  int planned(std::vector<Fault>& faults, uint64_t& counter);
  // How many of n bytes the disk budget lets through (counted as written).
  size_t allowance(size_t n);
  void account(long written);

  std::vector<Fault> writeFaults_, readFaults_, openFaults_, closeFaults_, syncFaults_, renameFaults_;
  bool diskFull_ = false;
  uint64_t budget_ = 0;
  bool fixedFreeSpace_ = false;
  uint32_t freeSpace_ = 0;
  std::string filter_;
  std::map<Handle, std::string> paths_;

  uint64_t writes_ = 0, reads_ = 0, opens_ = 0, closes_ = 0, syncs_ = 0, renames_ = 0;
  uint64_t bytesWritten_ = 0;
  uint64_t faultsFired_ = 0;
  bool crashPlanned_ = false;
  uint64_t crashAfter_ = 0;
  bool stopPlanned_ = false;
  uint64_t stopAfter_ = 0;
  uint64_t operations_ = 0;
};

// Plans faults from a short text, for programs run as child processes under
// test: comma-separated items
//   write:N[:ERR]  read:N[:ERR]  open:N[:ERR]  close:N[:ERR]  sync:N[:ERR]
//   rename:N[:ERR]
//   full:BYTES     free:BYTES    path:SUBSTRING
//   crash:N        (N calls done, the process ends on the next; N may be 0)
//   stop:N         (N calls done, the process stops itself before the next)
// where ERR is a name such as ENOSPC or EIO, or a number. False (with a
// reason in *error when given) on a malformed plan; the platform may then be
// partly configured.
bool configureFromPlan(FaultPlatform& faults, const char* plan, std::string* error = nullptr);

// The same, with the plan read from an environment variable; true and no
// change when it is unset.
bool configureFromEnvironment(FaultPlatform& faults, const char* variable = "TAVO_FAULTS",
                              std::string* error = nullptr);

}  // namespace platform
