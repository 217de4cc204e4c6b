#pragma once
// What a test sends: request nonces and the upload payload.
#include <cstdint>
#include <span>
#include <string>

namespace orvalent::client {

// A random 64-bit number in base 36 (digits and small letters, no padding).
std::string nonce();

// 1 MiB from the system's secure random source, made once, only read afterwards.
std::span<const std::uint8_t> uploadPayload();

}  // namespace orvalent::client
