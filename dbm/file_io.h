// Whole reads and writes of a session's files, with the first failure kept.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace dbm {

class FileIo {
 public:
  void reset() { *this = FileIo(); }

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
