#include <windows.h>

#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "orvalent/net/system_trust.hpp"

namespace orvalent::net {

// OpenSSL knows nothing of the Windows store: the "ROOT" store's certificates
// are copied into the context's own store. Certificates OpenSSL cannot read,
// or has already, are skipped.
void trustSystemRoots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE sys = ::CertOpenSystemStoreW(0, L"ROOT");
  if (sys == nullptr) return;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(sys, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;
    (void)X509_STORE_add_cert(store, x);
    X509_free(x);
  }
  ::CertCloseStore(sys, 0);
}

}  // namespace orvalent::net
