#pragma once
// Per-address shares of what all clients share: connections and saves. Both
// tables are bounded, so a flood of addresses cannot grow them without end.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace orvalent::server {

// An IPv6 address, or an IPv4 address mapped into IPv6.
using AddressKey = std::array<std::uint8_t, 16>;

// The address a peer is known by. A dual-stack socket gives an IPv4 peer as
// ::ffff:a.b.c.d; that is the IPv4 address, in its limits, keys and logs.
boost::asio::ip::address peerAddress(const boost::asio::ip::address& a);

// The key a client is limited by: its IPv4 address, or the /64 network of its
// IPv6 address, since one IPv6 host commonly holds a whole /64.
AddressKey limitKey(const boost::asio::ip::address& a);
// The exact address, IPv4 mapped into IPv6.
AddressKey exactKey(const boost::asio::ip::address& a);

struct AddressKeyHash {
  std::size_t operator()(const AddressKey& k) const noexcept;
};

// Open connections per address.
class ConnectionShares {
 public:
  // Counts one more connection of the address unless it holds max already.
  bool tryAdd(const AddressKey& k, int max);
  void release(const AddressKey& k);
  int count(const AddressKey& k);

 private:
  std::mutex mu_;
  std::unordered_map<AddressKey, int, AddressKeyHash> open_;
};

// Saves per address: a bucket of perWindow saves that refills over window.
class SaveBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes one save; when none is left, the whole seconds until one is.
  std::optional<std::chrono::seconds> take(const AddressKey& k, int perWindow, Clock::duration window,
                                           Clock::time_point now);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  static constexpr std::size_t maxBuckets = 1 << 16;
  std::mutex mu_;
  std::unordered_map<AddressKey, Bucket, AddressKeyHash> buckets_;
};

}  // namespace orvalent::server
