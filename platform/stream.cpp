// Buffered streams: one window per stream, filled and drained at the logical
// position with readAt/writeAt, so the file offset is never moved.
#include "platform/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

std::unique_ptr<Stream> Stream::open(const char* path, const char* mode, int share, int hints) {
  int access;
  int flags = hints;
  bool writable;
  const bool text = std::strcmp(mode, "r") == 0;
  if (text || std::strcmp(mode, "rb") == 0) {
    access = ACCESS_READ;
    writable = false;
  } else if (std::strcmp(mode, "w") == 0 || std::strcmp(mode, "wb") == 0) {
    access = ACCESS_WRITE;
    flags |= OPEN_CREATE | OPEN_TRUNCATE;
    writable = true;
  } else if (std::strcmp(mode, "wbx") == 0) {
    access = ACCESS_WRITE;
    flags |= OPEN_TEMPORARY;
    writable = true;
  } else if (std::strcmp(mode, "r+b") == 0 || std::strcmp(mode, "rb+") == 0 || std::strcmp(mode, "r+") == 0) {
    access = ACCESS_READWRITE;
    writable = true;
  } else {
    errno = EINVAL;
    return nullptr;
  }
  Handle h = current().open(path, access, share, flags);
  if (h == BAD_HANDLE) return nullptr;
  std::unique_ptr<Stream> stream(new Stream(h, writable, access != ACCESS_WRITE));
  stream->text_ = text;
  return stream;
}

std::unique_ptr<Stream> Stream::writing(Handle h) {
  if (h == BAD_HANDLE) return nullptr;
  return std::unique_ptr<Stream>(new Stream(h, true, false));
}

Stream::Stream(Handle h, bool writable, bool readable) : h_(h), writable_(writable), readable_(readable) {}

Stream::~Stream() {
  if (h_ != BAD_HANDLE) close();
}

void Stream::setBufferSize(size_t size) {
  if (pending_ != 0 || bufLen_ != 0) return;
  bufSize_ = size == 0 ? 1 : size;
  buf_.reset();
}

void Stream::dropBuffer() {
  if (pending_ != 0) return;
  bufLen_ = 0;
  window_ = nullptr;
  buf_.reset();
}

void Stream::fail(int err) {
  if (!error_) {
    error_ = true;
    errno_ = err;
  }
  errno = err;
}

bool Stream::mappingLost() const {
  if (error_ || h_ == BAD_HANDLE) return error_;
  if (const int err = current().mappingFailure(h_)) {
    error_ = true;
    errno_ = err;
  }
  return error_;
}

void Stream::ensureBuffer() {
  if (!buf_) buf_.reset(new uint8_t[bufSize_]);
}

Stream::Fill Stream::fill() {
  bufLen_ = 0;
  bufStart_ = pos_;
  // A mapped file that is only read needs no copy of its bytes: the window
  // is the mapping itself. Near the end of the file, and on every handle a
  // test wraps, the bytes are read into the buffer as ever.
  if (!writable_) {
    if (const uint8_t* mapped = current().mappedAt(h_, bufSize_, pos_)) {
      window_ = mapped;
      bufLen_ = bufSize_;
      mapped_ = true;
      return Fill::DATA;
    }
  }
  ensureBuffer();
  window_ = buf_.get();
  long r = current().readAt(h_, buf_.get(), bufSize_, pos_);
  if (r < 0) {
    fail(errno);
    return Fill::FAILED;
  }
  if (r == 0) {
    eof_ = true;
    return Fill::END;
  }
  bufLen_ = static_cast<size_t>(r);
  return Fill::DATA;
}

bool Stream::prepareRead() {
  if (h_ == BAD_HANDLE || !readable_) {
    fail(EBADF);
    return false;
  }
  if (pending_ != 0 && !flushWrites()) return false;
  return true;
}

size_t Stream::read(void* buf, size_t n) {
  if (n == 0 || !prepareRead()) return 0;
  uint8_t* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    if (bufLen_ != 0 && pos_ >= bufStart_ && pos_ < bufStart_ + static_cast<int64_t>(bufLen_)) {
      size_t at = static_cast<size_t>(pos_ - bufStart_);
      size_t k = std::min(bufLen_ - at, n - done);
      std::memcpy(out + done, window_ + at, k);
      done += k;
      pos_ += static_cast<int64_t>(k);
      continue;
    }
    if (n - done >= bufSize_) {
      // Large reads go straight to the caller's memory.
      long r = current().readAt(h_, out + done, n - done, pos_);
      if (r < 0) {
        fail(errno);
        break;
      }
      if (r == 0) {
        eof_ = true;
        break;
      }
      done += static_cast<size_t>(r);
      pos_ += r;
      continue;
    }
    if (fill() != Fill::DATA) break;
  }
  return done;
}

bool Stream::getLine(char* buf, int size) {
  size_t done = 0;
  return getLineCounted(buf, size, done);
}


bool Stream::getLineCounted(char* buf, int size, size_t& done) {
  done = 0;
  if (size <= 0) return false;
  if (size == 1) {
    buf[0] = '\0';
    return true;
  }
  if (!prepareRead()) return false;
  const size_t limit = static_cast<size_t>(size) - 1;
  if (text_) {
    if (!textLine(buf, limit, done)) return false;
  }
  while (!text_ && done < limit) {
    if (bufLen_ != 0 && pos_ >= bufStart_ && pos_ < bufStart_ + static_cast<int64_t>(bufLen_)) {
      size_t at = static_cast<size_t>(pos_ - bufStart_);
      size_t k = std::min(bufLen_ - at, limit - done);
      const uint8_t* from = window_ + at;
      const void* nl = std::memchr(from, '\n', k);
      if (nl != nullptr) k = static_cast<size_t>(static_cast<const uint8_t*>(nl) - from) + 1;
      std::memcpy(buf + done, from, k);
      done += k;
      pos_ += static_cast<int64_t>(k);
      if (nl != nullptr) break;
      continue;
    }
    const Fill got = fill();
    // A read error leaves the line undefined, as fgets does.
    if (got == Fill::FAILED) return false;
    if (got == Fill::END) break;
  }
  if (done == 0) return false;
  buf[done] = '\0';
  return true;
}

int Stream::byteAt(int64_t offset) {
  if (bufLen_ == 0 || offset < bufStart_ || offset >= bufStart_ + static_cast<int64_t>(bufLen_)) {
    const int64_t keep = pos_;
    pos_ = offset;
    const Fill got = fill();
    pos_ = keep;
    if (got == Fill::FAILED) return -2;
    if (got == Fill::END) return -1;
  }
  return window_[static_cast<size_t>(offset - bufStart_)];
}

// What the DOS run time hands a text-mode reader: CR LF arrives as LF, before
// the line is cut into chunks, and Ctrl-Z is the end of the file.
bool Stream::textLine(char* buf, size_t limit, size_t& done) {
  constexpr int CTRL_Z = 0x1A;
  while (done < limit) {
    int c = byteAt(pos_);
    if (c == -2) return false;
    if (c == -1 || c == CTRL_Z) {
      eof_ = true;
      break;
    }
    if (c == '\r') {
      const int next = byteAt(pos_ + 1);
      if (next == -2) return false;
      if (next == '\n') {
        ++pos_;
        continue;
      }
    }
    buf[done++] = static_cast<char>(c);
    ++pos_;
    if (c == '\n') break;
  }
  return true;
}

long Stream::storeAt(const uint8_t* data, size_t n, int64_t offset) {
  size_t done = 0;
  while (done < n) {
    long r = current().writeAt(h_, data + done, n - done, offset + static_cast<int64_t>(done));
    if (r <= 0) {
      fail(r < 0 && errno != 0 ? errno : ENOSPC);
      writeFailed_ = true;
      break;
    }
    if (tap_ != nullptr) tap_(tapContext_, data + done, static_cast<size_t>(r));
    done += static_cast<size_t>(r);
  }
  return static_cast<long>(done);
}

bool Stream::flushWrites(size_t* stored) {
  if (pending_ == 0) {
    if (stored != nullptr) *stored = 0;
    return true;
  }
  long w = storeAt(buf_.get(), pending_, bufStart_);
  if (stored != nullptr) *stored = static_cast<size_t>(w);
  const bool ok = static_cast<size_t>(w) == pending_;
  // Whatever could not be stored is dropped: retrying it later would only
  // write it out of order.
  if (!ok) pos_ = bufStart_ + w;
  pending_ = 0;
  bufStart_ = pos_;
  return ok;
}

size_t Stream::write(const void* data, size_t n) {
  if (n == 0) return 0;
  if (h_ == BAD_HANDLE || !writable_) {
    fail(EBADF);
    return 0;
  }
  ensureBuffer();
  // The read window would go stale under the new bytes.
  bufLen_ = 0;
  if (pending_ != 0 && pos_ != bufStart_ + static_cast<int64_t>(pending_) && !flushWrites()) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    if (pending_ == 0) {
      bufStart_ = pos_;
      if (n - done >= bufSize_) {
        const size_t want = n - done;
        long w = storeAt(in + done, want, pos_);
        done += static_cast<size_t>(w);
        pos_ += w;
        if (static_cast<size_t>(w) < want) break;
        continue;
      }
    }
    const size_t before = pending_;
    const size_t k = std::min(bufSize_ - pending_, n - done);
    std::memcpy(buf_.get() + pending_, in + done, k);
    pending_ += k;
    pos_ += static_cast<int64_t>(k);
    if (pending_ == bufSize_) {
      size_t stored = 0;
      if (!flushWrites(&stored)) {
        // Only the part of this call's bytes that reached the file counts.
        done += stored > before ? stored - before : 0;
        return done;
      }
    }
    done += k;
  }
  return done;
}

void Stream::willRead(int64_t offset) const {
  constexpr size_t SPAN = 256, LINE = 64;
  if (h_ == BAD_HANDLE || !readable_ || offset < 0) return;
  if (const uint8_t* p = current().mappedAt(h_, SPAN, offset))
    for (size_t i = 0; i < SPAN; i += LINE) __builtin_prefetch(p + i);
}

bool Stream::seek(int64_t offset) {
  if (offset < 0) {
    fail(EINVAL);
    return false;
  }
  if (pending_ != 0 && !flushWrites()) return false;
  pos_ = offset;
  eof_ = false;
  return true;
}

bool Stream::flush() {
  if (h_ == BAD_HANDLE) return false;
  return flushWrites();
}

Handle Stream::release() {
  if (pending_ != 0) return BAD_HANDLE;
  const Handle h = h_;
  h_ = BAD_HANDLE;
  bufLen_ = 0;
  return h;
}

bool Stream::close() {
  if (h_ == BAD_HANDLE) return false;
  bool ok = flushWrites();
  if (current().close(h_) != 0) {
    fail(errno);
    ok = false;
  }
  h_ = BAD_HANDLE;
  bufLen_ = 0;
  return ok && !writeFailed_;
}

}  // namespace platform
