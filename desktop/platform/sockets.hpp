#pragma once

#include <cstdint>

namespace norv::platform {

// Socket options of a loopback listener whose port must not be shared with
// another local process: never the address-reuse option; on Windows
// SO_EXCLUSIVEADDRUSE set to 1. Call on the socket before binding it.
// `socket` is the system's socket handle (an int on POSIX, a SOCKET on Windows).
void exclusive_listener_options(std::intptr_t socket);

}  // namespace norv::platform
