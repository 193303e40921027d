// The DOS services the store leans on, provided over POSIX.
//
// This is the only interface above which no code calls the operating system.
// Everything speaks in the DOS run time's terms: access modes, sharing modes,
// handles and errno. Failures return -1 (or false) and leave the reason in
// errno, as the DOS run time did.
//
// Tests replace the platform in use with a ScopedPlatform; a fake derives from
// PlatformWrapper and overrides only what it needs (see platform/fault_platform.h).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Access modes of the DOS open call.
constexpr int ACCESS_READ = 0;
constexpr int ACCESS_WRITE = 1;
constexpr int ACCESS_READWRITE = 2;

// DOS sharing modes.
constexpr int SHARE_COMPAT = 0;
constexpr int SHARE_DENY_ALL = 0x10;    // deny read and write
constexpr int SHARE_DENY_WRITE = 0x20;  // deny write

// Extra open flags.
constexpr int OPEN_CREATE = 1;    // create when missing
constexpr int OPEN_TRUNCATE = 2;  // truncate to zero length (after the lock is held)
// A hint: readAt and writeAt on this handle may be served from a shared
// mapping of the file instead of a system call each. Bytes, errors and what
// other openers see are as without it.
constexpr int OPEN_MAPPED = 4;
// A file of the caller's own temporary: a regular file left under the name
// is removed, a link or anything else there is refused, and the file is
// created anew (exclusively). Implies OPEN_CREATE.
constexpr int OPEN_TEMPORARY = 8;
// With OPEN_CREATE or OPEN_TEMPORARY: a missing name is created as spelled
// without looking for a case variant, for a name whose every variant the
// caller has seen go. Through a directory that itself needs resolving, an
// ordinary create.
constexpr int OPEN_EXACT = 16;
// With OPEN_MAPPED: only a few places of the file will be read, so its
// pages are not brought into memory ahead of the reads, as they are for a
// file read all over.
constexpr int OPEN_SPARSE = 32;

using Handle = int;
constexpr Handle BAD_HANDLE = -1;
// DOS's standard handles, open when the program starts.
constexpr Handle STANDARD_OUTPUT = 1;
constexpr Handle STANDARD_ERROR = 2;

// What tells one state of a file from another: the file a name leads to,
// its length and the times of its last changes (nanoseconds since 1970).
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified = 0;
  int64_t changed = 0;
  bool operator==(const FileStamp&) const = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Low-level files. open returns a handle or BAD_HANDLE with errno set:
  // ERR_LOCKED for a sharing conflict, EISDIR for a directory,
  // ERR_NOT_REGULAR for anything else that is not a regular file (a FIFO
  // does not block the open), ERR_SYMLINK for a link in the last component
  // of an open that can write or create (see platform/error_text.h). Reads
  // follow links.
  virtual Handle open(const char* path, int access, int share, int flags) = 0;
  // Whole-count semantics are the caller's: these return what the OS did
  // (bytes moved, 0 at end of file, -1 with errno).
  virtual long read(Handle h, void* buf, size_t n) = 0;
  virtual long write(Handle h, const void* buf, size_t n) = 0;
  virtual long readAt(Handle h, void* buf, size_t n, int64_t offset) = 0;
  virtual long writeAt(Handle h, const void* buf, size_t n, int64_t offset) = 0;
  // whence as in lseek (SEEK_SET, SEEK_CUR, SEEK_END); returns the new offset or -1.
  virtual int64_t seek(Handle h, int64_t offset, int whence) = 0;
  // The n bytes at offset of a mapped handle, to read in place until the
  // handle is closed; null when they are not mapped (readAt then tells
  // why). Wrappers answer null, so every read they watch is a call.
  virtual const uint8_t* mappedAt(Handle, size_t, int64_t) { return nullptr; }
  // 0 while every byte of the handle's mapping is the file's. Another
  // program may cut a mapped file short; touching the lost pages then reads
  // zeros instead of ending the process, and this answers the error
  // (ERR_SHRUNK, or EIO for a page the disk could not give) that makes
  // them garbage. From then on every read and write on the handle fails
  // with it. Who reads through mappedAt asks this at the end of each piece
  // of work that used those bytes.
  // Costs a call: where anyMappingLost() is false, no mapping lost a byte.
  virtual int mappingFailure(Handle) { return 0; }
  virtual int64_t fileSize(Handle h) = 0;
  // The number of names (hard links) of the open file; -1 on failure.
  virtual int64_t linkCount(Handle h) = 0;
  virtual int sync(Handle h) = 0;
  // A hint that sync(h) follows and that nothing more is written to the file
  // before it: the platform may start making the data durable now, while the
  // caller goes on. sync(h) waits for that and reports as without the hint;
  // close(h) waits for it too.
  virtual void syncAhead(Handle) {}
  // Sets the file's length. Added bytes are zeros written out, so that writes
  // below the new length need no new space; when that fails (a full disk)
  // the length stays as it was. 0, or -1 with errno; -1 where not offered.
  virtual int resize(Handle, int64_t) { return -1; }
  virtual int close(Handle h) = 0;
  // Takes, in place of the handle's sharing lock, the one an open with this
  // access and sharing mode takes (none for SHARE_COMPAT), without waiting:
  // ERR_LOCKED when another opener's mode excludes it, and the handle then
  // holds none. A mapping of the handle serves reads only while the handle
  // holds a lock, since without one the file may shrink under it. 0, or -1
  // with errno.
  virtual int setSharing(Handle, int, int) {
    errno = ENOSYS;
    return -1;
  }
  // True when the handle is a terminal.
  virtual bool isTerminal(Handle) { return false; }
  // True when other threads may read files through handles of their own,
  // and create temporaries of their own (OPEN_TEMPORARY), while the first
  // goes on with the rest, nothing being mapped meanwhile. A
  // platform that numbers or records calls in one order says no, and is
  // then called from one thread; a wrapper says no unless it says
  // otherwise.
  virtual bool concurrentReads() { return false; }
  // Closes the handle without waiting for what closing it costs (a file
  // whose name is gone is released then): the platform may close it on a
  // thread of its own. The handle is the platform's from here on; nothing is
  // reported.
  virtual void closeAhead(Handle h) { close(h); }
  // A hint: the file at path is read soon, all of it. The platform may start
  // bringing it into memory on a thread of its own while the caller goes on.
  // Nothing is reported; what cannot be read is not read ahead.
  virtual void readAhead(const char*) {}
  // The file just created at h is to replace the one at `original`: it
  // takes that file's permission bits and, as far as this process may set
  // them, its owner and group, so that whoever ran the tool, the store's
  // user reads and writes it as before. Nothing when original is missing or
  // not a regular file. 0, or -1 with errno.
  virtual int copyOwnership(Handle, const char*) { return 0; }

  // Names. Every path is resolved case-insensitively component by component
  // when the exact name does not exist; '\' counts as a separator.
  virtual bool exists(const char* path) = 0;
  virtual bool isDirectory(const char* path) = 0;
  virtual int makeDir(const char* path) = 0;
  // Never replaces: fails with EEXIST when the target exists in any case
  // (ERR_SYMLINK when it is a link).
  virtual int renameNoReplace(const char* from, const char* to) = 0;
  // Atomically replaces the target; used where the system replaces a file it
  // has just written in full. A link at the target is itself replaced.
  virtual int renameReplace(const char* from, const char* to) = 0;
  virtual int remove(const char* path) = 0;
  // Makes the names in a directory durable (a rename into it survives a
  // power loss once this returns 0).
  virtual int syncDirectory(const char* path) = 0;
  // Starts making the directory's names durable as they are now, while the
  // caller goes on; finishDirectorySync(path) waits for that. Changes made in
  // between need a sync of their own.
  virtual void syncDirectoryAhead(const char*) {}
  // 0 once the names as they were at syncDirectoryAhead(path) are durable
  // (synced now when none was started), or -1 with errno.
  virtual int finishDirectorySync(const char* path) { return syncDirectory(path); }
  // True when the last component of path is a symbolic link.
  virtual bool isLink(const char* path) = 0;
  // The stamp of the file the path leads to, links followed. 0, or -1 with
  // errno.
  virtual int stamp(const char*, FileStamp&) {
    errno = ENOSYS;
    return -1;
  }
  // The stamp of the file open at h. 0, or -1 with errno.
  virtual int stampOf(Handle, FileStamp&) {
    errno = ENOSYS;
    return -1;
  }
  // Every entry, "." and ".." included, in the order the OS lists them.
  virtual int listDir(const char* path, std::vector<std::string>& names) = 0;
  // Free bytes of the file system holding path, 64-bit, capped at 0xFFFFFFFF.
  // Returns 0 when the query fails.
  virtual uint32_t freeSpace(const char* path) = 0;

  // Environment; null when unset.
  virtual const char* getEnv(const char* name) = 0;
};

// How many mappings have lost bytes in this process (see
// Platform::mappingFailure): the check of every reader in place, a load
// while it is 0.
extern std::atomic<int> lostMappings;
inline bool anyMappingLost() { return lostMappings.load(std::memory_order_relaxed) != 0; }

// The platform in use: the POSIX one unless a test installed another.
Platform& current();
// The operating system's number for this process, unique among those
// running: what keeps two runs' names of their own apart.
long processId();
// The POSIX platform itself.
Platform& posix();

// Installs a platform for the lifetime of this object; restores the previous
// one afterwards. For tests.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform& p);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform* previous_;
};

// Forwards every call to another platform, so a fake overrides only what it
// needs.
class PlatformWrapper : public Platform {
 public:
  explicit PlatformWrapper(Platform& target) : target_(target) {}
  Platform& target() { return target_; }

  Handle open(const char* path, int access, int share, int flags) override {
    return target_.open(path, access, share, flags);
  }
  long read(Handle h, void* buf, size_t n) override { return target_.read(h, buf, n); }
  long write(Handle h, const void* buf, size_t n) override { return target_.write(h, buf, n); }
  long readAt(Handle h, void* buf, size_t n, int64_t offset) override {
    return target_.readAt(h, buf, n, offset);
  }
  long writeAt(Handle h, const void* buf, size_t n, int64_t offset) override {
    return target_.writeAt(h, buf, n, offset);
  }
  int64_t seek(Handle h, int64_t offset, int whence) override { return target_.seek(h, offset, whence); }
  int mappingFailure(Handle h) override { return target_.mappingFailure(h); }
  int64_t fileSize(Handle h) override { return target_.fileSize(h); }
  int64_t linkCount(Handle h) override { return target_.linkCount(h); }
  int sync(Handle h) override { return target_.sync(h); }
  void syncAhead(Handle h) override { target_.syncAhead(h); }
  int resize(Handle h, int64_t size) override { return target_.resize(h, size); }
  int close(Handle h) override { return target_.close(h); }
  int setSharing(Handle h, int access, int share) override { return target_.setSharing(h, access, share); }
  bool isTerminal(Handle h) override { return target_.isTerminal(h); }
  void closeAhead(Handle h) override { target_.closeAhead(h); }
  void readAhead(const char* path) override { target_.readAhead(path); }
  bool exists(const char* path) override { return target_.exists(path); }
  bool isDirectory(const char* path) override { return target_.isDirectory(path); }
  int makeDir(const char* path) override { return target_.makeDir(path); }
  int renameNoReplace(const char* from, const char* to) override { return target_.renameNoReplace(from, to); }
  int renameReplace(const char* from, const char* to) override { return target_.renameReplace(from, to); }
  int remove(const char* path) override { return target_.remove(path); }
  int syncDirectory(const char* path) override { return target_.syncDirectory(path); }
  void syncDirectoryAhead(const char* path) override { target_.syncDirectoryAhead(path); }
  int finishDirectorySync(const char* path) override { return target_.finishDirectorySync(path); }
  bool isLink(const char* path) override { return target_.isLink(path); }
  int copyOwnership(Handle h, const char* original) override { return target_.copyOwnership(h, original); }
  int stamp(const char* path, FileStamp& out) override { return target_.stamp(path, out); }
  int stampOf(Handle h, FileStamp& out) override { return target_.stampOf(h, out); }
  int listDir(const char* path, std::vector<std::string>& names) override { return target_.listDir(path, names); }
  uint32_t freeSpace(const char* path) override { return target_.freeSpace(path); }
  const char* getEnv(const char* name) override { return target_.getEnv(name); }

 private:
  Platform& target_;
};

// Owns a handle and closes it.
class File {
 public:
  File() = default;
  explicit File(Handle h) : h_(h) {}
  ~File() { reset(); }
  File(File&& o) noexcept : h_(o.release()) {}
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Handle get() const { return h_; }
  bool isOpen() const { return h_ != BAD_HANDLE; }
  Handle release() {
    Handle h = h_;
    h_ = BAD_HANDLE;
    return h;
  }
  // Closes now and reports the result (0 or -1 with errno).
  int close() {
    if (h_ == BAD_HANDLE) return 0;
    return current().close(release());
  }
  void reset() {
    if (h_ != BAD_HANDLE) current().close(release());
  }

 private:
  Handle h_ = BAD_HANDLE;
};

}  // namespace platform
