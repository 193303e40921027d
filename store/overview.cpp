#include "store/overview.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/endian.h"
#include "platform/platform.h"
#include "store/header.h"
#include "store/store.h"

namespace {

// Lines are read in chunks of at most 511 characters.
constexpr int LINE_BUFFER = 512;

bool writeBytes(platform::Stream& file, const void* data, size_t n) { return file.write(data, n) == n; }

bool write32(platform::Stream& file, uint32_t v) {
  uint8_t b[4];
  platform::encode32(b, v);
  return writeBytes(file, b, sizeof b);
}

}  // namespace

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// The name comes from the active file, which may come from anywhere: only a
// name below the overview directory may be read and replaced.
bool overviewNameStaysInside(const char* name) {
  if (name == nullptr || isSeparator(name[0])) return false;
  const char first = name[0];
  if (((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) && name[1] == ':') return false;
  bool namesAFile = false;
  for (const char* p = name; *p != '\0';) {
    const char* start = p;
    while (*p != '\0' && !isSeparator(*p)) ++p;
    const size_t length = static_cast<size_t>(p - start);
    if (length == 2 && start[0] == '.' && start[1] == '.') return false;
    if (length > 1 || (length == 1 && start[0] != '.')) namesAFile = true;
    if (*p != '\0') ++p;
  }
  return namesAFile;
}

namespace {

// A directory on the way that is a link leads out of the store as surely as
// "..": the files behind it are not the store's to replace.
bool passesNoLink(const char* dir, const char* name) {
  for (const char* p = name; *p != '\0'; ++p) {
    if (!isSeparator(*p)) continue;
    const std::string prefix(name, static_cast<size_t>(p - name));
    if (platform::current().isLink(joinPath(dir, prefix.c_str()).c_str())) return false;
  }
  return true;
}

// The length of the line as a C string cut at its line feed.
size_t textLength(const char* line, size_t length) {
  if (length != 0 && line[length - 1] == '\n') --length;
  const void* nul = std::memchr(line, '\0', length);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - line) : length;
}

// A line feed before any NUL: the line, as a C string, is read to its end.
bool endsLine(const char* line, size_t length) {
  return length != 0 && line[length - 1] == '\n' && std::memchr(line, '\0', length - 1) == nullptr;
}

}  // namespace

std::string overviewPath(const char* overviewFile) {
  if (!overviewNameStaysInside(overviewFile) || !passesNoLink(store.overviewDir, overviewFile)) return std::string();
  return joinPath(store.overviewDir, overviewFile);
}

std::string overviewPath(const Newsgroup& group) { return overviewPath(group.overviewFile.get()); }

namespace {

// What a reading keeps of a record: every field, or the Message-ID alone,
// the other lines read past as the whole reading reads them.
struct WholeRecord {
  static constexpr bool ALL = true;
  OverviewRecord& r;
  void number(int32_t v) { r.number = v; }
  void flags(uint8_t v) { r.flags = static_cast<uint8_t>(v & OverviewRecord::FLAG_STORED); }
  void subject(const char* text, size_t n) { r.subject = SharedString(text, n); }
  void author(const char* text, size_t n) { r.author = SharedString(text, n); }
  void date(int32_t v) { r.date = v; }
  void messageId(const char* text, size_t n) { r.messageId = copyText(text, n); }
  void references(const char* text, size_t n) {
    if (n != 0) r.references = copyText(text, n);
  }
  void tail(const uint8_t* b) {
    r.bytes = static_cast<int32_t>(platform::decode32(b));
    r.lines = static_cast<int16_t>(platform::decode16(b + 4));
    flags(b[6]);
  }
};

// Every field, into storage kept from one record to the next.
struct ReusedRecord {
  static constexpr bool ALL = true;
  ReusableRecord& r;
  void number(int32_t v) { r.number = v; }
  void flags(uint8_t v) { r.flags = static_cast<uint8_t>(v & OverviewRecord::FLAG_STORED); }
  void subject(const char* text, size_t n) { r.subject.assign(text, n); }
  void author(const char* text, size_t n) { r.author.assign(text, n); }
  void date(int32_t v) { r.date = v; }
  void messageId(const char* text, size_t n) { r.messageId.assign(text, n); }
  void references(const char* text, size_t n) { r.references.assign(text, n); }
  void tail(const uint8_t* b) {
    r.bytes = static_cast<int32_t>(platform::decode32(b));
    r.lines = static_cast<int16_t>(platform::decode16(b + 4));
    flags(b[6]);
  }
};

struct IdOnly {
  static constexpr bool ALL = false;
  std::string& id;
  void number(int32_t) {}
  void flags(uint8_t) {}
  void subject(const char*, size_t) {}
  void author(const char*, size_t) {}
  void date(int32_t) {}
  // The current layout reads it into `id` itself.
  void messageId(const char* text, size_t n) {
    if (text != id.data()) id.assign(text, n);
  }
  void references(const char*, size_t) {}
  void tail(const uint8_t*) {}
};

template <class Keep>
bool readOld(platform::Stream& file, Keep& keep) {
  uint8_t b[4];
  if (file.read(b, 4) != 4) return false;
  keep.number(static_cast<int32_t>(platform::decode32(b)));
  if (file.read(b, 1) != 1) return false;
  keep.flags(b[0]);

  // Each line is seen in place where the buffer holds it, and taken as a C
  // string: up to its first NUL or its line feed.
  char buffer[LINE_BUFFER];
  size_t length = 0;
  const char* line = file.getLineView(buffer, LINE_BUFFER, length);
  if (!line) return false;
  if (Keep::ALL) keep.subject(line, textLength(line, length));
  if (!(line = file.getLineView(buffer, LINE_BUFFER, length))) return false;
  if (Keep::ALL) keep.author(line, textLength(line, length));
  if (!(line = file.getLineView(buffer, LINE_BUFFER, length))) return false;
  keep.messageId(line, textLength(line, length));

  // Only the references line may be longer than one read: its first 511
  // characters are kept and the rest of the line is dropped.
  if (!(line = file.getLineView(buffer, LINE_BUFFER, length))) return false;
  if (Keep::ALL) keep.references(line, textLength(line, length));
  while (!endsLine(line, length)) {
    if (!(line = file.getLineView(buffer, LINE_BUFFER, length))) return false;
  }
  return true;
}

// One whole line of the current layout as a C string: up to its first NUL or
// its line feed, at most MAX_TEXT bytes kept, none when `text` is null.
// False at the end of the file.
bool readWholeLine(platform::Stream& file, std::string* text) {
  char buffer[LINE_BUFFER];
  size_t length = 0;
  if (text != nullptr) text->clear();
  bool cut = text == nullptr;  // a NUL or the cap ended the text; the rest is skipped
  for (;;) {
    const char* line = file.getLineView(buffer, LINE_BUFFER, length);
    if (!line) return false;
    const bool ends = length != 0 && line[length - 1] == '\n';
    if (!cut) {
      const size_t kept = textLength(line, length);
      const size_t room = MAX_TEXT - text->size();
      text->append(line, std::min(kept, room));
      cut = kept < (ends ? length - 1 : length) || kept > room;
    }
    if (ends) return true;
  }
}

bool read32(platform::Stream& file, int32_t& v) {
  uint8_t b[4];
  if (file.read(b, 4) != 4) return false;
  v = static_cast<int32_t>(platform::decode32(b));
  return true;
}

template <class Keep>
bool readCurrent(platform::Stream& file, Keep& keep, std::string& text) {
  std::string* const all = Keep::ALL ? &text : nullptr;
  int32_t v;
  if (!read32(file, v)) return false;
  keep.number(v);
  if (!readWholeLine(file, all)) return false;
  keep.subject(text.data(), text.size());
  if (!readWholeLine(file, all)) return false;
  keep.author(text.data(), text.size());
  if (!read32(file, v)) return false;
  keep.date(v);
  if (!readWholeLine(file, &text)) return false;
  keep.messageId(text.data(), text.size());
  if (!readWholeLine(file, all)) return false;
  keep.references(text.data(), text.size());
  uint8_t tail[7];
  if (file.read(tail, sizeof tail) != sizeof tail) return false;
  keep.tail(tail);
  return true;
}

}  // namespace

std::unique_ptr<OverviewRecord> readOldRecord(platform::Stream& file) {
  auto record = std::make_unique<OverviewRecord>();
  WholeRecord keep{*record};
  return readOld(file, keep) ? std::move(record) : nullptr;
}

std::unique_ptr<OverviewRecord> readRecord(platform::Stream& file) {
  auto record = std::make_unique<OverviewRecord>();
  WholeRecord keep{*record};
  std::string text;
  return readCurrent(file, keep, text) ? std::move(record) : nullptr;
}

bool readOldRecord(platform::Stream& file, ReusableRecord& record) {
  ReusedRecord keep{record};
  return readOld(file, keep);
}

bool readOldMessageId(platform::Stream& file, std::string& id) {
  IdOnly keep{id};
  return readOld(file, keep);
}

bool readMessageId(platform::Stream& file, std::string& id) {
  IdOnly keep{id};
  return readCurrent(file, keep, id);
}

namespace {

// A record's fields as writeRecord puts them, its texts given with their
// lengths (a null text is an empty line).
struct RecordParts {
  int32_t number;
  const char* texts[4];  // subject, author, Message-ID, references
  size_t lengths[4];
  int32_t date;
  int32_t bytes;
  int16_t lines;
  uint8_t flags;
};

bool writeParts(platform::Stream& file, const RecordParts& r) {
  uint8_t tail[7];
  platform::encode32(tail, static_cast<uint32_t>(r.bytes));
  platform::encode16(tail + 4, static_cast<uint16_t>(r.lines));
  tail[6] = static_cast<uint8_t>(r.flags & OverviewRecord::FLAG_STORED);

  // A record of lines as long as one read takes goes out in one write. It is
  // gathered by the stream's buffer all the same: what reaches the file, and
  // in which writes, is what the record's pieces one at a time would give.
  size_t total = 4 + 4 + 4 + sizeof tail;
  for (size_t i = 0; i < 4; ++i) total += r.lengths[i];
  uint8_t whole[4 * LINE_BUFFER + 16];
  if (total <= sizeof whole && total < file.bufferSize()) {
    uint8_t* p = whole;
    auto put = [&p](const void* data, size_t n) {
      if (n != 0) std::memcpy(p, data, n);
      p += n;
    };
    auto putLine = [&](size_t i) {
      put(r.texts[i], r.lengths[i]);
      *p++ = '\n';
    };
    platform::encode32(p, static_cast<uint32_t>(r.number));
    p += 4;
    putLine(0);
    putLine(1);
    platform::encode32(p, static_cast<uint32_t>(r.date));
    p += 4;
    putLine(2);
    putLine(3);
    put(tail, sizeof tail);
    return writeBytes(file, whole, total);
  }

  static const char LF = '\n';
  auto line = [&](size_t i) {
    return (r.lengths[i] == 0 || writeBytes(file, r.texts[i], r.lengths[i])) && writeBytes(file, &LF, 1);
  };
  return write32(file, static_cast<uint32_t>(r.number)) && line(0) && line(1) &&
         write32(file, static_cast<uint32_t>(r.date)) && line(2) && line(3) && writeBytes(file, tail, sizeof tail);
}

size_t lengthOf(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

}  // namespace

bool writeRecord(platform::Stream& file, const OverviewRecord& record) {
  const RecordParts parts{record.number,
                          {record.subject.text(), record.author.text(), record.messageId.get(), record.references.get()},
                          {lengthOf(record.subject.text()), lengthOf(record.author.text()),
                           lengthOf(record.messageId.get()), lengthOf(record.references.get())},
                          record.date,
                          record.bytes,
                          record.lines,
                          record.flags};
  return writeParts(file, parts);
}

namespace {

RecordParts partsOf(const ReusableRecord& record) {
  return RecordParts{record.number,
                     {record.subject.data(), record.author.data(), record.messageId.data(), record.references.data()},
                     {record.subject.size(), record.author.size(), record.messageId.size(), record.references.size()},
                     record.date,
                     record.bytes,
                     record.lines,
                     record.flags};
}

}  // namespace

bool writeRecord(platform::Stream& file, const ReusableRecord& record) { return writeParts(file, partsOf(record)); }

void appendRecord(std::string& out, const ReusableRecord& record) {
  const RecordParts r = partsOf(record);
  auto put32 = [&out](uint32_t v) {
    uint8_t b[4];
    platform::encode32(b, v);
    out.append(reinterpret_cast<const char*>(b), sizeof b);
  };
  auto line = [&](size_t i) {
    out.append(r.texts[i], r.lengths[i]);
    out += '\n';
  };
  put32(static_cast<uint32_t>(r.number));
  line(0);
  line(1);
  put32(static_cast<uint32_t>(r.date));
  line(2);
  line(3);
  put32(static_cast<uint32_t>(r.bytes));
  uint8_t tail[3];
  platform::encode16(tail, static_cast<uint16_t>(r.lines));
  tail[2] = static_cast<uint8_t>(r.flags & OverviewRecord::FLAG_STORED);
  out.append(reinterpret_cast<const char*>(tail), sizeof tail);
}
