// Store generator: writes a realistic news store in the earlier release's
// layout (active, config, overview files in the earlier record layout, the
// spool day files) and describes what it wrote in a Manifest, so that tests
// and benchmarks can predict exactly what rehist and convert must produce.
//
// The manifest is an independent oracle: every expected value in it comes
// from what the generator chose to write (the instant, the form of the Date
// header, the Lines header text), never from the store library's parsers.
// The rules it applies to them are in expected.h.
//
// Output is a pure function of GenOptions: the same options give the same
// bytes on every platform and library version (own PRNG, own formatting).

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// daysFromCivil and civilFromDays: the oracle's calendar, exposed for its own
// tests.
#include "tools/storegen/calendar.h"

namespace storegen {

// How the spool file chosen by GenOptions::cutDayFile ends.
enum class CutMode : uint8_t {
  NONE,
  IN_PREFIX,  // two stray bytes of a length prefix after the last article
  IN_BODY,    // the last article's body stops before its stated length
};

struct GenOptions {
  uint64_t seed = 1;
  uint32_t articles = 2000;
  uint32_t groups = 12;
  uint32_t days = 14;
  // Day number (seconds since 1970 / 86400) of the first day file. Later
  // days follow with occasional gaps. The default run crosses day 10000, so
  // a scan in name order instead of numeric order shows.
  uint32_t firstDay = 9990;
  uint32_t averageBodyBytes = 600;
  // Body sizes spread as in a real spool instead of around averageBodyBytes:
  // most between a few hundred bytes and a few KB (1.3 KB the median), one
  // in 400 a binary or digest of 20 KB to 490 KB; articles of about 2.6 KB
  // on average, headers included.
  bool realSizes = false;
  // Share of overview records that name a Message-ID absent from the spool.
  double missingFraction = 0.005;
  // Capital file names, as in a store copied from a DOS disk: ACTIVE,
  // CONFIG, OVERVIEW, NEWS and the overview files. The active file's
  // contents keep the names in lower case.
  bool upperCaseNames = false;
  // CR LF line ends in active and config.
  bool dosLineEnds = false;
  bool writeConfig = true;

  // Nasty extras for tests, all off by default.
  CutMode cutDayFile = CutMode::NONE;  // applies to a day file in the middle
  bool strayNewsEntries = false;  // a non-digit file and a digit-named subdirectory in news/
  bool badMessageIds = false;     // articles with an empty key "<>" and a key over 255 bytes
  // With at least 4 groups: the last group has no overview file, the one
  // before it a header-only file, the one before that a last record cut
  // inside its references line.
  bool oddOverviews = false;
};

// The Date header as written; decides what parsing it must yield.
enum class DateForm : uint8_t {
  NUMERIC_ZONE,  // "Mon, 12 Dec 1994 10:00:00 +0100", weekday optional: exact instant
  SHORT_YEAR,    // "12 Dec 94 10:00:00 -0500": exact instant
  FOLDED,        // numeric-zone date split over a continuation line: exact instant
  ZONE_NAME,     // "... 10:00:00 GMT": local time read at zone -0500
  NO_SECONDS,    // "Tue, 3 Jan 1995 09:30 EST": the date alone, 00:00:00 at zone -0500
  RFC850,        // "Monday, 12-Dec-94 10:00:00 GMT": unreadable, -1
  NO_DIGITS,     // "unknown": -1
  MISSING,       // no Date header (or only an empty one): 0
};

enum class LinesForm : uint8_t {
  PLAIN,      // "Lines: 42"
  PADDED,     // "Lines:   42" or a tab: still 42
  WITH_WORD,  // "Lines:  42 lines": 42
  SIGNED,     // "Lines: +42": 42
  LARGE,      // a count past 16 bits, taken modulo 2^16 as int16
  NO_BLANK,   // "Lines:42": not a header match, 0
  MISSING,    // 0
};

enum class IdForm : uint8_t {
  PLAIN,          // "Message-ID: <key>", name case and blanks vary
  COMMENT,        // "<key> (comment)"
  TEXT_BEFORE,    // "word <key>"
  NO_CLOSE,       // "<key" without ">": the key runs to the end of the value
  TWICE,          // two Message-ID headers: the first counts
  NO_BRACKET,     // "key" without "<": skipped
  FOLDED_EMPTY,   // "Message-ID:" then "\t<key>" on a continuation line: not found, skipped
  NO_HEADER,      // skipped
  EMPTY_KEY,      // "<>": skipped (empty key)
  LONG_KEY,       // key over 255 bytes: skipped
};

struct ArticleInfo {
  uint32_t day = 0;      // day number; the day file is named by it
  uint32_t offset = 0;   // offset of the 4-byte length prefix in the day file
  int32_t length = 0;    // N, the value of the length prefix
  // History key as rehist takes it from the Message-ID header; meaningful
  // only when indexed.
  std::string key;
  bool indexed = false;  // rehist stores an entry for this article
  bool winner = false;   // indexed and the last one scanned with its key
  bool truncated = false;  // the file ends before offset + 4 + length
  int32_t date = 0;      // what convert must derive from the Date header
  int16_t lines = 0;     // what convert must derive from the Lines header
  DateForm dateForm = DateForm::MISSING;
  LinesForm linesForm = LinesForm::MISSING;
  IdForm idForm = IdForm::PLAIN;
};

struct OverviewEntry {
  uint32_t number = 0;
  uint8_t flagByte = 0;  // as written; only bit 0 is carried
  std::string subject;
  std::string author;
  std::string messageId;   // as written in the record
  std::string references;  // as written (may exceed 511 characters)
  // Index into Manifest::articles of the article convert must find for
  // messageId (the winner of that key), or -1 when history will not hold it.
  int32_t article = -1;
  bool complete = true;  // false: the file ends inside this record
};

struct GroupInfo {
  std::string name;
  std::string overviewFile;  // as named in active
  std::string diskFile;      // as named on disk (capitals with upperCaseNames)
  uint16_t period1 = 0;      // days, as written in active
  uint16_t period2 = 0;      // 0 when the line has three tokens
  std::string option;        // empty when the line has fewer than five tokens
  uint32_t header1 = 0;
  uint32_t header2 = 0;
  bool overviewWritten = true;
  std::vector<OverviewEntry> records;
};

struct DayFileInfo {
  uint32_t day = 0;
  uint64_t size = 0;   // bytes in the file
  CutMode cut = CutMode::NONE;
};

struct Manifest {
  // Names on disk, relative to the home directory.
  std::string activeName;
  std::string configName;  // empty when no config was written
  std::string overviewDirName;
  std::string newsDirName;
  std::vector<std::string> strayNewsEntries;  // names under news/ that are not day files
  std::vector<DayFileInfo> dayFiles;           // ascending day numbers
  std::vector<ArticleInfo> articles;           // scan order: day ascending, offset ascending
  std::vector<GroupInfo> groups;               // active file order
  uint64_t spoolBytes = 0;
};

// Writes a store under homeDir, which must not exist or be empty. Fills *out
// when out is not null. On failure returns false and says why in *error.
bool generateStore(const GenOptions& options, const std::string& homeDir, Manifest* out,
                   std::string* error);

// A text dump of the manifest, one tab-separated line per day file, article,
// group and record; texts escaped as \t \n \r \\ and bytes below 0x20 as \xHH.
bool writeManifest(const Manifest& manifest, const std::string& path, std::string* error);

// The 8-byte history value rehist must store for an indexed article:
// position (offset of the length prefix) and day stamp, little-endian.
std::string historyValue(const ArticleInfo& article);

// The exact bytes convert must leave in the group's overview file: the
// header unchanged, then every complete record in the current layout.
std::string expectedConvertedOverview(const GroupInfo& group, const Manifest& manifest);

}  // namespace storegen
