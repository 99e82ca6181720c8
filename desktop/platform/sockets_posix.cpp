#include "platform/sockets.hpp"

namespace norv::platform {

// POSIX systems never share a bound port without SO_REUSEADDR/SO_REUSEPORT,
// so leaving every option unset is exclusive already.
void exclusive_listener_options(std::intptr_t) {}

}  // namespace norv::platform
