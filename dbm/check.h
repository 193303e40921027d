// Consistency checks of the database engine. A failed check is a programming
// error: it is reported the way the standard assert reports, naming the
// module, and the program aborts.
#pragma once

namespace dbm {

[[noreturn]] void checkFailed(const char* condition, int line);

}  // namespace dbm

#define DBMPP_CHECK(condition) ((condition) ? static_cast<void>(0) : ::dbm::checkFailed(#condition, __LINE__))
