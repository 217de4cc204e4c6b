#include "orvalent/net/task_scope.hpp"

namespace orvalent::net {

std::shared_ptr<TaskScope> TaskScope::make(const Ctx& parent) { return std::make_shared<TaskScope>(parent->withCancel()); }

void TaskScope::finished() {
  // The last task to return after end() began wakes it.
  if (running_.fetch_sub(1) == 1 && ending_.load()) idle_->raise();
}

Task<void> TaskScope::end() {
  ctx_->cancel();
  ending_.store(true);
  if (running_.load() == 0) co_return;
  (void)co_await waitFor(Context::background(), idle_, std::chrono::nanoseconds::zero());
}

}  // namespace orvalent::net
