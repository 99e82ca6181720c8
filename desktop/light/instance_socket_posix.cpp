#include "light/instance.hpp"

namespace norv {

// POSIX systems refuse a second bind of a bound address unless both sockets
// ask for reuse; the listener never asks, so nothing is needed here.
bool set_exclusive_address_use(int) { return true; }

}  // namespace norv
