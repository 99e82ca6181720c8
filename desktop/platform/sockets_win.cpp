/*
 * Asks Windows to keep a listener's port exclusive, an option that has to be set before bind.
 */
#include <winsock2.h>

#include "platform/sockets.hpp"

namespace norv::platform {

void exclusive_listener_options(std::intptr_t socket) {
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof(on));
}

}  // namespace norv::platform
