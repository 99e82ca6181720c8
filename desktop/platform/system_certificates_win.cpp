// Windows: the certificates of the system stores ROOT (trusted roots) and CA
// (intermediates), as the current user sees them.
#include <windows.h>
#include <wincrypt.h>

#include <memory>

#include <openssl/err.h>

#include "platform/system_certificates.hpp"

namespace norv::platform {

namespace {

struct StoreClose {
  void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

int add_store(X509_STORE* store, const wchar_t* name) {
  std::unique_ptr<void, StoreClose> system(CertOpenSystemStoreW(0, name));
  if (!system) return 0;
  int added = 0;
  // CertEnumCertificatesInStore frees the previous context itself.
  for (PCCERT_CONTEXT ctx = CertEnumCertificatesInStore(system.get(), nullptr); ctx;
       ctx = CertEnumCertificatesInStore(system.get(), ctx)) {
    if (ctx->dwCertEncodingType != X509_ASN_ENCODING) continue;
    const unsigned char* der = ctx->pbCertEncoded;
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &der, static_cast<long>(ctx->cbCertEncoded)));
    // A certificate the store holds already fails to add again: not counted.
    if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  return added;
}

}  // namespace

int add_system_certificates(X509_STORE* store) {
  if (!store) return 0;
  int added = add_store(store, L"ROOT") + add_store(store, L"CA");
  ERR_clear_error();
  return added;
}

}  // namespace norv::platform
