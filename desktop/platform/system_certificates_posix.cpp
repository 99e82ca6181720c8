// Linux and macOS: OpenSSL's default certificate file and folder.
#include "platform/system_certificates.hpp"

#include <openssl/err.h>

namespace norv::platform {

int add_system_certificates(X509_STORE* store) {
  if (store) X509_STORE_set_default_paths(store);
  ERR_clear_error();
  return 0;
}

}  // namespace norv::platform
