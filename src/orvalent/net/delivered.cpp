/*
 * Adds up what finished bodies delivered and what live ones have had acknowledged. Both the total
 * and a body's end work under the same lock, so a body moves from live to finished without being
 * missed or counted twice.
 */
#include "orvalent/net/delivered.hpp"

#include <algorithm>

namespace orvalent::net {

std::int64_t Delivered::deliveredOf(const Entry& e) const {
  std::int64_t written = e.written.load(std::memory_order_relaxed);
  if (e.base < 0) return written;
  auto acked = acknowledgedBytes(e.socket);
  if (!acked) return written;
  // With base 1000, head 200 and 1700 acknowledged, 500 payload bytes arrived; while only the head
  // is acknowledged the count stays at 0.
  return std::clamp<std::int64_t>(*acked - e.base - e.head, 0, written);
}

std::int64_t Delivered::total() const {
  std::lock_guard lock(mu_);
  std::int64_t sum = finished_;
  for (const auto& e : live_) sum += deliveredOf(*e);
  return sum;
}

std::unique_ptr<Delivered::Body> Delivered::start(NativeSocket s, std::int64_t headBytes) {
  auto e = std::make_shared<Entry>();
  e->socket = s;
  e->base = acknowledgedBytes(s).value_or(-1);
  e->head = headBytes;
  {
    std::lock_guard lock(mu_);
    live_.push_back(e);
  }
  return std::unique_ptr<Body>(new Body(shared_from_this(), std::move(e)));
}

Delivered::Body::~Body() {
  auto& d = *owner_;
  std::lock_guard lock(d.mu_);
  // Answered bodies have arrived whole; one cut off counts what its peer acknowledged.
  d.finished_ += d.deliveredOf(*entry_);
  std::erase(d.live_, entry_);
}

}  // namespace orvalent::net
