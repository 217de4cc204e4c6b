/*
 * Supplies random text for request URLs and the bytes that uploads send.
 */
#include "orvalent/client/payload.hpp"

#include <array>
#include <random>

#include "orvalent/base/random.hpp"

namespace orvalent::client {

std::string nonce() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t v = rng();
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::array<char, 13> buf;
  // Filled from the back, lowest digit first; 13 places suffice because 36^13 exceeds 2^64.
  std::size_t i = buf.size();
  do {
    buf[--i] = digits[v % 36];
    v /= 36;
  } while (v != 0);
  return std::string(buf.data() + i, buf.size() - i);
}

std::span<const std::uint8_t> uploadPayload() { return randomBlock(); }

}  // namespace orvalent::client
