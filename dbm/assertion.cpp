/*
 * Prints the failed condition to stderr, then aborts.
 */
#include "dbm/assertion.h"

#include <cstdio>
#include <cstdlib>

namespace dbm {

void assertionFailed(const char* condition, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, "DBMPP", line);
  // abort may leave buffered output unwritten.
  std::fflush(stderr);
  std::abort();
}

}  // namespace dbm
