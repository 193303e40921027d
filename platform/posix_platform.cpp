// The POSIX platform: DOS file semantics (case-insensitive names, sharing
// modes, non-replacing rename) over open, flock, rename and friends. Names
// are resolved in name_resolution.h, syncs started ahead run in
// sync_ahead.h; this is the class that puts them together, and the
// mappings it serves reads and writes from.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_text.h"
#include "platform/name_resolution.h"
#include "platform/platform.h"
#include "platform/sync_ahead.h"

namespace platform {

namespace {

// ---- sharing -------------------------------------------------------------

int lockFor(int access, int share) {
  if (share == SHARE_DENY_ALL) return LOCK_EX;
  if (share == SHARE_DENY_WRITE) return access == ACCESS_READ ? LOCK_SH : LOCK_EX;
  return 0;
}

// ---- mapped handles --------------------------------------------------------

// Address space reserved per mapped handle. A full page file (32768 pages of
// 2 KiB) needs 64 MiB; the rest leaves room for larger pages.
constexpr size_t MAPPED_RESERVE = size_t{256} << 20;

struct Mapping {
  uint8_t* base = nullptr;
  size_t length = 0;
  // Nothing at or past `size` is touched through the mapping: that would be
  // SIGBUS, where a read or write call returns short or grows the file.
  uint64_t size = 0;
  // No hole below `dense`. Writes stay below it, so a store through the
  // mapping never has to allocate a block: a full disk must show as ENOSPC
  // from a write call, not as SIGBUS.
  uint64_t dense = 0;
  bool writable = false;
  // The handle holds its sharing lock. Without it the mapping is not
  // touched: another program may shrink the file meanwhile.
  bool held = true;
  // Set by the SIGBUS handler: a page from `lostAt` on was gone, and zero
  // pages lie over the rest of the mapping.
  volatile sig_atomic_t lost = 0;
  uint64_t lostAt = 0;
  int lostError = 0;  // what lost tells callers, once asked
};

// ---- a mapped file cut short ------------------------------------------------
//
// Our lock keeps our own openers from shrinking a mapped file, but a program
// that ignores flock can, and a touch of a page past the new end raises
// SIGBUS, as does a page the disk cannot read. The handler puts zero pages
// over the rest of the mapping, so the access that faulted completes, and
// marks the mapping lost; the calls on its handle then fail, and readers of
// mapped bytes learn it from mappingFailure. A SIGBUS elsewhere goes to
// what handled it before.

// The mappings by descriptor, as the handler sees them. Changed only where
// no mapped byte is being touched, on the one thread that touches them.
std::atomic<Mapping*> busTable{nullptr};
std::atomic<size_t> busTableSize{0};
struct sigaction previousBus;
size_t systemPage = 4096;

void passOnBus(int sig, siginfo_t* info, void* context) {
  if ((previousBus.sa_flags & SA_SIGINFO) && previousBus.sa_sigaction != nullptr) {
    previousBus.sa_sigaction(sig, info, context);
    return;
  }
  if (previousBus.sa_handler == SIG_IGN) return;
  if (previousBus.sa_handler != SIG_DFL) {
    previousBus.sa_handler(sig);
    return;
  }
  // Delivered as the handler returns, before the faulting access runs again.
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

void onBus(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  // Only a fault the kernel reports, not a signal some process sent.
  if (info != nullptr && info->si_code > 0) {
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    Mapping* table = busTable.load(std::memory_order_relaxed);
    const size_t n = busTableSize.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
      Mapping& m = table[i];
      const auto base = reinterpret_cast<uintptr_t>(m.base);
      if (m.base == nullptr || at < base || at >= base + m.length) continue;
      // Up to the end of what may be touched: nothing past the length the
      // mapping knows is, so the zero pages cost no more than the file did.
      const uintptr_t page = at & ~(systemPage - 1);
      const uint64_t known = std::min<uint64_t>(m.size, m.length);
      const uintptr_t end = std::min<uintptr_t>(
          base + m.length, std::max<uintptr_t>(page + systemPage, base + ((known + systemPage - 1) & ~(systemPage - 1))));
      const int prot = m.writable ? PROT_READ | PROT_WRITE : PROT_READ;
      if (::mmap(reinterpret_cast<void*>(page), end - page, prot,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED)
        break;
      if (!m.lost) {
        m.lostAt = page - base;
        lostMappings.fetch_add(1, std::memory_order_relaxed);
      }
      m.lost = 1;
      errno = saved;
      return;
    }
  }
  errno = saved;
  passOnBus(sig, info, context);
}

void catchBusOnce() {
  static const bool installed = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) systemPage = static_cast<size_t>(page);
    struct sigaction action {};
    action.sa_sigaction = onBus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &previousBus) == 0;
  }();
  (void)installed;
}

bool fits(uint64_t limit, size_t n, int64_t offset) {
  return offset >= 0 && n <= limit && static_cast<uint64_t>(offset) <= limit - n;
}

// Where the first hole at or after `from` starts, capped at `size`; `from`
// when unknown. Keeps the file offset, which sequential calls rely on.
uint64_t firstHole(int fd, uint64_t from, uint64_t size) {
  if (from >= size) return size;
  const int saved = errno;
  uint64_t hole = from;
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position >= 0) {
    const off_t r = ::lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
    if (r >= 0) hole = std::min<uint64_t>(static_cast<uint64_t>(r), size);
    ::lseek(fd, position, SEEK_SET);
  }
  errno = saved;
  return hole;
}

// ---- the platform ----------------------------------------------------------

class PosixPlatform final : public Platform {
 public:
  Handle open(const char* path, int access, int share, int flags) override {
    // Non-blocking, so that a FIFO cannot hold up the open itself; it is
    // refused right after.
    int oflags = O_CLOEXEC | O_NONBLOCK;
    switch (access) {
      case ACCESS_READ: oflags |= O_RDONLY; break;
      case ACCESS_WRITE: oflags |= O_WRONLY; break;
      case ACCESS_READWRITE: oflags |= O_RDWR; break;
      default: errno = EINVAL; return BAD_HANDLE;
    }
    // Nothing is written through a link: it could point anywhere.
    if (access != ACCESS_READ || (flags & (OPEN_CREATE | OPEN_TEMPORARY))) oflags |= O_NOFOLLOW;
    const std::string name = normalise(path);
    std::string tried = name;
    int fd = -1;
    // Only a create of our own: O_EXCL, or a name found missing.
    bool created = false;
    if (flags & OPEN_TEMPORARY) {
      created = true;
      // Once the caller has seen every variant of the name go, the exact name
      // is the only one to try; anything in the way takes the careful path.
      if (flags & OPEN_EXACT) fd = openRetrying(name.c_str(), oflags | O_CREAT | O_EXCL);
      if (fd < 0) fd = openTemporary(name, oflags, tried);
    } else {
      const bool exact = (flags & OPEN_EXACT) && (flags & OPEN_CREATE);
      fd = openRetrying(name.c_str(), exact ? oflags | O_CREAT : oflags);
    }
    // With O_CREAT, ENOENT means a directory on the way needs resolving.
    if (fd < 0 && errno == ENOENT && !(flags & OPEN_TEMPORARY)) {
      std::string resolved;
      switch (resolve(name, resolved)) {
        case Resolution::FOUND:
          tried = resolved;
          fd = openRetrying(resolved.c_str(), oflags);
          break;
        case Resolution::LAST_MISSING:
          // New names are created as the program spells them.
          if (flags & OPEN_CREATE) {
            tried = resolved;
            created = true;
            fd = openRetrying(resolved.c_str(), oflags | O_CREAT);
          } else {
            errno = ENOENT;
          }
          break;
        case Resolution::LAST_AMBIGUOUS:
          // Several case variants and none is the one: creating yet another
          // would hide them all.
          errno = (flags & OPEN_CREATE) ? EEXIST : ENOENT;
          break;
        case Resolution::MISSING:
          break;
      }
    }
    if (fd < 0) {
      errno = openFailure(tried, errno, (oflags & O_NOFOLLOW) != 0);
      return BAD_HANDLE;
    }
    if (created) giveToDirectoryOwner(fd, tried);
    const Handle h = finishOpen(fd, access, share, flags);
    if (h != BAD_HANDLE && (flags & OPEN_MAPPED)) mapHandle(h, access, share, (flags & OPEN_SPARSE) == 0);
    return h;
  }

  bool concurrentReads() override { return true; }

  long read(Handle h, void* buf, size_t n) override {
    ssize_t r;
    do r = ::read(h, buf, n);
    while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
  }

  long write(Handle h, const void* buf, size_t n) override { return writeAll(h, buf, n, std::nullopt); }

  long readAt(Handle h, void* buf, size_t n, int64_t offset) override {
    if (Mapping* m = heldMapping(h)) {
      if (anyMappingLost() && m->lost) return failLost(h, *m);
      if (fits(std::min<uint64_t>(m->size, m->length), n, offset)) {
        std::memcpy(buf, m->base + offset, n);
        // Asked only after the copy: the handler may have run during it.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (anyMappingLost() && m->lost) return failLost(h, *m);
        return static_cast<long>(n);
      }
    }
    ssize_t r;
    do r = ::pread(h, buf, n, static_cast<off_t>(offset));
    while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
  }

  const uint8_t* mappedAt(Handle h, size_t n, int64_t offset) override {
    const Mapping* m = heldMapping(h);
    if (m == nullptr || (anyMappingLost() && m->lost)) return nullptr;
    return fits(std::min<uint64_t>(m->size, m->length), n, offset) ? m->base + offset : nullptr;
  }

  int mappingFailure(Handle h) override {
    if (!anyMappingLost()) return 0;
    Mapping* m = mappingOf(h);
    return m != nullptr && m->lost ? lostError(h, *m) : 0;
  }

  long writeAt(Handle h, const void* buf, size_t n, int64_t offset) override {
    Mapping* m = mappingOf(h);
    if (m != nullptr && anyMappingLost() && m->lost) return failLost(h, *m);
    if (m != nullptr && m->held && m->writable && fits(std::min<uint64_t>(m->dense, m->length), n, offset)) {
      std::memcpy(m->base + offset, buf, n);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      // Zero pages took the bytes: they never reach the file.
      if (anyMappingLost() && m->lost) return failLost(h, *m);
      return static_cast<long>(n);
    }
    const long done = writeAll(h, buf, n, offset);
    if (m != nullptr && done > 0) noteWritten(h, *m, static_cast<uint64_t>(offset), static_cast<uint64_t>(done));
    return done;
  }

  int64_t seek(Handle h, int64_t offset, int whence) override {
    return static_cast<int64_t>(::lseek(h, static_cast<off_t>(offset), whence));
  }

  int64_t fileSize(Handle h) override {
    struct stat st;
    if (::fstat(h, &st) != 0) return -1;
    if (Mapping* m = mappingOf(h)) {
      // Another opener may have changed the length; trust the newer figure.
      m->size = static_cast<uint64_t>(st.st_size);
      m->dense = std::min(m->dense, m->size);
    }
    return static_cast<int64_t>(st.st_size);
  }

  int64_t linkCount(Handle h) override {
    struct stat st;
    if (::fstat(h, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_nlink);
  }

  int sync(Handle h) override {
    if (Mapping* m = mappingOf(h); m != nullptr && m->writable) {
      if (anyMappingLost() && m->lost) return failLost(h, *m);
      // Cut short without a touch of the lost pages: what was written
      // there is gone all the same.
      struct stat st;
      if (::fstat(h, &st) == 0 && static_cast<uint64_t>(st.st_size) < m->size) {
        m->lostAt = static_cast<uint64_t>(st.st_size);
        m->lost = 1;
        lostMappings.fetch_add(1, std::memory_order_relaxed);
        return failLost(h, *m);
      }
      const size_t span = static_cast<size_t>(std::min<uint64_t>(m->size, m->length));
      if (span > 0 && ::msync(m->base, span, MS_SYNC) != 0) return -1;
    }
    int err = 0;
    if (!syncAhead_.finish(h, err)) err = fsyncRetrying(h);
    if (err != 0) {
      errno = err;
      return -1;
    }
    return 0;
  }

  void closeAhead(Handle h) override {
    if (h < 0) return;
    int ignored;
    (void)syncAhead_.finish(h, ignored);
    unmap(h);
    syncAhead_.closeLater(h);
  }

  void readAhead(const char* path) override { syncAhead_.readLater(normalise(path)); }

  void syncAhead(Handle h) override {
    // A written mapping is synced through the mapping first.
    if (const Mapping* m = mappingOf(h); m != nullptr && m->writable) return;
    if (h >= 0) syncAhead_.start(h);
  }

  int resize(Handle h, int64_t size) override {
    if (Mapping* m = mappingOf(h); m != nullptr && anyMappingLost() && m->lost) return static_cast<int>(failLost(h, *m));
    const int64_t old = fileSize(h);
    if (old < 0 || size < 0) return old < 0 ? -1 : (errno = EINVAL, -1);
    static const char zeros[64 * 1024] = {};
    for (int64_t at = old; at < size;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(size - at, sizeof zeros));
      const long done = writeAll(h, zeros, n, at);
      if (done != static_cast<long>(n)) {
        const int err = done < 0 ? errno : ENOSPC;
        resize(h, old);
        errno = err;
        return -1;
      }
      at += static_cast<int64_t>(n);
    }
    if (size < old && ::ftruncate(h, static_cast<off_t>(size)) != 0) return -1;
    if (Mapping* m = mappingOf(h)) {
      m->size = static_cast<uint64_t>(size);
      m->dense = std::min(m->dense, m->size);
      if (size > old) noteWritten(h, *m, static_cast<uint64_t>(old), static_cast<uint64_t>(size - old));
    }
    return 0;
  }

  // Not retried on EINTR: Linux has released the descriptor either way.
  int close(Handle h) override {
    // The descriptor's number must not be reused under a sync still running.
    int ignored;
    (void)syncAhead_.finish(h, ignored);
    unmap(h);
    return ::close(h);
  }

  int setSharing(Handle h, int access, int share) override {
    const int op = lockFor(access, share);
    Mapping* m = mappingOf(h);
    // Let go of before the lock is.
    if (m != nullptr) m->held = false;
    int r;
    do r = ::flock(h, op != 0 ? op | LOCK_NB : LOCK_UN);
    while (r < 0 && errno == EINTR);
    if (r != 0) {
      const int err = errno == EWOULDBLOCK ? ERR_LOCKED : errno;
      // A refused conversion may have dropped the lock held before.
      ::flock(h, LOCK_UN);
      errno = err;
      return -1;
    }
    if (m != nullptr && op != 0) {
      // The length may have changed while no lock kept other openers out.
      struct stat st;
      if (::fstat(h, &st) != 0) return -1;
      m->size = static_cast<uint64_t>(st.st_size);
      if (m->writable) m->dense = firstHole(h, 0, m->size);
      m->held = true;
    }
    return 0;
  }

  bool isTerminal(Handle h) override { return ::isatty(h) == 1; }

  bool exists(const char* path) override {
    const std::string name = normalise(path);
    if (nameExists(name)) return true;
    std::string resolved;
    return resolve(name, resolved) == Resolution::FOUND;
  }

  bool isDirectory(const char* path) override {
    const std::string name = normalise(path);
    struct stat st;
    if (::stat(name.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    std::string resolved;
    if (!resolveExisting(name, resolved)) return false;
    return ::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  int makeDir(const char* path) override {
    // No exact-name fast path: mkdir would happily make a lowercase twin
    // beside an existing capitalised directory.
    const std::string name = normalise(path);
    std::string resolved;
    switch (resolve(name, resolved)) {
      case Resolution::FOUND:
      case Resolution::LAST_AMBIGUOUS:
        errno = EEXIST;
        return -1;
      case Resolution::LAST_MISSING: {
        if (::mkdir(resolved.c_str(), 0777) != 0) return -1;
        if (::geteuid() == 0) {
          const int fd = ::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (fd >= 0) {
            giveToDirectoryOwner(fd, resolved);
            ::close(fd);
          }
        }
        return 0;
      }
      case Resolution::MISSING:
        break;
    }
    return -1;
  }

  int renameNoReplace(const char* from, const char* to) override {
    std::string source;
    if (!resolveExisting(normalise(from), source)) return -1;
    std::string target;
    switch (resolve(normalise(to), target)) {
      case Resolution::FOUND:
        errno = isLinkNamed(target) ? ERR_SYMLINK : EEXIST;
        return -1;
      case Resolution::LAST_AMBIGUOUS:
        errno = EEXIST;
        return -1;
      case Resolution::LAST_MISSING:
        break;
      case Resolution::MISSING:
        return -1;
    }
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return 0;
    }
    if (errno != ENOSYS && errno != EINVAL) return -1;
#endif
    // A file system without RENAME_NOREPLACE: link refuses an existing target.
    if (::link(source.c_str(), target.c_str()) != 0) return -1;
    if (::unlink(source.c_str()) != 0) {
      int saved = errno;
      ::unlink(target.c_str());
      errno = saved;
      return -1;
    }
    return 0;
  }

  int renameReplace(const char* from, const char* to) override {
    std::string source;
    if (!resolveExisting(normalise(from), source)) return -1;
    std::string target;
    Resolution r = resolve(normalise(to), target);
    if (r == Resolution::MISSING) return -1;
    return ::rename(source.c_str(), target.c_str());
  }

  int remove(const char* path) override {
    const std::string name = normalise(path);
    if (::unlink(name.c_str()) == 0) return 0;
    if (errno != ENOENT) return -1;
    std::string resolved;
    if (!resolveExisting(name, resolved)) return -1;
    return ::unlink(resolved.c_str());
  }

  int syncDirectory(const char* path) override {
    const int fd = openDirectory(normalise(path));
    if (fd < 0) return -1;
    return finishDirectory(fd, fsyncRetrying(fd));
  }

  void syncDirectoryAhead(const char* path) override {
    std::string name = normalise(path);
    for (const AheadDirectory& d : aheadDirectories_)
      if (d.name == name) return;
    // One that cannot be opened now is reported by the finish.
    const int fd = openDirectory(name);
    if (fd < 0) return;
    aheadDirectories_.push_back({std::move(name), fd});
    syncAhead_.start(fd);
  }

  int finishDirectorySync(const char* path) override {
    const std::string name = normalise(path);
    for (size_t i = 0; i < aheadDirectories_.size(); ++i) {
      if (aheadDirectories_[i].name != name) continue;
      const int fd = aheadDirectories_[i].fd;
      aheadDirectories_.erase(aheadDirectories_.begin() + static_cast<std::ptrdiff_t>(i));
      int err = 0;
      if (!syncAhead_.finish(fd, err)) err = fsyncRetrying(fd);
      return finishDirectory(fd, err);
    }
    return syncDirectory(path);
  }

  int copyOwnership(Handle h, const char* original) override {
    const std::string name = normalise(original);
    struct stat want;
    if (::lstat(name.c_str(), &want) != 0) {
      std::string resolved;
      if (!resolveExisting(name, resolved) || ::lstat(resolved.c_str(), &want) != 0) return 0;
    }
    if (!S_ISREG(want.st_mode)) return 0;
    struct stat have;
    if (::fstat(h, &have) != 0) return -1;
    if (have.st_uid != want.st_uid || have.st_gid != want.st_gid) {
      // Only root gives a file away; anyone may take a group of their own.
      const uid_t uid = ::geteuid() == 0 ? want.st_uid : static_cast<uid_t>(-1);
      if (::fchown(h, uid, want.st_gid) != 0 && errno != EPERM && errno != EINVAL) return -1;
    }
    // The permission bits alone: a set-user-ID bit on a file whose owner
    // could not be given would be root's.
    const mode_t bits = want.st_mode & 0777;
    if ((have.st_mode & 07777) != bits && ::fchmod(h, bits) != 0) return -1;
    return 0;
  }

  bool isLink(const char* path) override {
    const std::string name = normalise(path);
    if (isLinkNamed(name)) return true;
    std::string resolved;
    return !nameExists(name) && resolveExisting(name, resolved) && isLinkNamed(resolved);
  }

  int stamp(const char* path, FileStamp& out) override {
    const std::string name = normalise(path);
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) {
      if (errno != ENOENT) return -1;
      std::string resolved;
      if (!resolveExisting(name, resolved) || ::stat(resolved.c_str(), &st) != 0) return -1;
    }
    out = stampFrom(st);
    return 0;
  }

  int stampOf(Handle h, FileStamp& out) override {
    struct stat st;
    if (::fstat(h, &st) != 0) return -1;
    out = stampFrom(st);
    return 0;
  }

  static FileStamp stampFrom(const struct stat& st) {
    FileStamp out;
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    out.size = static_cast<int64_t>(st.st_size);
    out.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return out;
  }

  int listDir(const char* path, std::vector<std::string>& names) override {
    names.clear();
    const std::string name = normalise(path);
    DIR* dir = ::opendir(name.empty() ? "." : name.c_str());
    if (dir == nullptr && errno == ENOENT) {
      std::string resolved;
      if (!resolveExisting(name, resolved)) return -1;
      dir = ::opendir(resolved.c_str());
    }
    if (dir == nullptr) return -1;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(dir);
      if (e == nullptr) break;
      names.emplace_back(e->d_name);
    }
    int saved = errno;
    ::closedir(dir);
    if (saved != 0) {
      errno = saved;
      return -1;
    }
    return 0;
  }

  uint32_t freeSpace(const char* path) override {
    const std::string name = normalise(path);
    struct statvfs vfs;
    if (::statvfs(name.empty() ? "." : name.c_str(), &vfs) != 0) {
      if (errno != ENOENT) return 0;
      std::string resolved;
      if (!resolveExisting(name, resolved) || ::statvfs(resolved.c_str(), &vfs) != 0) return 0;
    }
    const uint64_t blocks = static_cast<uint64_t>(vfs.f_bavail);
    const uint64_t size = static_cast<uint64_t>(vfs.f_frsize);
    if (size != 0 && blocks > UINT64_C(0xFFFFFFFF) / size) return 0xFFFFFFFFu;
    const uint64_t bytes = blocks * size;
    return bytes > UINT64_C(0xFFFFFFFF) ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
  }

  const char* getEnv(const char* name) override { return std::getenv(name); }

 private:
  struct AheadDirectory {
    std::string name;
    int fd;
  };

  int openDirectory(const std::string& name) {
    int fd = openRetrying(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      std::string resolved;
      if (!resolveExisting(name, resolved)) return -1;
      fd = openRetrying(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return fd;
  }

  // Closes a directory synced with outcome err: 0, or -1 with errno err.
  static int finishDirectory(int fd, int err) {
    ::close(fd);
    if (err != 0) {
      errno = err;
      return -1;
    }
    return 0;
  }

  static int openRetrying(const char* path, int oflags) {
    int fd;
    do fd = ::open(path, oflags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
  }

  static bool isLinkNamed(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  // The error an open reports, in the platform's terms.
  static int openFailure(const std::string& tried, int err, bool noFollow) {
    // O_NOFOLLOW met a link in the last component (not one of too many
    // links on the way). An open that follows links meets only a loop.
    if (err == ELOOP && noFollow && isLinkNamed(tried)) return ERR_SYMLINK;
    if (err == EEXIST && isLinkNamed(tried)) return ERR_SYMLINK;
    // Only special files give these: a FIFO without a reader, a socket, a
    // device without its driver.
    if (err == ENXIO || err == ENODEV) return ERR_NOT_REGULAR;
    // A lease held by another program.
    if (err == EWOULDBLOCK) return ERR_LOCKED;
    return err;
  }

  // A file of the caller's own: what is left of an earlier run under the name
  // goes first, unless it is a link or no regular file, which is refused
  // rather than followed or removed. Then the name is created anew.
  // A file or directory that root creates in someone's store is theirs, as
  // the directory it is in: a root-owned history file or overview directory
  // would lock the store's own user out of writing there. Nothing is
  // reported: it is usable either way.
  static void giveToDirectoryOwner(int fd, const std::string& path) {
    if (::geteuid() != 0) return;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat d, f;
    if (::stat(dir.c_str(), &d) != 0 || ::fstat(fd, &f) != 0) return;
    if ((d.st_uid != f.st_uid || d.st_gid != f.st_gid) && ::fchown(fd, d.st_uid, d.st_gid) != 0) return;
  }

  static int openTemporary(const std::string& name, int oflags, std::string& tried) {
    std::string found;
    switch (resolve(name, found)) {
      case Resolution::FOUND: {
        struct stat st;
        if (::lstat(found.c_str(), &st) != 0) return -1;
        tried = found;
        if (S_ISLNK(st.st_mode)) {
          errno = ERR_SYMLINK;
          return -1;
        }
        if (S_ISDIR(st.st_mode)) {
          errno = EISDIR;
          return -1;
        }
        if (!S_ISREG(st.st_mode)) {
          errno = ERR_NOT_REGULAR;
          return -1;
        }
        if (::unlink(found.c_str()) != 0) return -1;
        // The new file takes the name as the program spells it.
        if (resolve(name, found) != Resolution::LAST_MISSING) {
          errno = EEXIST;
          return -1;
        }
        break;
      }
      case Resolution::LAST_MISSING:
        break;
      case Resolution::LAST_AMBIGUOUS:
        errno = EEXIST;
        return -1;
      case Resolution::MISSING:
        return -1;
    }
    tried = found;
    return openRetrying(found.c_str(), oflags | O_CREAT | O_EXCL);
  }

  // Refuses directories and anything else that is not a regular file, takes
  // the sharing lock, and only then truncates, so a refused opener never
  // destroys another program's data.
  static Handle finishOpen(int fd, int access, int share, int flags) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return failClosing(fd, errno);
    if (S_ISDIR(st.st_mode)) return failClosing(fd, EISDIR);
    if (!S_ISREG(st.st_mode)) return failClosing(fd, ERR_NOT_REGULAR);
    // Blocking again, as the DOS run time's handles were.
    if (::fcntl(fd, F_SETFL, 0) != 0) return failClosing(fd, errno);
    if (int op = lockFor(access, share)) {
      int r;
      do r = ::flock(fd, op | LOCK_NB);
      while (r < 0 && errno == EINTR);
      if (r != 0) return failClosing(fd, errno == EWOULDBLOCK ? ERR_LOCKED : errno);
    }
    if ((flags & OPEN_TRUNCATE) && access != ACCESS_READ && ::ftruncate(fd, 0) != 0) {
      return failClosing(fd, errno);
    }
    return fd;
  }

  // The one write loop: a short write is continued and an interrupted one
  // retried, at `offset` when there is one, else at the file offset. The
  // count written, or -1 when nothing was.
  static long writeAll(Handle h, const void* buf, size_t n, std::optional<int64_t> offset) {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
      const ssize_t r =
          offset ? ::pwrite(h, p + done, n - done, static_cast<off_t>(*offset + static_cast<int64_t>(done)))
                 : ::write(h, p + done, n - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return done > 0 ? static_cast<long>(done) : -1;
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return static_cast<long>(done);
  }

  // Indexed by descriptor: looked up on every positional call. The platform
  // is called from one thread, as the DOS run time was, but for reads on a
  // second one (concurrentReads) while nothing is mapped or unmapped; the
  // sync threads never touch a mapping.
  Mapping* mappingOf(Handle h) {
    if (h < 0 || static_cast<size_t>(h) >= mappings_.size()) return nullptr;
    Mapping& m = mappings_[static_cast<size_t>(h)];
    return m.base != nullptr ? &m : nullptr;
  }

  // The mapping, where its handle holds the lock that makes reading it safe.
  Mapping* heldMapping(Handle h) {
    Mapping* m = mappingOf(h);
    return m != nullptr && m->held ? m : nullptr;
  }

  // What a lost mapping tells callers: the file is shorter than the page
  // that faulted, or the disk could not give that page.
  static int lostError(int fd, Mapping& m) {
    if (m.lostError == 0) {
      struct stat st;
      const bool shorter = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) <= m.lostAt;
      m.lostError = shorter ? ERR_SHRUNK : EIO;
    }
    return m.lostError;
  }

  static long failLost(int fd, Mapping& m) {
    errno = lostError(fd, m);
    return -1;
  }

  // The file of `fd` opened afresh, for a mapping to hold instead of the
  // handle's own description, which holds the sharing lock: the system may
  // tear a killed process's mappings down some time after it has gone (it
  // does where a second thread read through one), and the lock is then let
  // go with the descriptors all the same. -1 where it cannot be had, and the
  // handle's description serves.
  static int descriptionToMap(int fd, const struct stat& st, bool writable) {
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    const int own = openRetrying(name, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
    if (own < 0) return -1;
    struct stat same;
    if (::fstat(own, &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino) {
      ::close(own);
      return -1;
    }
    return own;
  }

  // Only a handle holding a sharing lock is mapped: the lock keeps our other
  // openers from shrinking the file under the mapping. A failed mmap leaves
  // the handle working through read and write calls.
  void mapHandle(int fd, int access, int share, bool populate) {
    if (access == ACCESS_WRITE || lockFor(access, share) == 0) return;
    const int saved = errno;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      catchBusOnce();
      if (mappings_.size() <= static_cast<size_t>(fd)) {
        // The handler must never see the table while it moves.
        busTableSize.store(0);
        mappings_.resize(static_cast<size_t>(fd) + 1);
        busTable.store(mappings_.data());
        busTableSize.store(mappings_.size());
      }
      const bool writable = access == ACCESS_READWRITE;
      const int through = descriptionToMap(fd, st, writable);
      void* p = ::mmap(nullptr, MAPPED_RESERVE, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                       through >= 0 ? through : fd, 0);
      if (through >= 0) ::close(through);
      if (p != MAP_FAILED) {
        Mapping& m = mappings_[static_cast<size_t>(fd)];
        m.base = static_cast<uint8_t*>(p);
        m.length = MAPPED_RESERVE;
        m.size = static_cast<uint64_t>(st.st_size);
        m.dense = firstHole(fd, 0, m.size);
        m.writable = writable;
        // A file read at scattered places would take a page fault at each;
        // mapping its pages in one call (reading in those not in memory) is
        // cheaper. Only a hint: without it the faults come as before.
        if (populate && !writable && m.size > 0) ::madvise(p, static_cast<size_t>(std::min<uint64_t>(m.size, m.length)), MADV_POPULATE_READ);
      }
    }
    errno = saved;
  }

  void unmap(Handle h) {
    if (Mapping* m = mappingOf(h)) {
      ::munmap(m->base, m->length);
      *m = Mapping{};
    }
  }

  // A write call grew the file or filled part of it.
  static void noteWritten(int fd, Mapping& m, uint64_t offset, uint64_t done) {
    const uint64_t end = offset + done;
    m.size = std::max(m.size, end);
    if (offset <= m.dense && end > m.dense) m.dense = firstHole(fd, end, m.size);
  }

  static Handle failClosing(int fd, int err) {
    ::close(fd);
    errno = err;
    return BAD_HANDLE;
  }

  std::vector<Mapping> mappings_;
  SyncAhead syncAhead_;
  std::vector<AheadDirectory> aheadDirectories_;
};

// Never destroyed: global destructors that run at exit (a store closing its
// databases) still need a platform.
PosixPlatform& posixInstance() {
  alignas(PosixPlatform) static unsigned char storage[sizeof(PosixPlatform)];
  static PosixPlatform* instance = new (storage) PosixPlatform;
  return *instance;
}

Platform* installed = nullptr;

}  // namespace

std::atomic<int> lostMappings{0};

Platform& posix() { return posixInstance(); }

Platform& current() { return installed != nullptr ? *installed : posixInstance(); }

long processId() { return static_cast<long>(::getpid()); }

ScopedPlatform::ScopedPlatform(Platform& p) : previous_(installed) { installed = &p; }

ScopedPlatform::~ScopedPlatform() { installed = previous_; }

}  // namespace platform
