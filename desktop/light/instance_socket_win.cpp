// Windows binding: without SO_EXCLUSIVEADDRUSE another process could bind
// the hand-off port beside the primary by asking for address reuse.

#include <winsock2.h>

#include "light/instance.hpp"

namespace norv {

bool set_exclusive_address_use(int socket) {
  BOOL on = TRUE;
  return setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                    sizeof on) == 0;
}

}  // namespace norv
