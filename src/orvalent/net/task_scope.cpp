#include "orvalent/net/task_scope.hpp"

namespace orvalent::net {

std::shared_ptr<TaskScope> TaskScope::make(const Ctx& parent) { return std::make_shared<TaskScope>(parent->withCancel()); }

void TaskScope::finished(std::exception_ptr e) {
  if (e) {
    std::lock_guard lock(errorMu_);
    if (!firstError_) firstError_ = std::move(e);
  }
  // The last task to return after end() began wakes it.
  if (running_.fetch_sub(1) == 1 && ending_.load()) idle_->raise();
}

// Apart from end(): g++ 12 mishandles class-type locals in coroutine bodies.
void TaskScope::rethrowFirstError() {
  std::lock_guard lock(errorMu_);
  if (firstError_) std::rethrow_exception(firstError_);
}

Task<void> TaskScope::end() {
  ctx_->cancel();
  ending_.store(true);
  if (running_.load() != 0) (void)co_await waitFor(Context::background(), idle_, std::chrono::nanoseconds::zero());
  rethrowFirstError();
}

}  // namespace orvalent::net
