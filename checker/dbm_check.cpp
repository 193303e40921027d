#include "checker/dbm_check.h"

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/endian.h"
#include "platform/error_text.h"
#include "platform/platform.h"

namespace dbmcheck {

namespace {

constexpr uint16_t INTERNAL_FLAG = 0x8000;
constexpr uint16_t NUMBER_MASK = 0x7FFF;
constexpr uint32_t NO_NODE = 0xFFFFFFFF;

struct Node {
  uint16_t flags = 0;
  uint32_t left = NO_NODE;
  uint32_t right = NO_NODE;
};

// Slot a node read from the file still has to fill: its parent and side.
struct Slot {
  uint32_t parent;
  bool right;
};

bool keyBit(std::string_view key, uint32_t bitNo) {
  size_t byte = bitNo / 8;
  if (byte >= key.size()) return false;
  return (static_cast<uint8_t>(key[byte]) >> (bitNo % 8)) & 1;
}

class Checker {
 public:
  Checker(std::span<const uint8_t> dir, std::span<const uint8_t> pag, uint32_t pageSize,
          Report& report, Values values)
      : dir_(dir), pag_(pag), pageSize_(pageSize), report_(report), values_(values) {}

  void run() {
    if (pageSize_ < MIN_PAGE_SIZE || pageSize_ > MAX_PAGE_SIZE) {
      add("", "page size " + std::to_string(pageSize_) + " outside " +
                  std::to_string(MIN_PAGE_SIZE) + ".." + std::to_string(MAX_PAGE_SIZE));
      return;
    }
    if (dir_.size() == REBUILD_MARKER_BYTES &&
        std::memcmp(dir_.data(), REBUILD_MARKER, REBUILD_MARKER_BYTES) == 0) {
      // Whoever rebuilt the pair no longer holds it, or we could not have
      // opened the page file: the rebuild was interrupted, or has just ended.
      add(report_.dirName, "rebuild in progress or interrupted: no database until a rebuild completes");
      return;
    }
    if (dir_.size() < DIR_HEADER_BYTES) {
      add(report_.dirName, std::to_string(dir_.size()) + " bytes, shorter than the " +
                               std::to_string(DIR_HEADER_BYTES) + "-byte header");
      return;
    }
    uint16_t pageCount = platform::decode16(dir_.data());
    freeHead_ = platform::decode16(dir_.data() + 2);
    if (pageCount == 0 || pageCount > MAX_PAGES) {
      add(report_.dirName,
          "pageCount " + std::to_string(pageCount) + " outside 1.." + std::to_string(MAX_PAGES));
      return;
    }
    pageCount_ = pageCount;
    report_.pageCount = pageCount;
    leafCount_.assign(pageCount_, 0);
    onFree_.assign(pageCount_, false);

    if (!readTrie() || report_.stopped) return;
    uint64_t wanted = uint64_t{pageCount_} * pageSize_;
    if (pag_.size() < wanted) {
      add(report_.pagName, std::to_string(pag_.size()) + " bytes, less than pageCount " +
                               std::to_string(pageCount_) + " times page size " +
                               std::to_string(pageSize_));
    }
    walkFreeList();
    for (uint32_t p = 0; p < pageCount_ && !report_.stopped; ++p) {
      if (leafCount_[p] == 0 && !onFree_[p] && !freeListCut_) {
        add(report_.dirName,
            "page " + std::to_string(p) + " is named by no leaf and is not on the free list");
      }
    }
    for (uint32_t p = 0; p < pageCount_ && !report_.stopped; ++p) {
      if (leafCount_[p] > 0 && pageAvailable(p)) checkPage(static_cast<uint16_t>(p));
    }
  }

 private:
  void add(const std::string& file, std::string text) {
    if (report_.problems.size() >= MAX_PROBLEMS) {
      report_.stopped = true;
      return;
    }
    report_.problems.push_back(file.empty() ? std::move(text) : file + ": " + std::move(text));
  }

  bool pageAvailable(uint32_t p) const {
    return (uint64_t{p} + 1) * pageSize_ <= pag_.size();
  }
  uint16_t pageWord(uint32_t p, uint32_t offset) const {
    return platform::decode16(pag_.data() + size_t{p} * pageSize_ + offset);
  }

  // Pre-order with an explicit stack: a hostile file must not exhaust ours.
  bool readTrie() {
    size_t offset = DIR_HEADER_BYTES;
    std::vector<Slot> pending{{NO_NODE, false}};
    while (!pending.empty()) {
      if (nodes_.size() >= MAX_NODES) {
        add(report_.dirName, "trie has more than " + std::to_string(MAX_NODES) + " nodes");
        return false;
      }
      if (dir_.size() - offset < 2) {
        add(report_.dirName, "ends at byte " + std::to_string(dir_.size()) + " inside the trie");
        return false;
      }
      uint16_t flags = platform::decode16(dir_.data() + offset);
      offset += 2;
      Slot slot = pending.back();
      pending.pop_back();
      uint32_t index = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{flags});
      if (slot.parent != NO_NODE) {
        (slot.right ? nodes_[slot.parent].right : nodes_[slot.parent].left) = index;
      }
      if (flags & INTERNAL_FLAG) {
        pending.push_back({index, true});
        pending.push_back({index, false});
        continue;
      }
      uint16_t page = flags & NUMBER_MASK;
      if (page >= pageCount_) {
        add(report_.dirName, "leaf names page " + std::to_string(page) + ", pageCount is " +
                                 std::to_string(pageCount_));
      } else if (leafCount_[page]++ > 0) {
        add(report_.dirName, "page " + std::to_string(page) + " is named by more than one leaf");
      }
    }
    if (offset < dir_.size()) {
      add(report_.dirName, "trailing bytes after the trie, which ends at byte " +
                               std::to_string(offset));
    }
    return true;
  }

  void walkFreeList() {
    uint16_t page = freeHead_;
    if (page != NO_PAGE && page >= pageCount_) {
      add(report_.dirName, "freeHead " + std::to_string(page) + " is not a page (pageCount " +
                               std::to_string(pageCount_) + ")");
      return;
    }
    while (page != NO_PAGE && !report_.stopped) {
      if (!pageAvailable(page)) {  // the short page file is already reported
        freeListCut_ = true;
        return;
      }
      onFree_[page] = true;
      ++report_.freePages;
      std::string where = "page " + std::to_string(page);
      uint16_t used = pageWord(page, 0);
      if (used != 0) add(report_.pagName, where + ": free but used " + std::to_string(used));
      if (leafCount_[page] > 0) {
        add(report_.dirName, where + " is named by a leaf and is on the free list");
      }
      uint16_t next = pageWord(page, 2);
      if (next == NO_PAGE) return;
      if (next >= pageCount_) {
        add(report_.pagName, where + ": free-list link " + std::to_string(next) +
                                 " is not a page (pageCount " + std::to_string(pageCount_) + ")");
        return;
      }
      if (onFree_[next]) {
        add(report_.pagName,
            where + ": free-list link " + std::to_string(next) + " closes a cycle");
        return;
      }
      page = next;
    }
  }

  uint16_t leafPageOf(std::string_view key) const {
    uint32_t node = 0;
    while (nodes_[node].flags & INTERNAL_FLAG) {
      bool bit = keyBit(key, nodes_[node].flags & NUMBER_MASK);
      node = bit ? nodes_[node].right : nodes_[node].left;
    }
    return nodes_[node].flags & NUMBER_MASK;
  }

  void checkPage(uint16_t page) {
    std::string where = "page " + std::to_string(page);
    uint32_t used = pageWord(page, 0);
    uint32_t capacity = pageSize_ - 2;
    if (used > capacity) {
      add(report_.pagName, where + ": used " + std::to_string(used) + " exceeds " +
                               std::to_string(capacity));
      return;
    }
    const uint8_t* area = pag_.data() + size_t{page} * pageSize_ + 2;
    uint32_t pos = 0;
    while (pos < used && !report_.stopped) {
      uint32_t keySize = area[pos];
      uint32_t valueSize = pos + 1 + keySize < used ? area[pos + 1 + keySize] : 0;
      if (pos + 2 + keySize > used || pos + 2 + keySize + valueSize > used) {
        add(report_.pagName, where + ": pair at offset " + std::to_string(pos) +
                                 " runs past used " + std::to_string(used));
        return;
      }
      Pair pair;
      pair.page = page;
      pair.key.assign(reinterpret_cast<const char*>(area + pos + 1), keySize);
      pair.value.assign(reinterpret_cast<const char*>(area + pos + 2 + keySize), valueSize);
      std::string keyText = "key " + escapeBytes(pair.key);
      if (keySize == 0) {
        add(report_.pagName, where + ": empty key at offset " + std::to_string(pos));
      } else if (uint16_t home = leafPageOf(pair.key); home != page) {
        add(report_.pagName, where + ": " + keyText + " leads to page " + std::to_string(home));
      }
      auto [seen, fresh] = firstPage_.emplace(pair.key, page);
      if (!fresh) {
        add(report_.pagName,
            where + ": " + keyText + " already on page " + std::to_string(seen->second));
      }
      if (values_ == Values::HISTORY && valueSize != HISTORY_VALUE_BYTES) {
        add(report_.pagName, where + ": " + keyText + ": value of " + std::to_string(valueSize) +
                                 " bytes, not a history entry");
      }
      report_.pairs.push_back(std::move(pair));
      pos += 2 + keySize + valueSize;
    }
  }

  std::span<const uint8_t> dir_;
  std::span<const uint8_t> pag_;
  uint32_t pageSize_;
  Report& report_;
  Values values_;
  uint32_t pageCount_ = 0;
  uint16_t freeHead_ = NO_PAGE;
  bool freeListCut_ = false;  // the list ran into pages the page file lacks
  std::vector<Node> nodes_;
  std::vector<uint32_t> leafCount_;
  std::vector<bool> onFree_;
  std::unordered_map<std::string, uint16_t> firstPage_;
};

// Reads up to `limit` bytes from the start; a file that shrinks under us
// just gives fewer.
bool readPrefix(platform::Handle h, uint64_t limit, std::vector<uint8_t>& out) {
  int64_t size = platform::current().fileSize(h);
  if (size < 0) return false;
  uint64_t wanted = std::min<uint64_t>(static_cast<uint64_t>(size), limit);
  out.assign(static_cast<size_t>(wanted), 0);
  size_t done = 0;
  while (done < out.size()) {
    long got = platform::current().readAt(h, out.data() + done, out.size() - done,
                                          static_cast<int64_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  out.resize(done);
  return true;
}

std::string systemError(const std::string& name) {
  return name + ": " + platform::errorText(errno);
}

}  // namespace

bool checkDatabase(std::span<const uint8_t> dirBytes, std::span<const uint8_t> pagBytes,
                   uint32_t pageSize, Report& report, Values values) {
  Checker(dirBytes, pagBytes, pageSize, report, values).run();
  return report.sound();
}

FileStatus checkFiles(const std::string& base, uint32_t pageSize, Report& report,
                      std::string& error, Values values) {
  report.dirName = base + ".dir";
  report.pagName = base + ".pag";
  platform::Platform& os = platform::current();
  // The page file first: a writer holds its lock until the directory file
  // describes the pages, so under ours the directory file read next is the
  // one that goes with them. Both stay open while we read.
  platform::File pag(
      os.open(report.pagName.c_str(), platform::ACCESS_READ, platform::SHARE_DENY_WRITE, 0));
  const int pagErrno = errno;
  platform::File dir(
      os.open(report.dirName.c_str(), platform::ACCESS_READ, platform::SHARE_DENY_WRITE, 0));
  // When neither opens, the directory file is the one named.
  if (!dir.isOpen()) {
    error = systemError(report.dirName);
    return FileStatus::UNREADABLE;
  }
  if (!pag.isOpen()) {
    errno = pagErrno;
    error = systemError(report.pagName);
    return FileStatus::UNREADABLE;
  }
  // One byte past the largest sound file is enough to see that it is too long.
  std::vector<uint8_t> dirBytes;
  if (!readPrefix(dir.get(), MAX_DIR_BYTES + 1, dirBytes)) {
    error = systemError(report.dirName);
    return FileStatus::UNREADABLE;
  }
  uint64_t pagLimit = 0;
  if (dirBytes.size() >= 2) {
    uint32_t pageCount = platform::decode16(dirBytes.data());
    if (pageCount <= MAX_PAGES) pagLimit = uint64_t{pageCount} * pageSize;
  }
  std::vector<uint8_t> pagBytes;
  if (!readPrefix(pag.get(), pagLimit, pagBytes)) {
    error = systemError(report.pagName);
    return FileStatus::UNREADABLE;
  }
  return checkDatabase(dirBytes, pagBytes, pageSize, report, values) ? FileStatus::SOUND
                                                                     : FileStatus::DAMAGED;
}

HistoryEntry decodeHistory(std::string_view value) {
  HistoryEntry entry;
  if (value.size() != HISTORY_VALUE_BYTES) return entry;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(value.data());
  entry.position = static_cast<int32_t>(platform::decode32(p));
  entry.dayStamp = platform::decode32(p + 4);
  return entry;
}

std::string escapeBytes(std::string_view bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    uint8_t b = static_cast<uint8_t>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += DIGITS[b >> 4];
      out += DIGITS[b & 0xF];
    }
  }
  return out;
}

std::string hexBytes(std::string_view bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    uint8_t b = static_cast<uint8_t>(c);
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

std::string formatPair(const Pair& pair, Values values) {
  std::string line = escapeBytes(pair.key) + '\t';
  if (values == Values::HISTORY && pair.value.size() == HISTORY_VALUE_BYTES) {
    HistoryEntry entry = decodeHistory(pair.value);
    line += std::to_string(entry.dayStamp / 86400) + '\t' + std::to_string(entry.position);
  } else {
    line += hexBytes(pair.value);
  }
  return line;
}

}  // namespace dbmcheck
