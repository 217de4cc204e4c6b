#include <openssl/ssl.h>

#include "orvalent/net/system_trust.hpp"

namespace orvalent::net {

// OpenSSL's default paths are the distribution's store (and SSL_CERT_FILE / SSL_CERT_DIR).
void trustSystemRoots(SSL_CTX* ctx) { (void)SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace orvalent::net
