#pragma once
// The certificate authorities the system trusts, for a TLS client context.
#include <openssl/types.h>

namespace orvalent::net {

// Adds the system's trusted roots to ctx; with none found, every server
// certificate fails verification (never the other way round).
void trustSystemRoots(SSL_CTX* ctx);

}  // namespace orvalent::net
