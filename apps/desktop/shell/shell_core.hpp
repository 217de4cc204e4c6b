#pragma once
// What both window backends share between the page and the program: the
// page's messages and calls, the replies and events on their way back, and
// later launches handed to the window. A backend keeps only its window code:
// it runs tasks on the window's thread, hands one message to the page, and
// tells the core when a document starts, when the page died and when the
// window is gone.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/call_pool.hpp"
#include "shell/outbox.hpp"
#include "shell/page_message.hpp"
#include "shell/run_shell.hpp"
#include "shell/shell.hpp"

namespace orvalent::desktop {

// How often a page or browser process that died is brought back: one that
// dies at every start must not loop for ever.
class RestartBudget {
 public:
  static constexpr std::size_t perMinute = 3;

  bool allow(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    while (!times_.empty() && now - times_.front() >= std::chrono::minutes(1)) times_.pop_front();
    if (times_.size() >= perMinute) return false;
    times_.push_back(now);
    return true;
  }

 private:
  std::deque<std::chrono::steady_clock::time_point> times_;
};

class ShellCore : public Shell, public std::enable_shared_from_this<ShellCore> {
 public:
  explicit ShellCore(const ShellOptions& options) : options_(options) {}

  // Any thread: queued until the page is ready, delivered in order.
  void emit(std::string name, Json payload) override;

  // On the instance lock's thread for each later launch: true once the
  // window's thread has taken it, false when the window is gone (or goes
  // before taking it), so that the launch can become the next instance.
  bool receiveHandover(const Handover& h);

  // On the window's thread: a text the page sent through the bridge.
  void pageMessage(std::string_view text);
  // On the window's thread: a new document begins; answers meant for the
  // old one are dropped and events wait until the new one says it is ready.
  void documentStarted() { outbox_.newDocument(); }
  // On the window's thread: delivers what may go now.
  void flush();

  // On the window's thread, as the window is destroyed: no later launch is
  // taken from here on.
  void windowGone();
  // After the window's loop: nothing more reaches the page, the page's calls
  // under way are waited for.
  void finishCore();

 protected:
  // Runs fn on the window's thread at its next turn; false once it is gone.
  virtual bool post(std::function<void()> fn) = 0;
  // On the window's thread: one reply or event to the page.
  virtual void deliver(const Outgoing& message) = 0;
  // Whether a window is there to deliver to.
  virtual bool hasView() const = 0;

  void scheduleFlush();

  const ShellOptions options_;  // a copy: later launches and events may outlive the caller's
  Outbox outbox_;
  CallPool calls_;

 private:
  std::mutex mu_;
  std::condition_variable handoverCv_;
  bool gone_ = false;
};

}  // namespace orvalent::desktop
