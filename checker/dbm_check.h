// An independent reader and checker of a database file pair (base.dir and
// base.pag). It shares no code with the engine, so tests can use it as an
// oracle on files the engine wrote. It never writes either file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dbmcheck {

constexpr uint32_t MAX_PAGES = 32768;             // 15-bit page numbers
constexpr uint32_t MAX_NODES = 2 * MAX_PAGES - 1; // a full trie over MAX_PAGES leaves
constexpr size_t DIR_HEADER_BYTES = 4;
constexpr size_t MAX_DIR_BYTES = DIR_HEADER_BYTES + 2 * MAX_NODES;
constexpr uint32_t DEFAULT_PAGE_SIZE = 2048;
constexpr uint32_t MIN_PAGE_SIZE = 4;             // room for `used` and a free-list link
constexpr uint32_t MAX_PAGE_SIZE = 65535;
constexpr size_t MAX_PROBLEMS = 20;
constexpr uint16_t NO_PAGE = 0xFFFF;
constexpr size_t HISTORY_VALUE_BYTES = 8;
// The whole directory file while a rebuild of the pair has begun and not
// ended: page count 0, then a line of text.
constexpr char REBUILD_MARKER[] = "\0\0\xFF\xFF" "rebuild in progress\n";
constexpr size_t REBUILD_MARKER_BYTES = sizeof REBUILD_MARKER - 1;

// How values are judged: any bytes, or 8-byte history entries.
enum class Values { ANY, HISTORY };

struct Pair {
  uint16_t page = 0;
  std::string key;    // raw bytes
  std::string value;  // raw bytes
};

struct Report {
  // Names put in front of problem lines; the file wrapper sets them to the
  // paths it opened.
  std::string dirName = ".dir";
  std::string pagName = ".pag";

  uint16_t pageCount = 0;
  uint32_t freePages = 0;
  std::vector<Pair> pairs;  // page order, then pair order; complete only when sound
  std::vector<std::string> problems;
  bool stopped = false;  // more than MAX_PROBLEMS were found; the rest were not looked for

  bool sound() const { return problems.empty(); }
};

// Checks a pair held in memory. Problem lines give pair offsets within the
// pair area (the frame `used` counts in), and stop after MAX_PROBLEMS. Never reads outside the two spans, whatever
// they hold. Returns report.sound().
bool checkDatabase(std::span<const uint8_t> dirBytes, std::span<const uint8_t> pagBytes,
                   uint32_t pageSize, Report& report, Values values = Values::ANY);

enum class FileStatus { SOUND, DAMAGED, UNREADABLE };

// Opens base + ".pag", then base + ".dir", read-only (deny write, so nobody
// changes them under us) and checks them. UNREADABLE leaves a message naming
// the file and the system's error in `error`.
FileStatus checkFiles(const std::string& base, uint32_t pageSize, Report& report,
                      std::string& error, Values values = Values::ANY);

struct HistoryEntry {
  int32_t position = 0;
  uint32_t dayStamp = 0;
};

// Only for values of HISTORY_VALUE_BYTES bytes.
HistoryEntry decodeHistory(std::string_view value);

// Printable bytes stay; tab, backslash and the rest become \xHH.
std::string escapeBytes(std::string_view bytes);
std::string hexBytes(std::string_view bytes);

// One output line without its newline: KEY<TAB>HEX, or with Values::HISTORY
// KEY<TAB>DAY<TAB>POSITION for 8-byte values (others fall back to hex).
std::string formatPair(const Pair& pair, Values values);

}  // namespace dbmcheck
