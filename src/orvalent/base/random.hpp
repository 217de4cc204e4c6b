#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "orvalent/base/error.hpp"

namespace orvalent {

// Fills out from the system's secure random source.
Expected<void> secureRandom(std::span<std::uint8_t> out);

// Letters and digits, each equally likely, from the secure source.
Expected<std::string> randomId(std::size_t length);
// The same, from a clock-seeded generator when the secure source fails: for
// identifiers that only group things and must exist whatever happens.
std::string randomIdAlways(std::size_t length);

// 1 MiB of random bytes made once per process: payload that nothing on the
// way can compress. From the secure source, else from a clock-seeded generator.
std::span<const std::uint8_t> randomBlock();

}  // namespace orvalent
