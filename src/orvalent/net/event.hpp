#pragma once
// A one-shot event with callbacks: the base of cancellation contexts and of the
// finish signal of a phase.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace orvalent::net {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  virtual ~Event() = default;

  // Deregisters its callback when destroyed. A callback may still run once after
  // that if the event fired concurrently, so callbacks hold their state shared.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<Event> ev, std::uint64_t id) : ev_(std::move(ev)), id_(id) {}
    Registration(Registration&& o) noexcept : ev_(std::move(o.ev_)), id_(std::exchange(o.id_, 0)) {}
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { reset(); }
    void reset();

   private:
    std::weak_ptr<Event> ev_;
    std::uint64_t id_ = 0;
  };

  bool fired() const { return fired_.load(std::memory_order_acquire); }

 protected:
  // Fires once; later calls do nothing. Returns whether this call fired it.
  bool fire();
  // Runs cb at once (on this thread) when already fired.
  Registration subscribe(std::weak_ptr<Event> self, std::function<void()> cb);
  virtual void onFire() {}

 private:
  friend class Registration;
  void unsubscribe(std::uint64_t id);

  std::atomic<bool> fired_{false};
  mutable std::mutex mu_;
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, std::function<void()>> callbacks_;
};

// The finish signal of a phase: raised at most once, seen raised by every waiter.
class Signal : public Event, public std::enable_shared_from_this<Signal> {
 public:
  static std::shared_ptr<Signal> make() { return std::make_shared<Signal>(); }
  void raise() { fire(); }
  bool raised() const { return fired(); }
  [[nodiscard]] Registration onRaise(std::function<void()> cb) { return subscribe(weak_from_this(), std::move(cb)); }
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace orvalent::net
