// Error texts for the messages the tools write themselves.
//
// errno values keep their C library text. A few conditions have no errno of
// their own; the platform reports them with the codes below, which lie past
// every errno the system uses, and they read as what they are.
#pragma once

namespace platform {

// A symbolic link where a file was to be created, truncated or replaced.
constexpr int ERR_SYMLINK = 0x10001;
// A FIFO, device or socket where a file was to be read or written.
constexpr int ERR_NOT_REGULAR = 0x10002;
// Another program holds the file with a sharing mode that excludes this open
// (DOS's sharing violation).
constexpr int ERR_LOCKED = 0x10003;
// A file read or written through a mapping that another program cut short
// meanwhile: the bytes past its new end are gone.
constexpr int ERR_SHRUNK = 0x10004;
// A file that would be rewritten in place while it has other names (hard
// links): whatever those names stand for would be rewritten with it.
constexpr int ERR_LINKED = 0x10005;

// Texts for err, an errno or one of the platform's own codes.
const char* errorText(int err);

// The number to print where a message shows an error number: the platform's
// own codes as the nearest errno, so the numbers stay those of the C library.
int errnoNumber(int err);

// An open refused although the file is there: a sharing conflict, a missing
// permission, a link or a file that is not a regular one. DOS's "access
// denied", as opposed to a file that cannot be found.
bool accessDenied(int err);

}  // namespace platform
