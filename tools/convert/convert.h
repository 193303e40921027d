// convert: upgrades a store of the earlier release in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/newsgroup.h"
#include "store/spool.h"

// The most groups whose new files are synced and renamed in together.
constexpr size_t CONVERT_BATCH_GROUPS = 32;

// The program's work: exit status 0, or ends the process with 255.
int convertStore();

// Rewrites one group's overview file in the current record layout, in place
// on return. A missing overview file is skipped silently, as is one whose
// name is a symbolic link (what that leads to, convertStore settles at its
// end); a failure that would lose data ends the run with 255 and leaves the
// old file as it was.
void convertGroup(const Newsgroup& group);
// The same, reading the articles through day files held for the whole run.
void convertGroup(const Newsgroup& group, ArticleReader& articles);

// The number a Lines value starts with: leading white space, an optional
// sign, digits, kept modulo 2^16.
int16_t parseLines(const char* value);
