/*
 * Checks that trustSystemRoots puts the certificate named by SSL_CERT_FILE into a context's store.
 * The test parses the certificate from memory, sets the variable just for that call, then searches
 * the store for an equal certificate.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "orvalent/net/system_trust.hpp"
#include "support/env.hpp"
#include "support/tls_cert.hpp"

namespace orvalent::net {
namespace {

bool inStore(X509_STORE* store, X509* cert) {
  auto* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // A store can hold revocation lists beside certificates. For those this gives null, which has
    // to be ruled out before X509_cmp.
    X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (c != nullptr && X509_cmp(c, cert) == 0) return true;
  }
  return false;
}

// SSL_CERT_FILE adds a bundle everywhere; on Windows the "ROOT" store's
// certificates come beside it.
TEST(SystemTrust, TheBundleOfSSLCertFileAndOnWindowsTheRootStore) {
  const auto& tc = orvalent::testing::testCert();
  BIO* bio = BIO_new_mem_buf(tc.certPem.data(), static_cast<int>(tc.certPem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  orvalent::testing::setEnv("SSL_CERT_FILE", tc.certFile);
  trustSystemRoots(ctx);
  orvalent::testing::unsetEnv("SSL_CERT_FILE");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  EXPECT_TRUE(inStore(store, cert));
#ifdef _WIN32
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1);
#endif
  // Frees the store along with the context, so the store pointer is not used after this.
  SSL_CTX_free(ctx);
  X509_free(cert);
}

}  // namespace
}  // namespace orvalent::net
