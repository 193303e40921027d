// The generated stores that the crash and power-loss sweeps run over: small
// enough that a run after every one of their calls stays affordable.
#pragma once

#include "tools/convert/convert.h"
#include "tools/storegen/storegen.h"

namespace samples {

// A few groups, each put in place alone as the first groups of every run are.
inline storegen::GenOptions fewGroups() {
  storegen::GenOptions o;
  o.seed = 23;
  o.articles = 40;
  o.groups = 4;
  o.days = 3;
  o.missingFraction = 0.05;
  o.oddOverviews = true;
  return o;
}

// More groups than the largest batch holds, so that full batches and a
// partial one follow the first small ones.
inline storegen::GenOptions fullBatches() {
  storegen::GenOptions o = fewGroups();
  o.seed = 31;
  o.articles = 80;
  o.groups = 2 * CONVERT_BATCH_GROUPS + 3;
  o.days = 2;
  return o;
}

}  // namespace samples
