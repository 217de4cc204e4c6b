#pragma once
// One running instance per user. The first launch holds a lock and listens on a
// Unix-domain socket named after the instance identifier; a later launch finds
// the lock taken, sends its arguments and working folder over the socket and
// ends. A socket left by a crashed instance is taken over, because the lock
// (an advisory file lock) dies with the process that held it.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "orvalent/base/error.hpp"
#include "shell/shell.hpp"

namespace orvalent::desktop {

class InstanceLock {
 public:
  using Receiver = std::function<void(const Handover&)>;

  // Takes the lock, or hands `self` to the running instance and returns null.
  // dir holds the socket and the lock file (runtimeDir() by default).
  static Expected<std::unique_ptr<InstanceLock>> acquire(std::string_view id, const Handover& self,
                                                        const std::string& dir);
  static Expected<std::unique_ptr<InstanceLock>> acquire(std::string_view id, const Handover& self);

  ~InstanceLock();  // stops serving, removes the socket, releases the lock
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Starts a thread that passes each later launch to receive, one at a time;
  // the later launch is answered once receive has returned.
  void serve(Receiver receive);
  // Ends serving; a receive under way is waited for.
  void stop();

  const std::string& socketPath() const { return socketPath_; }

 private:
  InstanceLock(int lockFd, int listenFd, std::string socketPath);
  void loop();

  int lockFd_;
  int listenFd_;
  int wakeFds_[2] = {-1, -1};
  std::string socketPath_;
  Receiver receive_;
  std::thread thread_;
};

// The per-user folder for the socket: $XDG_RUNTIME_DIR, else a private folder
// of this user under the temporary folder.
Expected<std::string> runtimeDir();

// The message a later launch sends, and its reading (tests use both).
std::string encodeHandover(const Handover& h);
Expected<Handover> decodeHandover(std::string_view text);

}  // namespace orvalent::desktop
