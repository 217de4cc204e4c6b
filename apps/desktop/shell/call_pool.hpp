#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvalent::desktop {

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

}  // namespace orvalent::desktop
