#pragma once
// The engine: one io_context served by a small pool of threads, and the
// coroutine helpers every network task uses. Include only where Asio is needed.
#include <chrono>
#include <exception>
#include <future>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "orvalent/net/context.hpp"

namespace orvalent::net {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// Completion token that reports errors as values instead of throwing.
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

asio::io_context& engine();

// Every task runs on a strand of its own: cancellation callbacks are posted to
// it, so they never race with the task's own calls on its I/O objects.
inline asio::strand<asio::io_context::executor_type> newStrand() { return asio::make_strand(engine()); }

// Lets what waits on this task's executor run first (orvalent/base/turn.hpp).
inline Task<void> yieldTurn() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Starts a task on a new strand; the future gives its value (or exception).
template <class T>
std::future<T> spawn(Task<T> task) {
  return asio::co_spawn(newStrand(), std::move(task), asio::use_future);
}

// Runs fn on the calling task's executor when ctx is done (or the signal is
// raised), unless the guard is gone by then. Create and destroy it on the task
// that owns the I/O objects fn touches.
class CancelGuard {
 public:
  template <class Executor, class Fn>
  CancelGuard(const Ctx& ctx, const Executor& ex, Fn fn) : alive_(std::make_shared<bool>(true)) {
    reg_ = ctx->onDone(poster(ex, std::move(fn)));
  }
  template <class Executor, class Fn>
  CancelGuard(const SignalPtr& sig, const Executor& ex, Fn fn) : alive_(std::make_shared<bool>(true)) {
    reg_ = sig->onRaise(poster(ex, std::move(fn)));
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard() {
    *alive_ = false;
    reg_.reset();
  }

 private:
  template <class Executor, class Fn>
  std::function<void()> poster(const Executor& ex, Fn fn) {
    return [alive = alive_, ex, fn = std::move(fn)]() mutable {
      asio::post(ex, [alive, fn = std::move(fn)]() mutable {
        if (*alive) fn();
      });
    };
  }

  std::shared_ptr<bool> alive_;
  Event::Registration reg_;
};

// Waits until d has passed or ctx is done, whichever comes first; reports nothing.
Task<void> sleepCtx(Ctx ctx, std::chrono::nanoseconds d);

enum class WaitResult { raised, done, elapsed };

// Waits for the signal, the end of ctx, or d (no limit when d <= 0).
Task<WaitResult> waitFor(Ctx ctx, SignalPtr sig, std::chrono::nanoseconds d);

}  // namespace orvalent::net
