// A buffered stream over a platform handle: what the DOS run time's FILE was.
//
// Reads go through one buffer window read with readAt (or, for a file that
// is only read and mapped, the mapping itself), so a seek that lands inside
// the window costs no system call; writes are gathered in the same
// buffer and written when it fills, on flush, on a seek and on close. Every
// failure is remembered (error()) and reported by the call that met it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/platform.h"

namespace platform {

class Stream {
 public:
  static constexpr size_t DEFAULT_BUFFER = 4096;

  // mode: "rb" read, "r" read as text, "wb" write (create, truncate),
  // "wbx" write a temporary file of the caller's own (OPEN_TEMPORARY),
  // "r+b" read-write. Text mode is the DOS one, for getLine: a carriage
  // return before a line feed is dropped and Ctrl-Z ends the file.
  // Returns null with errno set on failure. `flags` adds open hints
  // (OPEN_MAPPED).
  static std::unique_ptr<Stream> open(const char* path, const char* mode, int share = SHARE_COMPAT,
                                      int flags = 0);
  // A stream that writes to `h`, a handle opened for writing only, which is
  // the stream's from now on; null for BAD_HANDLE.
  static std::unique_ptr<Stream> writing(Handle h);

  ~Stream();  // closes; a failure there is lost, so writers call close()
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // setvbuf(_IOFBF, size): only before the first read or write.
  void setBufferSize(size_t size);
  size_t bufferSize() const { return bufSize_; }
  // Frees the buffer of a stream with nothing left to write, forgetting the
  // bytes read ahead: the next read reads afresh. For many streams held open
  // and read one at a time, so that only the one in use keeps a buffer.
  void dropBuffer();

  // Called with the bytes of every write that reaches the file, as they
  // reach it: a digest of a file written front to back needs no second
  // read of it.
  using WriteTap = void (*)(void* context, const uint8_t* data, size_t n);
  void setWriteTap(WriteTap tap, void* context) {
    tap_ = tap;
    tapContext_ = context;
  }

  // fread of bytes: the count read (short at end of file or on error).
  size_t read(void* buf, size_t n);
  // fgets: reads at most size - 1 bytes, stopping after a line feed, and
  // NUL-terminates. False when nothing could be read (end of file or error).
  bool getLine(char* buf, int size);
  // The same line without the copy where the buffer window holds all of it:
  // its bytes (not NUL-terminated, `length` of them), valid until the next
  // call on the stream; otherwise getLine into `buf`. Null where getLine is
  // false.
  const char* getLineView(char* buf, int size, size_t& length);
  // The bytes the buffer window holds from the position on, for a reader
  // that scans them in place and then moves past what it took
  // (skipBuffered); null, with n 0, where getLineView would not serve a line
  // from the window (text mode, bytes waiting to be written, nothing there).
  const uint8_t* buffered(size_t& n) const;
  // Moves the position k bytes on, k at most what buffered() gave.
  void skipBuffered(size_t k) { pos_ += static_cast<int64_t>(k); }
  // fwrite: the count written; short on error.
  size_t write(const void* buf, size_t n);
  // fseek(SEEK_SET) and ftell.
  bool seek(int64_t offset);
  // A hint: the bytes at offset are read soon. Where the file is mapped,
  // their first cache lines start on their way; nothing is read or checked.
  void willRead(int64_t offset) const;
  int64_t tell() const { return pos_; }

  bool flush();
  // Flushes and closes; false when anything written could not be stored.
  bool close();
  // The handle, now the caller's to close, and the stream closed without
  // closing it; BAD_HANDLE (and the stream as it was) while bytes wait to be
  // written.
  Handle release();
  // The handle, still the stream's.
  Handle handle() const { return h_; }

  bool eof() const { return eof_; }
  // True after a failure. Bytes served from a mapping are read in place;
  // when the mapping has lost some since (another program cut the file
  // short), that counts as a failure too: ask at the end of each piece of
  // work that read through the stream.
  bool error() const { return error_ || (mapped_ && anyMappingLost() && mappingLost()); }
  // errno of the first failure.
  int errorNumber() const { return errno_; }

 private:
  Stream(Handle h, bool writable, bool readable);
  void fail(int err);
  enum class Fill { DATA, END, FAILED };
  void ensureBuffer();
  bool prepareRead();
  Fill fill();
  bool textLine(char* buf, size_t limit, size_t& done);
  bool getLineCounted(char* buf, int size, size_t& done);
  // The byte at a file offset, through the buffer; -1 at end of file, -2 on error.
  int byteAt(int64_t offset);
  // Writes the gathered bytes; `stored` receives how many reached the file.
  bool flushWrites(size_t* stored = nullptr);
  bool mappingLost() const;
  long storeAt(const uint8_t* data, size_t n, int64_t offset);

  Handle h_;
  WriteTap tap_ = nullptr;
  void* tapContext_ = nullptr;
  bool writable_;
  bool readable_;
  bool text_ = false;
  bool writeFailed_ = false;  // some written byte was lost: close() reports it
  size_t bufSize_ = DEFAULT_BUFFER;
  std::unique_ptr<uint8_t[]> buf_;
  // What bufLen_ read bytes are seen through: buf_, or a mapping of the file.
  const uint8_t* window_ = nullptr;
  int64_t pos_ = 0;       // logical position
  int64_t bufStart_ = 0;  // file offset of buf_[0]
  size_t bufLen_ = 0;     // valid read bytes in buf_
  size_t pending_ = 0;    // unwritten bytes in buf_ (write mode), from bufStart_
  bool eof_ = false;
  bool mapped_ = false;  // some window has been a mapping of the file
  // Mutable: error() records a lost mapping as the failure it is.
  mutable bool error_ = false;
  mutable int errno_ = 0;
};

inline const uint8_t* Stream::buffered(size_t& n) const {
  if (!text_ && h_ != BAD_HANDLE && readable_ && pending_ == 0 && bufLen_ != 0 && pos_ >= bufStart_ &&
      pos_ < bufStart_ + static_cast<int64_t>(bufLen_)) {
    const size_t at = static_cast<size_t>(pos_ - bufStart_);
    n = bufLen_ - at;
    return window_ + at;
  }
  n = 0;
  return nullptr;
}

// Inline: a reader of records and headers calls it for every line.
inline const char* Stream::getLineView(char* buf, int size, size_t& length) {
  size_t avail = 0;
  if (const uint8_t* from = size > 1 ? buffered(avail) : nullptr) {
    const size_t limit = static_cast<size_t>(size) - 1;
    size_t k = std::min(avail, limit);
    const void* nl = std::memchr(from, '\n', k);
    if (nl != nullptr) k = static_cast<size_t>(static_cast<const uint8_t*>(nl) - from) + 1;
    // A line that runs past the window is gathered by getLine.
    if (nl != nullptr || k == limit) {
      pos_ += static_cast<int64_t>(k);
      length = k;
      return reinterpret_cast<const char*>(from);
    }
  }
  if (!getLineCounted(buf, size, length)) return nullptr;
  return buf;
}

}  // namespace platform
