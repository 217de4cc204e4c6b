/*
 * Checks how a TaskScope ends: end() cancels the scope's context, waits for its tasks, and
 * rethrows the first exception that escaped one. The helper tasks either throw at once or sleep
 * for an hour on the context, so that they finish promptly only through cancellation. endError
 * runs end() to completion and turns its outcome into a string to compare.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "orvalent/net/task_scope.hpp"

namespace orvalent::net {
namespace {

using namespace std::chrono_literals;

Task<void> waitForEnd(Ctx ctx, std::atomic<int>& returned) {
  co_await sleepCtx(ctx, 1h);
  ++returned;
}

Task<void> throwNow(std::string what) {
  throw std::runtime_error(what);
  // Not reached, but it makes this a coroutine. Without it the exception would leave the call
  // itself, before any task existed.
  co_return;
}

Task<void> throwAtEnd(Ctx ctx, std::string what) {
  co_await sleepCtx(ctx, 1h);
  throw std::runtime_error(what);
}

// The message of what end() throws, or "" when it returns.
std::string endError(TaskScope& scope) {
  try {
    spawn(scope.end()).get();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(TaskScope, EndCancelsAndWaitsForEveryTask) {
  auto scope = TaskScope::make(Context::background());
  std::atomic<int> returned{0};
  scope->spawn(waitForEnd(scope->ctx(), returned));
  scope->spawn(waitForEnd(scope->ctx(), returned));
  EXPECT_EQ(endError(*scope), "");
  EXPECT_EQ(returned.load(), 2);
  EXPECT_EQ(scope->running(), 0u);
}

TEST(TaskScope, EndRethrowsWhatEscapedATaskAfterTheOthersReturn) {
  auto scope = TaskScope::make(Context::background());
  std::atomic<int> returned{0};
  scope->spawn(throwAtEnd(scope->ctx(), "broken"));
  scope->spawn(waitForEnd(scope->ctx(), returned));
  EXPECT_EQ(endError(*scope), "broken");
  EXPECT_EQ(returned.load(), 1);
  EXPECT_EQ(scope->running(), 0u);
}

TEST(TaskScope, KeepsTheFirstException) {
  auto scope = TaskScope::make(Context::background());
  // Run here, one after the other, so that which came first is known.
  asio::io_context here;
  scope->spawnOn(here.get_executor(), throwNow("first"));
  here.run();
  // The first run() left the context stopped when its work ran out, so without restart() the
  // second would return at once.
  here.restart();
  scope->spawnOn(here.get_executor(), throwNow("second"));
  here.run();
  EXPECT_EQ(scope->running(), 0u);
  EXPECT_EQ(endError(*scope), "first");
}

}  // namespace
}  // namespace orvalent::net
