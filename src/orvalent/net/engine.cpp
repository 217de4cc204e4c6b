#include "orvalent/net/engine.hpp"

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <openssl/ssl.h>

#include "orvalent/base/random.hpp"
#include "orvalent/net/engine_threads.hpp"

namespace orvalent::net {

namespace {

class Engine {
 public:
  // A loop that one thread runs is told so: it then neither wakes nor hands
  // over to other threads.
  Engine()
      : threadCount_(engineThreads(allowedCpus())),
        ioc_(static_cast<int>(threadCount_)),
        guard_(asio::make_work_guard(ioc_)) {
    // OpenSSL's clean-up at exit must come after the threads are joined, so
    // that it is set up first: otherwise the per-thread state of the engine
    // threads (TLS handshakes, random generators) is never freed.
    OPENSSL_init_ssl(0, nullptr);
    // Statics finished before the engine are destroyed after its threads
    // stop: the block streams send from is one.
    (void)randomBlock();
    for (unsigned i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Engine() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  unsigned threadCount_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace

asio::io_context& engine() {
  static Engine e;
  return e.ioc();
}

Task<void> sleepCtx(Ctx ctx, std::chrono::nanoseconds d) {
  (void)co_await waitFor(std::move(ctx), nullptr, d <= std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(1) : d);
}

Task<WaitResult> waitFor(Ctx ctx, SignalPtr sig, std::chrono::nanoseconds d) {
  auto ex = co_await asio::this_coro::executor;
  if (ctx->done()) co_return WaitResult::done;
  if (sig && sig->raised()) co_return WaitResult::raised;
  asio::steady_timer timer(ex);
  if (d > std::chrono::nanoseconds::zero()) {
    timer.expires_after(d);
  } else {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  CancelGuard onDone(ctx, ex, [&timer] { timer.cancel(); });
  std::optional<CancelGuard> onRaise;
  if (sig) onRaise.emplace(sig, ex, [&timer] { timer.cancel(); });
  co_await timer.async_wait(nothrow);
  if (ctx->done()) co_return WaitResult::done;
  if (sig && sig->raised()) co_return WaitResult::raised;
  co_return WaitResult::elapsed;
}

}  // namespace orvalent::net
