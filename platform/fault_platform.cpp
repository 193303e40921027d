#include "platform/fault_platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <signal.h>
#include <unistd.h>

namespace platform {

void FaultPlatform::step() {
  if (crashPlanned_ && operations_ >= crashAfter_) ::_exit(CRASH_STATUS);
  if (stopPlanned_ && operations_ == stopAfter_) {
    stopPlanned_ = false;
    ::raise(SIGSTOP);
  }
  ++operations_;
}

bool FaultPlatform::watched(const char* path) const {
  return filter_.empty() || (path != nullptr && std::strstr(path, filter_.c_str()) != nullptr);
}

bool FaultPlatform::watched(Handle h) const {
  if (filter_.empty()) return true;
  auto it = paths_.find(h);
  return it != paths_.end() && it->second.find(filter_) != std::string::npos;
}

int FaultPlatform::planned(std::vector<Fault>& faults, uint64_t& counter) {
  ++counter;
  for (const Fault& f : faults) {
    if (f.n == counter) {
      ++faultsFired_;
      return f.err;
    }
  }
  return 0;
}

size_t FaultPlatform::allowance(size_t n) {
  if (!diskFull_) return n;
  const uint64_t left = bytesWritten_ >= budget_ ? 0 : budget_ - bytesWritten_;
  if (left >= n) return n;
  ++faultsFired_;
  return static_cast<size_t>(left);
}

void FaultPlatform::account(long written) {
  if (written > 0) bytesWritten_ += static_cast<uint64_t>(written);
}

Handle FaultPlatform::open(const char* path, int access, int share, int flags) {
  step();
  if (watched(path)) {
    if (int err = planned(openFaults_, opens_)) {
      errno = err;
      return BAD_HANDLE;
    }
  }
  Handle h = target().open(path, access, share, flags);
  if (h != BAD_HANDLE) paths_[h] = path;
  return h;
}

long FaultPlatform::read(Handle h, void* buf, size_t n) {
  step();
  if (watched(h)) {
    if (int err = planned(readFaults_, reads_)) {
      errno = err;
      return -1;
    }
  }
  return target().read(h, buf, n);
}

long FaultPlatform::readAt(Handle h, void* buf, size_t n, int64_t offset) {
  step();
  if (watched(h)) {
    if (int err = planned(readFaults_, reads_)) {
      errno = err;
      return -1;
    }
  }
  return target().readAt(h, buf, n, offset);
}

long FaultPlatform::write(Handle h, const void* buf, size_t n) {
  step();
  if (!watched(h)) return target().write(h, buf, n);
  if (int err = planned(writeFaults_, writes_)) {
    errno = err;
    return -1;
  }
  const size_t allowed = allowance(n);
  if (allowed == 0 && n != 0) {
    errno = ENOSPC;
    return -1;
  }
  long r = target().write(h, buf, allowed);
  account(r);
  return r;
}

long FaultPlatform::writeAt(Handle h, const void* buf, size_t n, int64_t offset) {
  step();
  if (!watched(h)) return target().writeAt(h, buf, n, offset);
  if (int err = planned(writeFaults_, writes_)) {
    errno = err;
    return -1;
  }
  const size_t allowed = allowance(n);
  if (allowed == 0 && n != 0) {
    errno = ENOSPC;
    return -1;
  }
  long r = target().writeAt(h, buf, allowed, offset);
  account(r);
  return r;
}

int FaultPlatform::sync(Handle h) {
  step();
  if (watched(h)) {
    if (int err = planned(syncFaults_, syncs_)) {
      errno = err;
      return -1;
    }
  }
  return target().sync(h);
}

// Only a hint: nothing to fail. The sync that follows is the call a fault
// is planned on.
void FaultPlatform::syncAhead(Handle h) {
  step();
  target().syncAhead(h);
}

int FaultPlatform::close(Handle h) {
  step();
  const bool isWatched = watched(h);
  paths_.erase(h);
  int err = isWatched ? planned(closeFaults_, closes_) : 0;
  int r = target().close(h);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return r;
}

void FaultPlatform::closeAhead(Handle h) {
  step();
  paths_.erase(h);
  target().closeAhead(h);
}

void FaultPlatform::readAhead(const char* path) {
  step();
  target().readAhead(path);
}

int FaultPlatform::renameNoReplace(const char* from, const char* to) {
  step();
  if (watched(from) || watched(to)) {
    if (int err = planned(renameFaults_, renames_)) {
      errno = err;
      return -1;
    }
  }
  return target().renameNoReplace(from, to);
}

int FaultPlatform::renameReplace(const char* from, const char* to) {
  step();
  if (watched(from) || watched(to)) {
    if (int err = planned(renameFaults_, renames_)) {
      errno = err;
      return -1;
    }
  }
  return target().renameReplace(from, to);
}

uint32_t FaultPlatform::freeSpace(const char* path) {
  step();
  if (fixedFreeSpace_) return freeSpace_;
  return target().freeSpace(path);
}

int64_t FaultPlatform::seek(Handle h, int64_t offset, int whence) {
  step();
  return target().seek(h, offset, whence);
}

int64_t FaultPlatform::fileSize(Handle h) {
  step();
  return target().fileSize(h);
}

bool FaultPlatform::exists(const char* path) {
  step();
  return target().exists(path);
}

bool FaultPlatform::isDirectory(const char* path) {
  step();
  return target().isDirectory(path);
}

int FaultPlatform::makeDir(const char* path) {
  step();
  return target().makeDir(path);
}

int FaultPlatform::resize(Handle h, int64_t size) {
  step();
  return target().resize(h, size);
}

// A directory's sync fails with the sync faults.
int FaultPlatform::syncDirectory(const char* path) {
  step();
  if (watched(path)) {
    if (int err = planned(syncFaults_, syncs_)) {
      errno = err;
      return -1;
    }
  }
  return target().syncDirectory(path);
}

void FaultPlatform::syncDirectoryAhead(const char* path) {
  step();
  target().syncDirectoryAhead(path);
}

// Planned like syncDirectory; a failure still lets go of what was started.
int FaultPlatform::finishDirectorySync(const char* path) {
  step();
  if (watched(path)) {
    if (int err = planned(syncFaults_, syncs_)) {
      (void)target().finishDirectorySync(path);
      errno = err;
      return -1;
    }
  }
  return target().finishDirectorySync(path);
}

bool FaultPlatform::isLink(const char* path) {
  step();
  return target().isLink(path);
}

int FaultPlatform::stamp(const char* path, FileStamp& out) {
  step();
  return target().stamp(path, out);
}

int FaultPlatform::setSharing(Handle h, int access, int share) {
  step();
  return target().setSharing(h, access, share);
}

bool FaultPlatform::isTerminal(Handle h) {
  step();
  return target().isTerminal(h);
}

int FaultPlatform::remove(const char* path) {
  step();
  return target().remove(path);
}

int FaultPlatform::listDir(const char* path, std::vector<std::string>& names) {
  step();
  return target().listDir(path, names);
}

const char* FaultPlatform::getEnv(const char* name) {
  step();
  return target().getEnv(name);
}

// ---- plans -----------------------------------------------------------------

namespace {

struct ErrnoName {
  const char* name;
  int value;
};

const ErrnoName ERRNO_NAMES[] = {
    {"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EACCES", EACCES}, {"EROFS", EROFS},   {"EDQUOT", EDQUOT},
    {"EFBIG", EFBIG},   {"ENOENT", ENOENT}, {"EEXIST", EEXIST}, {"EPERM", EPERM},   {"EBADF", EBADF},
    {"EINTR", EINTR},   {"EISDIR", EISDIR}, {"EMFILE", EMFILE}, {"ENOMEM", ENOMEM}, {"EAGAIN", EAGAIN},
};

bool parseNumber(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  out = v;
  return true;
}

bool parseErrno(const std::string& text, int& out) {
  for (const ErrnoName& e : ERRNO_NAMES) {
    if (text == e.name) {
      out = e.value;
      return true;
    }
  }
  uint64_t v;
  if (!parseNumber(text, v) || v == 0 || v > 4095) return false;
  out = static_cast<int>(v);
  return true;
}

bool reject(std::string* error, const std::string& item, const char* why) {
  if (error != nullptr) *error = "bad fault \"" + item + "\": " + why;
  return false;
}

bool applyItem(FaultPlatform& f, const std::string& item, std::string* error) {
  const size_t colon = item.find(':');
  if (colon == std::string::npos) return reject(error, item, "expected kind:value");
  const std::string kind = item.substr(0, colon);
  const std::string rest = item.substr(colon + 1);
  if (kind == "path") {
    if (rest.empty()) return reject(error, item, "empty path filter");
    f.onlyPaths(rest);
    return true;
  }
  const size_t colon2 = rest.find(':');
  const std::string number = rest.substr(0, colon2);
  uint64_t n;
  if (!parseNumber(number, n)) return reject(error, item, "expected a number");
  if (kind == "crash" || kind == "stop") {
    if (colon2 != std::string::npos) return reject(error, item, "unexpected error name");
    if (kind == "crash") f.crashAfter(n);
    else f.stopAfter(n);
    return true;
  }
  if (kind == "full" || kind == "free") {
    if (colon2 != std::string::npos) return reject(error, item, "unexpected error name");
    if (kind == "full") {
      f.diskFullAfter(n);
    } else {
      if (n > 0xFFFFFFFFu) return reject(error, item, "free space beyond 32 bits");
      f.setFreeSpace(static_cast<uint32_t>(n));
    }
    return true;
  }
  if (n == 0) return reject(error, item, "calls are counted from 1");
  int err = 0;
  const bool hasErr = colon2 != std::string::npos;
  if (hasErr && !parseErrno(rest.substr(colon2 + 1), err)) return reject(error, item, "unknown error");
  if (kind == "write") {
    f.failWrite(n, hasErr ? err : ENOSPC);
  } else if (kind == "read") {
    f.failRead(n, hasErr ? err : EIO);
  } else if (kind == "open") {
    f.failOpen(n, hasErr ? err : EACCES);
  } else if (kind == "close") {
    f.failClose(n, hasErr ? err : EIO);
  } else if (kind == "sync") {
    f.failSync(n, hasErr ? err : EIO);
  } else if (kind == "rename") {
    f.failRename(n, hasErr ? err : EIO);
  } else {
    return reject(error, item, "unknown kind");
  }
  return true;
}

}  // namespace

bool configureFromPlan(FaultPlatform& faults, const char* plan, std::string* error) {
  if (plan == nullptr) return true;
  const std::string text(plan);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    if (!item.empty() && !applyItem(faults, item, error)) return false;
    start = end + 1;
  }
  return true;
}

bool configureFromEnvironment(FaultPlatform& faults, const char* variable, std::string* error) {
  return configureFromPlan(faults, faults.target().getEnv(variable), error);
}

}  // namespace platform
