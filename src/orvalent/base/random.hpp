#pragma once

#include <cstdint>
#include <span>

#include "orvalent/base/error.hpp"

namespace orvalent {

// Fills out from the system's secure random source.
Expected<void> secureRandom(std::span<std::uint8_t> out);

}  // namespace orvalent
