#pragma once
// What the shells have in common on the way to the page: the replies and
// events waiting to be delivered, and the threads that run the page's calls.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A few threads for the page's calls, so a slow one (the history) never holds
// up the window or the other calls; a bounded queue behind them, so a page
// cannot make threads without end.
class CallPool {
 public:
  static constexpr std::size_t threads = 4;
  static constexpr std::size_t maxQueued = 64;

  CallPool() {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~CallPool() { joinAll(); }
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // False when the queue is full or the pool is closed: the call is refused.
  bool run(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.size() >= maxQueued) return false;
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
    return true;
  }

  // Runs what is queued, then ends the threads.
  void joinAll() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
};

// A call from the page, as the bridge sends it: {"id", "method", "args"}, or
// {"ready": true}.
struct PageMessage {
  bool ready = false;
  std::string id;  // the id's JSON text, the key of the reply
  std::string method;
  Json args = Json::array();
};
inline std::optional<PageMessage> parsePageMessage(std::string_view text) {
  auto msg = parseJson(text);
  if (!msg || !msg->is_object()) return std::nullopt;
  PageMessage out;
  if (msg->contains("ready")) {
    out.ready = true;
    return out;
  }
  const Json* id = findKey(*msg, "id");
  const Json* method = findKey(*msg, "method");
  if (id == nullptr || !id->is_number_integer() || method == nullptr || !method->is_string()) return std::nullopt;
  out.id = id->dump();
  out.method = method->get<std::string>();
  if (const Json* args = findKey(*msg, "args"); args != nullptr) out.args = *args;
  return out;
}

}  // namespace orvalent::desktop
