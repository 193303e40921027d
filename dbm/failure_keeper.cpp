#include "dbm/failure_keeper.h"

#include <cerrno>

namespace dbm {

void FailureKeeper::noteIoError(int err) {
  if (!ioFailed_) {
    ioFailed_ = true;
    ioErrno_ = err;
  }
}

void FailureKeeper::noteWriteError(int err) {
  writeFailed_ = true;
  noteIoError(err);
}

bool FailureKeeper::readExact(platform::Handle h, void* buf, size_t n, int64_t offset) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const long r = platform::current().readAt(h, p, n, offset);
    if (r <= 0) {
      noteIoError(r < 0 ? errno : EIO);  // 0: the file ends inside the page
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
    offset += r;
  }
  return true;
}

bool FailureKeeper::writeExact(platform::Handle h, const void* buf, size_t n, int64_t offset) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    const long w = platform::current().writeAt(h, p, n, offset);
    if (w <= 0) {
      noteWriteError(w < 0 ? errno : EIO);
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return true;
}

}  // namespace dbm
