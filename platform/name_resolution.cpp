#include "platform/name_resolution.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/ascii.h"

namespace platform {

std::string normalise(const char* path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

std::string joinName(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool nameExists(const std::string& path) {
  struct stat st;
  return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Resolution resolve(const std::string& path, std::string& out) {
  // Most names are spelled as they are on disk: one call instead of one per
  // component.
  if (!path.empty() && nameExists(path)) {
    out = path;
    return Resolution::FOUND;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.emplace_back(path, i, j - i);
    i = j + 1;
  }
  std::string prefix = (!path.empty() && path[0] == '/') ? "/" : "";
  if (parts.empty()) {
    out = prefix.empty() ? path : prefix;
    if (nameExists(out.empty() ? "." : out)) return Resolution::FOUND;
    errno = ENOENT;
    return Resolution::MISSING;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    const bool last = k + 1 == parts.size();
    std::string candidate = joinName(prefix, parts[k]);
    if (nameExists(candidate)) {
      prefix = std::move(candidate);
      continue;
    }
    if (errno != ENOENT) return Resolution::MISSING;
    DIR* dir = ::opendir(prefix.empty() ? "." : prefix.c_str());
    if (dir == nullptr) {
      if (errno != ENOENT && errno != ENOTDIR) return Resolution::MISSING;
      errno = ENOENT;
      return Resolution::MISSING;
    }
    std::string match;
    int matches = 0;
    while (struct dirent* e = ::readdir(dir)) {
      if (ascii::equalIgnoringCase(e->d_name, parts[k].c_str())) {
        if (++matches == 1) match = e->d_name;
      }
    }
    ::closedir(dir);
    if (matches == 1) {
      prefix = joinName(prefix, match);
      continue;
    }
    if (last) {
      out = std::move(candidate);
      return matches == 0 ? Resolution::LAST_MISSING : Resolution::LAST_AMBIGUOUS;
    }
    errno = ENOENT;
    return Resolution::MISSING;
  }
  out = std::move(prefix);
  return Resolution::FOUND;
}

bool resolveExisting(const std::string& path, std::string& out) {
  Resolution r = resolve(path, out);
  if (r == Resolution::FOUND) return true;
  if (r != Resolution::MISSING) errno = ENOENT;
  return false;
}

}  // namespace platform
