// The program's Ed25519 public key, fixed when the program is built: the
// CMake cache variable NORV_RELEASE_PUBLIC_KEY (README: "Releases").

#include "update/updater.hpp"

#ifndef NORV_RELEASE_PUBLIC_KEY
#error "NORV_RELEASE_PUBLIC_KEY is not defined"
#endif

namespace norv {

const char* release_public_key() { return NORV_RELEASE_PUBLIC_KEY; }

}  // namespace norv
