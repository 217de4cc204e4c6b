#pragma once
// Cancellation contexts: a tree in which cancelling a node cancels everything
// below it, with an optional deadline.
#include <chrono>
#include <memory>
#include <optional>

#include "orvalent/base/error.hpp"
#include "orvalent/net/event.hpp"

namespace orvalent::net {

class Context;
using Ctx = std::shared_ptr<Context>;

class Context : public Event, public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled.
  static Ctx background();

  Ctx withCancel();
  Ctx withTimeout(Clock::duration d);
  Ctx withDeadline(Clock::time_point t);

  void cancel() { cancelWith(Error::canceled()); }
  bool done() const { return fired(); }
  // "context canceled" or "context deadline exceeded" once done.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Runs cb once the context is done (at once, on this thread, when it already is).
  [[nodiscard]] Registration onDone(std::function<void()> cb) { return subscribe(weak_from_this(), std::move(cb)); }

  ~Context() override;

  struct Private;
  explicit Context(Private);

 private:
  void cancelWith(Error e);
  Ctx child(std::optional<Clock::time_point> deadline);

  Ctx parent_;
  Registration parentReg_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Error> err_;
  mutable std::mutex errMu_;
  std::shared_ptr<void> timer_;
};

}  // namespace orvalent::net
