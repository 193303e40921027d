// rehist: rebuilds the history database (Message-ID -> article position)
// from the day files of the spool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/stream.h"

// Stream buffer for the day files: read front to back with seeks over the
// bodies; the bodies are short, so a window of many records saves reads.
constexpr size_t SCAN_BUFFER = 65536;

// Free space below this counts as running low.
constexpr uint32_t LOW_SPACE_LIMIT = 65536;

// The program's work: exit status 0, or ends the process with 255.
int rebuildHistory();

// Free bytes of the file system that holds path; 0 when the query fails.
uint32_t driveFreeBytes(const char* path);

// Charges bytes against the free space measured at start; stops the run when
// it falls below LOW_SPACE_LIMIT.
void diskGuard(uint32_t bytes);

// Indexes every article of one day file.
void scanDayFile(const char* path, uint32_t dayStamp);

// Indexes one article; the file stands right behind its length prefix and is
// left at the next one. 0 when an entry was stored, 2 when skipped.
int indexArticle(platform::Stream& file, int32_t length, uint32_t dayStamp);
