/*
 * Turns peer addresses into 16-byte keys and keeps two tables, each behind its own mutex: open
 * connections and save tokens per key. A tryAdd that returned true needs one release with the same
 * key later; a refused one needs none. SaveBudget has no timer: take works out the refill from the
 * time since the bucket was last brought up to date.
 */
#include "limits.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvalent::server {

namespace asio = boost::asio;

asio::ip::address peerAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

AddressKey exactKey(const asio::ip::address& a) {
  auto p = peerAddress(a);
  if (p.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, p.to_v4()).to_bytes();
  return p.to_v6().to_bytes();
}

AddressKey limitKey(const asio::ip::address& a) {
  AddressKey k = exactKey(a);
  // Tests the unmapped address: a mapped IPv4 one has its four bytes in the half cleared here, so
  // all IPv4 clients would share one key.
  if (peerAddress(a).is_v6()) std::fill(k.begin() + 8, k.end(), 0);
  return k;
}

std::size_t AddressKeyHash::operator()(const AddressKey& k) const noexcept {
  std::uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, k.data(), 8);
  std::memcpy(&lo, k.data() + 8, 8);
  return std::hash<std::uint64_t>{}(hi * 0x9E3779B97F4A7C15ull ^ lo);
}

bool ConnectionShares::tryAdd(const AddressKey& k, int max) {
  std::lock_guard lock(mu_);
  int& n = open_[k];
  if (n >= max) {
    // The lookup above has just created this entry when max is 0 or less; refused addresses must
    // not pile up in the table.
    if (n == 0) open_.erase(k);
    return false;
  }
  ++n;
  return true;
}

void ConnectionShares::release(const AddressKey& k) {
  std::lock_guard lock(mu_);
  auto it = open_.find(k);
  if (it == open_.end()) return;
  if (--it->second <= 0) open_.erase(it);
}

int ConnectionShares::count(const AddressKey& k) {
  std::lock_guard lock(mu_);
  auto it = open_.find(k);
  return it == open_.end() ? 0 : it->second;
}

std::optional<std::chrono::seconds> SaveBudget::take(const AddressKey& k, int perWindow, Clock::duration window,
                                                     Clock::time_point now) {
  const double cap = std::max(perWindow, 0);
  // Tokens per second: 10 saves over 60 s give 1/6, one save every 6 s.
  const double perSecond = window.count() > 0 ? cap / std::chrono::duration<double>(window).count() : 0;
  std::lock_guard lock(mu_);
  auto it = buckets_.find(k);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxBuckets) {
      // A full bucket holds nothing worth keeping.
      std::erase_if(buckets_, [&](const auto& e) {
        return e.second.tokens + std::chrono::duration<double>(now - e.second.at).count() * perSecond >= cap;
      });
      // With no full bucket to drop, all are forgotten: clients get a fresh allowance, and the
      // table stays bounded.
      if (buckets_.size() >= maxBuckets) buckets_.clear();
    }
    it = buckets_.emplace(k, Bucket{cap, now}).first;
  }
  Bucket& b = it->second;
  // An earlier now, possible when callers read the clock before getting the lock, must not take
  // tokens away.
  if (now > b.at) {
    b.tokens = std::min(cap, b.tokens + std::chrono::duration<double>(now - b.at).count() * perSecond);
    b.at = now;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return std::nullopt;
  }
  // At 1/6 token per second, a bucket holding 0.25 waits 0.75 * 6 = 4.5 s, rounded up to 5.
  // Without any refill the answer is a flat 60 s.
  double wait = perSecond > 0 ? (1 - b.tokens) / perSecond : 60;
  return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(std::ceil(wait))));
}

}  // namespace orvalent::server
