// The record of the conversion, convert.jnl in the home directory, and the
// hash it keeps of every new overview file. Its lines and the hash are
// described for users in tavo-store(5); what the code relies on is said
// where it relies on it.
//
// A run reads the journal once at its start: the lines (journalLines), then
// whether some run could have left them (journalWellFormed), and, when it
// resumes, what to make of each pending line (decideResume) from what the
// files that unansweredPendingFiles names hold now and which names lead
// through a link. None of them does I/O; the Journal does the reading and
// writing around them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/list.h"
#include "platform/platform.h"
#include "store/newsgroup.h"

constexpr const char* JOURNAL_NAME = "convert.jnl";
constexpr const char* JOURNAL_TEMP = "convert.jtm";
constexpr const char* JOURNAL_HEADER = "convert journal 1";

// Size and hash of a whole file: what tells a converted overview file from
// the one it replaced, even in a copy of the store. The hash takes the file
// as 64-bit little-endian words, a multiply per word rather than per byte:
// for each word w, h = rotl((h ^ w) * M, 29); the last 0 to 7 bytes,
// zero-padded, make one more word, then h ^= size and a final mix. It is
// the same however the bytes are split into calls of add().
class Digest {
 public:
  uint64_t size = 0;

  bool operator==(const Digest& o) const { return size == o.size && hash() == o.hash(); }

  // Inline, so that the write tap runs it without a call.
  void add(const uint8_t* data, size_t n) {
    size += n;
    uint64_t h = state_;
    size_t i = 0;
    if (tailBytes_ != 0) {
      while (tailBytes_ < 8 && i < n) tail_[tailBytes_++] = data[i++];
      if (tailBytes_ < 8) return;
      h = step(h, load(tail_));
      tailBytes_ = 0;
    }
    for (; i + 8 <= n; i += 8) h = step(h, load(data + i));
    while (i < n) tail_[tailBytes_++] = data[i++];
    state_ = h;
  }

  uint64_t hash() const;

  // As a Stream's write tap: the digest of what reaches the file.
  static void tap(void* digest, const uint8_t* data, size_t n) { static_cast<Digest*>(digest)->add(data, n); }

 private:
  static uint64_t load(const uint8_t* p) {
    uint64_t w;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&w, p, sizeof w);
    } else {
      w = 0;
      for (int k = 7; k >= 0; --k) w = (w << 8) | p[k];
    }
    return w;
  }
  static uint64_t step(uint64_t h, uint64_t w) { return std::rotl((h ^ w) * 0x9e3779b97f4a7c15u, 29); }

  uint64_t state_ = 0xcbf29ce484222325u;
  uint8_t tail_[8] = {};
  size_t tailBytes_ = 0;
};

// The line that names a complete new file before it replaces the old one,
// and the one that answers it once the replacement is durable; without
// their line feeds.
std::string pendingLine(const std::string& file, const Digest& digest);
std::string doneLine(const std::string& file);

// The journal's lines, each without its line feed. What follows the last
// line feed is a line cut short by a crash, not a line, and the journal
// ends at its first NUL byte, which a power loss leaves where the last lines
// written did not reach the disk. Those lines were one append: done lines,
// then pending lines. Whole lines after the zeros that one append cannot
// hold (a complete line, a header, a done line after a pending one) show
// damage in the middle of the journal instead, and the lines then end with
// one no run writes, so that the journal is refused.
std::vector<std::string> journalLines(const std::string& text);

// True when some run could have left these lines: the header first, runs of
// pending lines, each run answered by its done lines in the same order
// before the next run starts, the last run perhaps unanswered, and complete
// only at the end with every pending line answered. Every file a line names
// is one the active file's rules convert, as far as its spelling tells: not
// absolute, no drive letter, no "..", not "." alone, not a temporary's name.
// An empty journal counts as a fresh one.
bool journalWellFormed(const std::vector<std::string>& lines);

// Whether a file a journal line names is reached through a symbolic link: a
// directory on its way, or the name itself. The active file's rules convert
// no such file, so no run names one; only the file system can say, and a
// resumed run asks it. Empty: no name is.
using LinkedName = std::function<bool(const std::string& file)>;

// True when a resumed run may act on these lines: well formed, and no file
// they name is reached through a link.
bool journalResumable(const std::vector<std::string>& lines, const LinkedName& linked);

// The files named by pending lines without their done line, in the order of
// the lines; one entry per such line.
std::vector<std::string> unansweredPendingFiles(const std::vector<std::string>& lines);

// What a file that an unanswered pending line names holds now.
struct FileNow {
  bool exists = false;
  uint64_t size = 0;
  uint64_t hash = 0;
};

enum class Resume {
  SKIP,          // answered by its done line: converted, and left alone
  ROLL_FORWARD,  // unanswered, and the file has the line's size and hash:
                 // the new file is in place, converted
  ROLL_BACK,     // unanswered, and the file is another one or gone: the old
                 // file is still there, and the group is converted again
};

struct PendingDecision {
  std::string file;  // as the pending line names it
  std::string line;  // the pending line
  Resume resume;
};

// What a resumed run makes of every pending line, in the order of the lines.
// `now` holds what each file of unansweredPendingFiles(lines) holds now, in
// that order; one past its end counts as gone. Nothing for lines on which
// journalResumable is false: such a journal is refused.
std::optional<std::vector<PendingDecision>> decideResume(const std::vector<std::string>& lines,
                                                          const std::vector<FileNow>& now,
                                                          const LinkedName& linked = {});

// The journal of this run. A journal that cannot be read or written ends
// the run (a failed append through its caller): without it a later run
// cannot tell converted files from the others.
class Journal {
 public:
  enum class State { ABSENT, UNFINISHED, COMPLETE };

  const std::string& path() const { return path_; }
  // Not even the header is whole: a run stopped before its first sync, when
  // config was not yet renamed, or a file cut short or emptied since.
  bool recordsNothing() const { return lines_.empty(); }

  // Reads the journal; a damaged or unreadable one ends the run, as does an
  // unfinished one that names a file reached through a link: before any
  // file it names is opened.
  State load(const char* home);

  // A new journal, durable before the first change to the store.
  void create();

  // Settles what the interrupted run left: each group whose pending line
  // has no done line is the new file or still the old one, decided by the
  // file's digest. The journal is then written afresh, every converted file
  // a pending line and its done line, so that it holds what one
  // uninterrupted run leaves for them, and a line cut short is gone.
  void resume(const char* overviewDir);

  // The last line: the journal is written afresh as one uninterrupted run
  // leaves it, whatever batches this run and earlier ones renamed in.
  void complete(const List<Newsgroup>& groups);

  // The group that an earlier line of the active file, in this run or an
  // interrupted one, converted under this file name; null when none did.
  const std::string* convertedBy(const std::string& file) const;
  // The same for the file itself, however it is reached: the group whose
  // new file this is (by device and inode), once it is in place.
  const std::string* convertedAs(const platform::FileStamp& file) const;

  // Appends lines (each ended by a line feed), after any deferred ones, and
  // syncs them: a kill leaves at most the last line cut short. 0 or the
  // errno of the failure.
  int append(const std::string& lines);

  // A line that goes out with the next write, in the same sync. A done line
  // may wait: until it is written, its pending line is unanswered, and the
  // next run settles it from the file just the same.
  void defer(const std::string& line);

  // `pending` is the file's pending line, without its line feed; `written`
  // the new file's stamp, when known.
  void noteConverted(const std::string& file, const std::string& group, const std::string& pending,
                     const std::optional<platform::FileStamp>& written);

 private:
  void rewrite(bool complete);

  struct Converted {
    std::string file;
    std::string key;      // nameKey of file
    std::string group;    // empty when an interrupted run converted it
    std::string pending;  // its pending line
  };

  std::string path_;
  std::vector<std::string> lines_;
  std::vector<Converted> converted_;
  // By the device and inode of each new file that is known: its entry.
  std::map<std::pair<uint64_t, uint64_t>, size_t> byFile_;
  std::string deferred_;
  platform::File file_;
};
