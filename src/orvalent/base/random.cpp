#include "orvalent/base/random.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <sys/random.h>
#else
#include <openssl/err.h>
#include <openssl/rand.h>
#endif

namespace orvalent {

// On Linux straight from the kernel: OpenSSL's generator keeps per-thread state
// on the engine threads that outlives its clean-up at exit.
Expected<void> secureRandom(std::span<std::uint8_t> out) {
#if defined(__linux__)
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("random source: ") + std::strerror(errno));
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
#else
  if (out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  char text[256] = "random source failed";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  return fail(text);
#endif
}

}  // namespace orvalent
