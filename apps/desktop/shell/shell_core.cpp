/*
 * Passes page calls to the call pool and brings replies and events back through the outbox.
 * Messages queued on other threads are delivered by a flush posted to the window's thread.
 * Handovers cross the same way, but their sender waits for the outcome.
 */
#include "shell/shell_core.hpp"

namespace orvalent::desktop {

void ShellCore::emit(std::string name, Json payload) {
  if (outbox_.pushEvent(std::move(name), payload)) scheduleFlush();
}

void ShellCore::scheduleFlush() {
  post([self = shared_from_this()] { self->flush(); });
}

void ShellCore::flush() {
  // Taken even without a view: take also clears the wake-up mark, and while that is set no push
  // asks for a flush.
  auto out = outbox_.take();
  if (!hasView()) return;
  for (const auto& m : out) deliver(m);
}

void ShellCore::pageMessage(std::string_view text) {
  auto msg = parsePageMessage(text);
  if (!msg) return;
  if (msg->ready) {
    if (outbox_.pageReady()) flush();
    return;
  }
  // Read before the call is queued, so that take drops the answer if a new document starts
  // meanwhile.
  std::uint64_t generation = outbox_.generation();
  std::string id = msg->id;
  bool queued = calls_.run([self = shared_from_this(), generation, m = std::move(*msg)] {
    if (self->outbox_.pushReply(generation, m.id, self->options_.bound->call(m.method, m.args))) {
      self->scheduleFlush();
    }
  });
  if (!queued && outbox_.pushReply(generation, id, fail("too many calls at once"))) flush();
}

bool ShellCore::receiveHandover(const Handover& h) {
  struct Taken {
    bool done = false;
    bool taken = false;
  };
  // Shared with the task, which may still hold it after the wait below has ended because the
  // window went.
  auto state = std::make_shared<Taken>();
  auto self = shared_from_this();
  bool posted = post([self, h, state] {
    bool take;
    {
      std::lock_guard lock(self->mu_);
      take = !self->gone_;
    }
    if (take && self->options_.secondInstance) self->options_.secondInstance(h);
    {
      std::lock_guard lock(self->mu_);
      state->done = true;
      state->taken = take;
    }
    self->handoverCv_.notify_all();
  });
  if (!posted) return false;
  std::unique_lock lock(mu_);
  handoverCv_.wait(lock, [&] { return state->done || gone_; });
  return state->taken;
}

void ShellCore::windowGone() {
  {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  handoverCv_.notify_all();
}

void ShellCore::finishCore() {
  windowGone();
  // Closed before the join, so that calls still finishing get false from pushReply and schedule no
  // flush.
  outbox_.close();
  calls_.joinAll();
}

}  // namespace orvalent::desktop
