#pragma once
// The store queue: blocking store calls run on the store's threads, behind a
// bound on how many may wait, and the calling session resumes on its own
// executor.
#include <atomic>
#include <optional>
#include <type_traits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core.hpp"
#include "http_common.hpp"

namespace orvalent::server {

// Runs a blocking store call on the store's thread and resumes the caller on
// its own executor with the call's value. f is called before the caller resumes,
// so it may refer to the caller's locals.
template <class F>
auto offload(Shared& sh, F& f) {
  using R = std::invoke_result_t<F&>;
  auto initiate = [pool = sh.storePool, &f](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(*pool, [&f, handler = std::move(handler), work = std::move(work)]() mutable {
      R value = f();
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(initiate, asio::use_awaitable);
}

// offload behind the bound on waiting store calls: nullopt when it is full.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> queued(Shared& sh, F& f) {
  if (sh.storeCalls.fetch_add(1) >= sh.config.maxStoreQueue) {
    sh.storeCalls.fetch_sub(1);
    co_return std::nullopt;
  }
  auto leave = takeBackOnExit(sh.storeCalls);
  co_return co_await offload(sh, f);
}

// The answer when the queue is full.
Response storeBusy(const ReplyFor& req);

}  // namespace orvalent::server
