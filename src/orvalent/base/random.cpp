/*
 * Makes random identifiers and a shared block of random bytes. Both draw on the secure source;
 * randomId passes its failure on, while the other two fall back to a generator seeded from the
 * clock, whose output can be guessed and must not serve as a secret.
 */
#include "orvalent/base/random.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace orvalent {

namespace {

constexpr std::string_view idAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Stands in when the secure source fails, where a weaker source will do.
void clockSeeded(std::span<std::uint8_t> out) {
  std::mt19937_64 rng{static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
}

Expected<std::string> idFrom(std::size_t length, const std::function<Expected<void>(std::span<std::uint8_t>)>& fill) {
  std::string id;
  while (id.size() < length) {
    std::array<std::uint8_t, 32> bytes{};
    ORV_TRY(fill(bytes));
    for (std::uint8_t b : bytes) {
      // Rejecting the top of the range keeps every character equally likely.
      if (b >= 248 || id.size() == length) continue;
      // 248 is 4 × 62, so each character comes from exactly four byte values; 248 to 255 would
      // give the first eight a fifth.
      id.push_back(idAlphabet[b % idAlphabet.size()]);
    }
  }
  return id;
}

}  // namespace

Expected<std::string> randomId(std::size_t length) { return idFrom(length, secureRandom); }

std::string randomIdAlways(std::size_t length) {
  auto id = randomId(length);
  if (id) return *id;
  // Starts a new identifier with a fill that reports no failure, so the result is read without a
  // test.
  return *idFrom(length, [](std::span<std::uint8_t> out) -> Expected<void> {
    clockSeeded(out);
    return {};
  });
}

std::span<const std::uint8_t> randomBlock() {
  // Built on the first call, while other threads calling at that moment wait; later calls share
  // the same bytes.
  static const std::vector<std::uint8_t> block = [] {
    std::vector<std::uint8_t> b(1 << 20);
    if (!secureRandom(b)) clockSeeded(b);
    return b;
  }();
  return block;
}

}  // namespace orvalent
