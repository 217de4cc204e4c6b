#include <cerrno>
#include <cstring>
#include <string>

#include <sys/random.h>

#include "orvalent/base/random.hpp"

namespace orvalent {

// Straight from the kernel: OpenSSL's generator keeps per-thread state on the
// engine threads that outlives its clean-up at exit.
Expected<void> secureRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("random source: ") + std::strerror(errno));
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace orvalent
