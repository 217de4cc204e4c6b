/*
 * Fills a span with secure random bytes from Windows, piece by piece, and reports a failure with
 * its status code.
 */
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "orvalent/base/random.hpp"

namespace orvalent {

// The system's preferred generator, which needs no algorithm handle.
Expected<void> secureRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // The call takes a 32-bit length, so a larger span goes in pieces of at most 1 GiB.
    auto n = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
    NTSTATUS st = ::BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // NTSTATUS failures are negative.
    if (st < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(st));
      return fail(std::string("random source: BCryptGenRandom failed with ") + code);
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace orvalent
