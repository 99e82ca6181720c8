#pragma once

// The system's own trusted certificates, added to OpenSSL's store that TLS
// connections verify against (libcurl uses OpenSSL on every system).

#include <openssl/x509.h>

namespace norv::platform {

// Adds the system's trusted certificates to `store`: the default certificate
// file and folder of OpenSSL on Linux and macOS; the ROOT and CA stores on
// Windows. Certificates that cannot be read are skipped; the store keeps
// what it held. Returns how many certificates were added where that is known
// (Windows), else 0.
int add_system_certificates(X509_STORE* store);

}  // namespace norv::platform
