#pragma once
// The replies and events on their way to the page, waiting to be delivered.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "orvalent/base/error.hpp"
#include "orvalent/base/json.hpp"

namespace orvalent::desktop {

struct Outgoing {
  enum class Kind { event, resolve, reject };
  Kind kind = Kind::event;
  std::string key;   // event name or call id
  std::string data;  // JSON text
  std::uint64_t generation = 0;

  const char* kindName() const { return kind == Kind::event ? "event" : kind == Kind::resolve ? "resolve" : "reject"; }
};

// Events wait until the page has said it is ready; replies to a page that has
// since been replaced are dropped. Each push says whether the window's thread
// must be woken to deliver, so that one wake-up serves many messages.
class Outbox {
 public:
  // A page that never comes back (its renderer died for good) must not make
  // an unlimited test grow the queue without end: the oldest go first, and a
  // page that comes back asks the program for the state of the run.
  static constexpr std::size_t maxWaitingEvents = 4096;

  bool pushEvent(std::string name, const Json& payload) {
    auto text = encodeJson(payload);
    if (!text) return false;  // a figure that is not finite: nothing sensible to show
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (events_.size() >= maxWaitingEvents) events_.pop_front();
    events_.push_back(Outgoing{Outgoing::Kind::event, std::move(name), std::move(*text), 0});
    return wake();
  }

  bool pushReply(std::uint64_t generation, std::string id, const Expected<Json>& result) {
    Outgoing m{Outgoing::Kind::resolve, std::move(id), {}, generation};
    if (result) {
      if (auto text = encodeJson(*result)) {
        m.data = std::move(*text);
      } else {
        m.kind = Outgoing::Kind::reject;
        m.data = Json(text.error().message()).dump(-1, ' ', false, Json::error_handler_t::replace);
      }
    } else {
      m.kind = Outgoing::Kind::reject;
      m.data = Json(result.error().message()).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    std::lock_guard lock(mu_);
    if (closed_) return false;
    replies_.push_back(std::move(m));
    return wake();
  }

  // The page's bridge announced itself: events may go.
  bool pageReady() {
    std::lock_guard lock(mu_);
    ready_ = true;
    return wake();
  }

  // A new document, or the page died: the next bridge announces itself
  // again, and answers meant for the old one are dropped.
  void newDocument() {
    std::lock_guard lock(mu_);
    ready_ = false;
    ++generation_;
  }

  std::uint64_t generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }

  // On the window's thread: what can be delivered now, in order.
  std::deque<Outgoing> take() {
    std::deque<Outgoing> out;
    std::lock_guard lock(mu_);
    woken_ = false;
    for (auto& r : replies_) {
      if (r.generation == generation_) out.push_back(std::move(r));
    }
    replies_.clear();
    if (ready_) {
      for (auto& e : events_) out.push_back(std::move(e));
      events_.clear();
    }
    return out;
  }

  // After the window is gone: nothing more is kept.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    events_.clear();
    replies_.clear();
  }

 private:
  bool wake() {
    if (woken_) return false;
    woken_ = true;
    return true;
  }

  std::mutex mu_;
  bool closed_ = false;
  bool ready_ = false;
  bool woken_ = false;
  std::uint64_t generation_ = 0;
  std::deque<Outgoing> events_;
  std::deque<Outgoing> replies_;
};

}  // namespace orvalent::desktop
