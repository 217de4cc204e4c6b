#include <windows.h>

#include <wincrypt.h>

#include <cstdlib>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "orvalent/net/system_trust.hpp"

namespace orvalent::net {

// OpenSSL knows nothing of the Windows store: the "ROOT" store's certificates
// are copied into the context's own store. Certificates OpenSSL cannot read,
// or has already, are skipped. SSL_CERT_FILE adds a bundle, as it does for
// OpenSSL's own tools; OpenSSL's compiled-in folders are not read.
void trustSystemRoots(SSL_CTX* ctx) {
  if (const char* file = std::getenv(X509_get_default_cert_file_env()); file != nullptr && *file != '\0') {
    (void)SSL_CTX_load_verify_locations(ctx, file, nullptr);
  }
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
