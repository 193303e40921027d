// DOS names over a case-sensitive file system: a path whose exact spelling
// does not exist is looked up component by component, each one that is
// missing replaced by its unique case-insensitive match. Private to the
// platform library.
#pragma once

#include <string>

namespace platform {

// A DOS path may use '\'; POSIX only knows '/'.
std::string normalise(const char* path);

// dir and name with one '/' between them; name alone for an empty dir.
std::string joinName(const std::string& dir, const std::string& name);

// True when something has this exact name; a link counts, not followed.
bool nameExists(const std::string& path);

enum class Resolution {
  FOUND,           // every component exists (exactly or as a unique case variant)
  LAST_MISSING,    // the directory exists; no name in it matches the last component
  LAST_AMBIGUOUS,  // the directory exists; several case variants, none exact
  MISSING,         // a directory on the way does not exist (errno set)
};

// Walks the path component by component, replacing each one that does not
// exist under its exact spelling by its unique case-insensitive match. For
// LAST_MISSING and LAST_AMBIGUOUS, `out` is the resolved directory joined
// with the last component as the caller spelled it.
Resolution resolve(const std::string& path, std::string& out);

// Resolves a name that must exist; false with errno ENOENT otherwise.
bool resolveExisting(const std::string& path, std::string& out);

}  // namespace platform
