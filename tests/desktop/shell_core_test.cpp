#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "shell/shell_core.hpp"

namespace orvalent::desktop {
namespace {

using namespace std::chrono_literals;

// A window that runs its tasks only when the test says so.
class ManualWindow : public ShellCore {
 public:
  using ShellCore::ShellCore;
  using ShellCore::pageMessage;

  Expected<void> openUrl(const std::string&) override { return {}; }
  Expected<void> setClipboard(const std::string&) override { return {}; }
  std::optional<std::filesystem::path> chooseSaveFile(const std::string&, const std::string&,
                                                      const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
  void showWindow() override {}

  // Runs what was posted so far, as the window's turn would.
  std::size_t runTasks() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mu_);
      now.swap(tasks_);
    }
    for (auto& fn : now) fn();
    return now.size();
  }
  // Waits (a bounded time) until something was posted from another thread.
  bool waitPosted() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (!tasks_.empty()) return true;
      }
      std::this_thread::sleep_for(10ms);  // the other thread has nothing to wait on
    }
    return false;
  }
  std::size_t waitForTasks() {
    waitPosted();
    return runTasks();
  }
  // Runs the window's turns until n messages were delivered (a bounded time).
  bool deliveredAtLeast(std::size_t n) {
    for (int i = 0; i < 500 && delivered.size() < n; ++i) {
      if (runTasks() == 0) std::this_thread::sleep_for(10ms);
    }
    return delivered.size() >= n;
  }
  std::vector<Outgoing> delivered;

 protected:
  bool post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
    return true;
  }
  void deliver(const Outgoing& m) override { delivered.push_back(m); }
  bool hasView() const override { return true; }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
};

class Echo : public Bound {
 public:
  Expected<Json> call(const std::string& method, const Json& args) override { return Json{{method, args}}; }
};

ShellOptions optionsWith(std::vector<Handover>* taken) {
  ShellOptions o;
  o.bound = std::make_shared<Echo>();
  o.secondInstance = [taken](const Handover& h) { taken->push_back(h); };
  return o;
}

TEST(ShellCore, ALaunchIsTakenOnlyWhileTheWindowStands) {
  std::vector<Handover> taken;
  auto window = std::make_shared<ManualWindow>(optionsWith(&taken));

  auto first = std::async(std::launch::async, [&] { return window->receiveHandover({{"a"}, "/"}); });
  EXPECT_EQ(window->waitForTasks(), 1u);
  EXPECT_TRUE(first.get());
  ASSERT_EQ(taken.size(), 1u);

  // Posted, then the window goes before its turn: refused, so that the
  // launch can become the next instance, and not taken later either.
  auto second = std::async(std::launch::async, [&] { return window->receiveHandover({{"b"}, "/"}); });
  ASSERT_TRUE(window->waitPosted());
  window->windowGone();
  EXPECT_FALSE(second.get());
  EXPECT_FALSE(window->receiveHandover({{"c"}, "/"}));
  window->runTasks();
  EXPECT_EQ(taken.size(), 1u);
  window->finishCore();
}

TEST(ShellCore, CallsAreAnsweredForTheirDocumentAndEventsWaitForReady) {
  std::vector<Handover> taken;
  auto window = std::make_shared<ManualWindow>(optionsWith(&taken));
  window->emit("phase", Json(1));
  window->pageMessage(R"({"id":1,"method":"Info","args":[]})");
  ASSERT_TRUE(window->deliveredAtLeast(1));
  ASSERT_EQ(window->delivered.size(), 1u);  // the reply; the event waits for the page
  EXPECT_EQ(window->delivered[0].key, "1");
  EXPECT_EQ(window->delivered[0].data, R"({"Info":[]})");

  window->pageMessage(R"({"ready":true})");
  ASSERT_EQ(window->delivered.size(), 2u);
  EXPECT_EQ(window->delivered[1].key, "phase");

  // The page died before its answer came: the answer is not delivered to the next one.
  window->pageMessage(R"({"id":2,"method":"Slow","args":[]})");
  window->documentStarted();
  window->waitForTasks();
  window->finishCore();
  EXPECT_EQ(window->delivered.size(), 2u);
}

TEST(Outbox, EventsForAPageThatNeverComesBackAreBounded) {
  Outbox box;
  for (std::size_t i = 0; i < Outbox::maxWaitingEvents + 10; ++i) box.pushEvent("throughput", Json(i));
  box.pageReady();
  auto out = box.take();
  ASSERT_EQ(out.size(), Outbox::maxWaitingEvents);
  EXPECT_EQ(out.front().data, "10");
  EXPECT_EQ(out.back().data, std::to_string(Outbox::maxWaitingEvents + 9));
}

TEST(RestartBudget, AFewPerMinute) {
  RestartBudget budget;
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  for (std::size_t i = 0; i < RestartBudget::perMinute; ++i) EXPECT_TRUE(budget.allow(t + i * 1s));
  EXPECT_FALSE(budget.allow(t + 10s));
  EXPECT_TRUE(budget.allow(t + 61s));
}

}  // namespace
}  // namespace orvalent::desktop
