// Overview records: one article of a group's overview file, the reading of
// the earlier record layout and the writing of the current one.
//
// Both layouts follow an 8-byte file header, which the caller copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/text.h"
#include "platform/stream.h"
#include "store/newsgroup.h"
#include "store/shared_string.h"

class OverviewRecord {
 public:
  static constexpr uint8_t FLAG_STORED = 0x01;  // the one flag both layouts keep

  OverviewRecord() = default;
  virtual ~OverviewRecord() = default;
  OverviewRecord(const OverviewRecord&) = delete;
  OverviewRecord& operator=(const OverviewRecord&) = delete;

  int32_t reserved1 = 0;  // not stored in either layout
  int32_t reserved2 = 0;
  int32_t number = 0;
  SharedString subject;
  SharedString author;
  int32_t date = 0;      // seconds since 1970 UTC; current layout only
  OwnedText messageId;   // without angle brackets; the history key
  OwnedText references;  // null when there are none
  int32_t bytes = 0;     // article length from its spool prefix; current layout only
  OwnedText reservedText1;
  OwnedText reservedText2;
  OwnedText reservedText3;
  uint16_t reserved16 = 0;
  int16_t lines = 0;  // current layout only
  uint8_t reserved8 = 0;
  uint8_t flags = 0;  // four one-bit flags; only bit 0 is stored
};

// The full path of the group's overview file; empty when the group's
// overview-file name does not stay inside the overview directory (absolute,
// a drive letter, a ".." component with either separator, a directory on
// the way that is a symbolic link, or no name at all, such as "."). Every
// caller checks.
std::string overviewPath(const Newsgroup& group);
// The same for an overview-file name as active spells it.
std::string overviewPath(const char* overviewFile);
// The part of that rule the name's spelling decides, without asking the
// file system: not absolute, no drive letter, no ".." component, and some
// component other than ".".
bool overviewNameStaysInside(const char* name);

// The next record in the earlier layout; null when the file ends before a
// whole record was read.
std::unique_ptr<OverviewRecord> readOldRecord(platform::Stream& file);

// The next record in the current layout; null when the file ends before a
// whole record was read. A text line is read to its line feed however long
// it is (the first MAX_TEXT bytes kept), so a line the earlier layout's
// reads split and the conversion wrote whole reads back as written.
std::unique_ptr<OverviewRecord> readRecord(platform::Stream& file);
constexpr size_t MAX_TEXT = 65536;

// A record whose texts live in storage that the next reading into it reuses:
// for a run over many records without an allocation for each. Its texts are
// those OverviewRecord's fields would hold (an absent one empty).
struct ReusableRecord {
  int32_t number = 0;
  std::string subject;
  std::string author;
  int32_t date = 0;
  std::string messageId;
  std::string references;
  int32_t bytes = 0;
  int16_t lines = 0;
  uint8_t flags = 0;
};
// readOldRecord into such a record; false where that gives null. The fields
// the earlier layout does not hold are left as they were.
bool readOldRecord(platform::Stream& file, ReusableRecord& record);

// The same readings for a reader that needs only each record's Message-ID,
// as the record's messageId would hold it: nothing else is kept, and `id`'s
// storage is reused. False where those give null.
bool readOldMessageId(platform::Stream& file, std::string& id);
bool readMessageId(platform::Stream& file, std::string& id);

// Appends the record in the current layout. False when the stream could not
// take every byte.
[[nodiscard]] bool writeRecord(platform::Stream& file, const OverviewRecord& record);
[[nodiscard]] bool writeRecord(platform::Stream& file, const ReusableRecord& record);
// The bytes writeRecord would write for the record, appended to `out`.
void appendRecord(std::string& out, const ReusableRecord& record);
