// Error texts for the messages the tools write themselves.
//
// errno values keep their C library text. A few conditions have no errno of
// their own; the platform reports them with the codes below, which lie past
// every errno the system uses, and they read as what they are.
#pragma once

namespace platform {

// Texts for err, an errno or one of the platform's own codes.
const char* errorText(int err);

}  // namespace platform
