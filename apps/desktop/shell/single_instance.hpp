#pragma once
// One running instance per user. The first launch holds a lock and listens for
// later launches; a later launch finds the lock taken, sends its arguments and
// working folder to the running instance, waits until it has taken them and
// ends.
//
// Linux: an advisory file lock and a Unix-domain socket named after the
// instance identifier. A socket left by a crashed instance is taken over,
// because the lock dies with the process that held it.
// Windows: a named mutex and a named pipe, both named after the identifier and
// the user's SID, the pipe open to this user only. An abandoned mutex is taken
// over; a pipe served by another user's process is never written to.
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
  // Fails when the running instance does not take the launch within a few
  // seconds: a later launch never becomes a second instance.
  static Expected<std::unique_ptr<InstanceLock>> acquire(std::string_view id, const Handover& self);
#ifndef _WIN32
  // dir holds the socket and the lock file (runtimeDir() by default).
  static Expected<std::unique_ptr<InstanceLock>> acquire(std::string_view id, const Handover& self,
                                                        const std::string& dir);
  const std::string& socketPath() const { return socketPath_; }
#endif

  ~InstanceLock();  // stops serving, then releases the lock
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Starts a thread that passes each later launch to receive, one at a time;
  // the later launch is answered once receive has returned.
  void serve(Receiver receive);
  // Ends serving; a receive under way is waited for.
  void stop();

 private:
  void loop();
  Receiver receive_;
  std::thread thread_;
#ifdef _WIN32
  InstanceLock(void* mutex, void* pipe, std::wstring pipeName);
  void* mutex_;
  void* pipe_;  // the first instance of the pipe, made while taking the lock
  void* stopEvent_ = nullptr;
  std::wstring pipeName_;
#else
  InstanceLock(int lockFd, int listenFd, std::string socketPath);
  int lockFd_;
  int listenFd_;
  int wakeFds_[2] = {-1, -1};
  std::string socketPath_;
#endif
};

#ifndef _WIN32
// The per-user folder for the socket: $XDG_RUNTIME_DIR, else a private folder
// of this user under the temporary folder.
Expected<std::string> runtimeDir();
#endif

// The message a later launch sends, and its reading (tests use both).
std::string encodeHandover(const Handover& h);
Expected<Handover> decodeHandover(std::string_view text);
// The longest message a running instance reads.
inline constexpr std::size_t MaxHandover = 1 << 20;

}  // namespace orvalent::desktop
