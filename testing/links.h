// What a test asks of a name without following it: a link planted there
// must be seen as the link, not as what it points to.
#pragma once

#include <sys/stat.h>

#include <string>

namespace testsupport {

inline bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// True for anything under the name, a dangling link included.
inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace testsupport
