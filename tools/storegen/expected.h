// What rehist and convert must compute from what the generator wrote, all in
// one place. Each rule is restated here from the reading rules and applied to
// the values the generator chose, never to the bytes it wrote: the store
// library's parsers are what the tests check, so they must not supply the
// answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "tools/storegen/calendar.h"
#include "tools/storegen/storegen.h"

namespace storegen {

// Readers take lines in reads of this many characters.
inline constexpr size_t LINE_CHUNK = 511;

// The Date value convert must store for a header written in form, from the
// local time written and the zone it was written for (minutes east of UTC).
int32_t expectedDate(DateForm form, const Civil& local, int zoneMinutes);

// The Lines value convert must store when written is the number written.
int16_t expectedLines(LinesForm form, uint32_t written);

// Whether rehist takes the key written in form into history.
bool expectedIndexed(IdForm form);

// History keeps, for each key, the last article scanned with it (lastByKey:
// key to article index); convert finds that article for every record that
// names the key. Marks the winners and links the records.
void linkHistory(Manifest& manifest, const std::unordered_map<std::string, uint32_t>& lastByKey);

}  // namespace storegen
