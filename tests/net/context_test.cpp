#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orvalent/net/engine.hpp"

namespace orvalent::net {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesEveryDescendantOnce) {
  auto root = Context::background()->withCancel();
  auto a = root->withCancel();
  auto b = a->withCancel();
  auto sibling = root->withCancel();
  std::atomic<int> calls{0};
  auto reg = b->onDone([&] { ++calls; });
  EXPECT_FALSE(b->done());
  EXPECT_FALSE(b->err().has_value());
  a->cancel();
  a->cancel();
  EXPECT_TRUE(a->done());
  EXPECT_TRUE(b->done());
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(b->err()->message(), "context canceled");
  EXPECT_TRUE(b->err()->is(Error::Kind::canceled));
  // A child of a finished context is finished from the start, and callbacks run at once.
  auto late = a->withCancel();
  EXPECT_TRUE(late->done());
  bool ran = false;
  auto reg2 = late->onDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, DeadlineEndsContextAndChildren) {
  auto ctx = Context::background()->withTimeout(20ms);
  auto child = ctx->withCancel();
  std::promise<void> done;
  auto reg = child->onDone([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ctx->err()->is(Error::Kind::deadlineExceeded));
  EXPECT_TRUE(child->err()->is(Error::Kind::deadlineExceeded));
  EXPECT_EQ(child->deadline(), ctx->deadline());
  EXPECT_TRUE(Context::background()->withTimeout(-1s)->done());
}

TEST(Context, DroppedRegistrationDoesNotRun) {
  auto ctx = Context::background()->withCancel();
  bool ran = false;
  {
    auto reg = ctx->onDone([&] { ran = true; });
  }
  ctx->cancel();
  EXPECT_FALSE(ran);
}

TEST(Signal, RaisedOnceForEveryWaiter) {
  auto sig = Signal::make();
  int calls = 0;
  auto reg = sig->onRaise([&] { ++calls; });
  sig->raise();
  sig->raise();
  EXPECT_TRUE(sig->raised());
  EXPECT_EQ(calls, 1);
}

TEST(Wait, SleepAndWaitEndOnTheFirstCause) {
  auto ctx = Context::background()->withCancel();
  auto sig = Signal::make();
  // Neither cause yet: the duration ends the wait.
  EXPECT_EQ(spawn(waitFor(ctx, sig, 1ms)).get(), WaitResult::elapsed);
  // The signal, raised from another thread while the task waits without a limit.
  auto f = spawn(waitFor(ctx, sig, 0ns));
  std::thread([&] { sig->raise(); }).join();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), WaitResult::raised);
  // Cancellation ends a long sleep promptly.
  auto other = Context::background()->withCancel();
  auto s = spawn(sleepCtx(other, 1h));
  other->cancel();
  ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(spawn(waitFor(other, nullptr, 1h)).get(), WaitResult::done);
}

}  // namespace
}  // namespace orvalent::net
