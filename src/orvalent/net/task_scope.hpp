#pragma once
// A scope that owns the tasks it starts: end() cancels them and waits until
// every one has returned, so that none outlives what it uses.
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>

#include "orvalent/net/engine.hpp"
#include "orvalent/net/event.hpp"

namespace orvalent::net {

class TaskScope : public std::enable_shared_from_this<TaskScope> {
 public:
  // The scope's context ends with parent, or at end().
  static std::shared_ptr<TaskScope> make(const Ctx& parent);
  explicit TaskScope(Ctx ctx) : ctx_(std::move(ctx)) {}
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // What the scope's tasks watch: done once the scope ends.
  const Ctx& ctx() const { return ctx_; }

  // Starts a task on a strand of its own, or on ex; not after end().
  template <class T>
  void spawn(Task<T> task) {
    spawnOn(newStrand(), std::move(task));
  }
  template <class Executor, class T>
  void spawnOn(const Executor& ex, Task<T> task) {
    running_.fetch_add(1);
    asio::co_spawn(ex, std::move(task),
                   [self = shared_from_this()](std::exception_ptr e, auto&&...) { self->finished(std::move(e)); });
  }

  // Cancels the scope's context and returns once every task has returned;
  // then rethrows the first exception that escaped a task, if one did.
  Task<void> end();

  std::size_t running() const { return running_.load(); }

 private:
  void finished(std::exception_ptr e);
  void rethrowFirstError();

  Ctx ctx_;
  std::atomic<std::size_t> running_{0};
  std::atomic<bool> ending_{false};
  SignalPtr idle_ = Signal::make();
  std::mutex errorMu_;
  std::exception_ptr firstError_;
};

using TaskScopePtr = std::shared_ptr<TaskScope>;

}  // namespace orvalent::net
