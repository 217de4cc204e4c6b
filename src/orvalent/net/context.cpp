/*
 * Builds the tree of contexts and carries an end down it. A child keeps its parent alive and
 * registers with it through weak pointers, so a parent does not hold its children; whichever comes
 * first, the parent's end, the child's timer or a direct cancel, sets the error and fires the
 * event.
 */
#include "orvalent/net/context.hpp"

#include "orvalent/net/engine.hpp"

namespace orvalent::net {

struct Context::Private {};

Context::Context(Private) {}

Context::~Context() {
  if (timer_) {
    auto t = std::static_pointer_cast<asio::steady_timer>(timer_);
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

Ctx Context::background() {
  static Ctx root = std::make_shared<Context>(Private{});
  return root;
}

Ctx Context::withCancel() { return child(std::nullopt); }

Ctx Context::withTimeout(Clock::duration d) { return child(Clock::now() + d); }

Ctx Context::withDeadline(Clock::time_point t) { return child(t); }

Ctx Context::child(std::optional<Clock::time_point> deadline) {
  auto c = std::make_shared<Context>(Private{});
  c->parent_ = shared_from_this();
  c->deadline_ = deadline_;
  // The sooner deadline wins: under a parent due in 5 s, a request for 20 s stays at 5 s and needs
  // no timer, since the parent's end reaches the child.
  if (deadline && (!c->deadline_ || *deadline < *c->deadline_)) c->deadline_ = deadline;
  std::weak_ptr<Context> weak = c;
  c->parentReg_ = onDone([weak, parent = weak_from_this()] {
    auto child = weak.lock();
    auto p = parent.lock();
    if (child && p) child->cancelWith(p->err().value_or(Error::canceled()));
  });
  if (c->done()) return c;
  if (deadline && c->deadline_ == deadline) {
    if (*deadline <= Clock::now()) {
      c->cancelWith(Error::deadlineExceeded());
      return c;
    }
    auto timer = std::make_shared<asio::steady_timer>(engine(), *deadline);
    timer->async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto child = weak.lock()) child->cancelWith(Error::deadlineExceeded());
    });
    c->timer_ = timer;
  }
  return c;
}

void Context::cancelWith(Error e) {
  {
    std::lock_guard lock(errMu_);
    if (err_) return;
    // Stored before fire, so a callback or a caller that sees done finds an error.
    err_ = std::move(e);
  }
  fire();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(errMu_);
  return err_;
}

}  // namespace orvalent::net
