// One entry of the group list, as read from a line of the active file.
#pragma once

#include <cstdint>

#include "common/list.h"
#include "common/text.h"

struct Newsgroup {
  OwnedText name;          // first token
  OwnedText overviewFile;  // relative to the overview directory
  uint32_t period1 = 0;    // seconds
  uint32_t period2 = 0;    // seconds; 0 when the line has no fourth token
  OwnedText option;        // null when the line has no fifth token

  static constexpr uint32_t SECONDS_PER_DAY = 86400;

  // Built from the scanned values: periods in days (the product keeps its
  // low 32 bits); an empty or null option is absent.
  Newsgroup(const char* name, const char* overviewFile, uint16_t days1, uint16_t days2,
            const char* option);
  Newsgroup(const Newsgroup& other);
  Newsgroup& operator=(const Newsgroup& other);
  Newsgroup(Newsgroup&&) noexcept = default;
  Newsgroup& operator=(Newsgroup&&) noexcept = default;
  ~Newsgroup() = default;
};
