#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvalent::net {

// Copies n bytes of a client frame's payload into dst, masked with key, in
// one pass. from is src's offset within the payload.
void maskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::size_t from,
              const std::array<std::uint8_t, 4>& key);

// The same on the baseline instruction set whatever the processor offers,
// so that both ways can be checked on any machine.
void maskCopyBaseline(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::size_t from,
                      const std::array<std::uint8_t, 4>& key);

}  // namespace orvalent::net
