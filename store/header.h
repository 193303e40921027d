// Single header values from an article in a spool file, and the Date value
// as seconds since 1970 UTC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "platform/stream.h"

// True when the line starts with the first `count` characters of `name`
// (ASCII case ignored), followed by a colon and a blank or tab.
bool matchHeaderName(const char* line, const char* name, int count);

// The value of the first field `name` in the header block of the article whose
// text starts at `start`, continuation lines joined by line feeds; null when
// the header block has no such field. Leaves the file position after the
// lines it read.
OwnedText findHeader(platform::Stream& file, int32_t start, const char* name);

// A field looked up by findHeaders: its value and whether it was there.
struct HeaderField {
  explicit HeaderField(const char* fieldName) : name(fieldName) {}
  const char* name;
  std::string value;
  bool found = false;
};
constexpr size_t MAX_HEADER_FIELDS = 8;

// The values of up to MAX_HEADER_FIELDS fields at once, each as findHeader
// finds it, in one pass over the header block. The fields' strings keep
// their storage from one call to the next.
void findHeaders(platform::Stream& file, int32_t start, HeaderField* fields, size_t n);

// Ends the text at its first line feed, if any; returns the text.
char* cutAtNewline(char* text);

// A Date value ("[Wdy, ]dd Mon yyyy hh:mm:ss zone" or "dd Mon yyyy") as seconds
// since 1970 UTC; -1 when it holds neither form.
int32_t parseDate(const char* text);
// The same by the general scan alone, which parseDate shortens for the common
// form; for the tests that hold the two equal.
int32_t parseDateGenerally(const char* text);
