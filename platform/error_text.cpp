#include "platform/error_text.h"

#include <cerrno>
#include <cstring>

namespace platform {

const char* errorText(int err) {
  switch (err) {
    case ERR_SYMLINK: return "is a symbolic link, not replaced";
    case ERR_NOT_REGULAR: return "not a regular file";
    case ERR_LOCKED: return "locked by another program";
    case ERR_SHRUNK: return "cut short by another program while in use";
    case ERR_LINKED: return "has other names (hard links), not rewritten in place";
    default: return std::strerror(err);
  }
}

int errnoNumber(int err) {
  switch (err) {
    case ERR_SYMLINK: return ELOOP;
    case ERR_NOT_REGULAR: return EINVAL;
    case ERR_LOCKED: return EACCES;
    case ERR_SHRUNK: return EIO;
    case ERR_LINKED: return EMLINK;
    default: return err;
  }
}

bool accessDenied(int err) {
  return err == EACCES || err == ERR_LOCKED || err == ERR_SYMLINK || err == ERR_NOT_REGULAR ||
         err == ERR_LINKED;
}

}  // namespace platform
