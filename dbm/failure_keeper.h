// The first failure of a session's reads and writes, kept until its end: a
// session goes on after a failed read or write, and close reports it. The
// whole reads and writes that note their failures here come with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace dbm {

class FailureKeeper {
 public:
  void reset() { *this = FailureKeeper(); }

  // Short transfers are continued; a read that meets the end of the file
  // fails with EIO.
  bool readExact(platform::Handle h, void* buf, size_t n, int64_t offset);
  bool writeExact(platform::Handle h, const void* buf, size_t n, int64_t offset);

  void noteIoError(int err);
  void noteWriteError(int err);

  bool ioFailed() const { return ioFailed_; }
  bool writeFailed() const { return writeFailed_; }
  int ioErrno() const { return ioErrno_; }

 private:
  bool ioFailed_ = false;
  bool writeFailed_ = false;
  int ioErrno_ = 0;
};

}  // namespace dbm
