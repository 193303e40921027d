// The engine's assertion. A failed one is a programming error: it is
// reported the way the standard assert reports, naming the module, and the
// program aborts. (Not to be confused with the checker of database files,
// which reports damage and goes on.)
#pragma once

namespace dbm {

[[noreturn]] void assertionFailed(const char* condition, int line);

}  // namespace dbm

#define DBMPP_ASSERT(condition) ((condition) ? static_cast<void>(0) : ::dbm::assertionFailed(#condition, __LINE__))
