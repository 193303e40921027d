#include "platform/error_text.h"

#include <cstring>

namespace platform {

const char* errorText(int err) { return std::strerror(err); }

}  // namespace platform
