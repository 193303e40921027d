// The headers whose values the tools read, in the forms real articles had.
// Each maker returns the header's text (lines ending in "\n", empty when the
// form writes no header) together with what the tools must derive from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/storegen/rng.h"
#include "tools/storegen/storegen.h"

namespace storegen {

struct DateHeader {
  std::string text;
  DateForm form = DateForm::MISSING;
  int32_t value = 0;  // what convert stores
};

// The Date header of an article that arrived on day: posted some time that
// day, less a propagation delay.
DateHeader makeDateHeader(Rng& rng, uint32_t day);

struct LinesHeader {
  std::string text;
  LinesForm form = LinesForm::MISSING;
  int16_t value = 0;  // what convert stores
};

// The Lines header of a body of lineCount lines.
LinesHeader makeLinesHeader(Rng& rng, uint32_t lineCount);

// The form of an article's Message-ID header, before the generator's own
// overrides (the bad keys it plants, reposts).
IdForm pickIdForm(Rng& rng);

struct IdHeader {
  std::string text;
  bool indexed = false;  // rehist takes key into history
  std::string key;       // set when indexed
};

// The Message-ID header for key id written in form.
IdHeader makeIdHeader(Rng& rng, IdForm form, const std::string& id);

// The References header for refs (keys without brackets), folded the way
// posting software did; empty when refs is.
std::string makeReferencesHeader(Rng& rng, const std::vector<std::string>& refs);

}  // namespace storegen
