/*
 * Keeps callbacks until the event fires, then runs them outside the lock, so a callback may
 * subscribe or unsubscribe without deadlock.
 */
#include "orvalent/net/event.hpp"

#include <vector>

namespace orvalent::net {

Event::Registration& Event::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    ev_ = std::move(o.ev_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Event::Registration::reset() {
  if (id_ == 0) return;
  if (auto ev = ev_.lock()) ev->unsubscribe(id_);
  ev_.reset();
  id_ = 0;
}

bool Event::fire() {
  std::unordered_map<std::uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lock(mu_);
    if (fired_.load(std::memory_order_relaxed)) return false;
    fired_.store(true, std::memory_order_release);
    cbs.swap(callbacks_);
  }
  onFire();
  for (auto& [id, cb] : cbs) cb();
  return true;
}

Event::Registration Event::subscribe(std::weak_ptr<Event> self, std::function<void()> cb) {
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that fire takes to swap the callbacks out: a callback is either in
    // the map before the swap or sees the flag and runs here, so none is lost.
    if (!fired_.load(std::memory_order_relaxed)) {
      auto id = nextId_++;
      callbacks_.emplace(id, std::move(cb));
      return Registration(std::move(self), id);
    }
  }
  cb();
  return {};
}

void Event::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace orvalent::net
