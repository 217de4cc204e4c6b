#pragma once
// One running instance per user. The first launch holds a lock and listens for
// later launches; a later launch finds the lock taken, sends its arguments and
// working folder to the running instance, waits for its answer and ends once
// the launch is taken. The answer is "ok\n" when the instance has taken the
// launch and "no\n" when it refuses it because it is closing; a connection
// that ends without an answer counts as refused, since the instance ended
// before taking it. A refused launch keeps trying, within the same few
// seconds, to become the instance itself once the closing one lets go.
//
// Linux: an advisory file lock and a Unix-domain socket named after the
// instance identifier. A socket left by a crashed instance is taken over,
// because the lock dies with the process that held it.
// Windows: a named mutex and a named pipe, both named after the identifier,
// the user's SID and the logon session (two sessions of one user each have
// their own instance); the pipe is open to this user only. An abandoned mutex
// is taken over; a pipe served by another user's process is never written to.
// A name another program took first does not stop the program: without the
// mutex it runs without the lock; with the mutex but not the pipe it lets the
// mutex go. Either way it receives no launches, later launches open windows of
// their own, and stderr says why.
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
  // True when the launch is taken; false when this instance is closing and
  // leaves the launch to become an instance of its own.
  using Receiver = std::function<bool(const Handover&)>;

  // Takes the lock, or hands `self` to the running instance and returns null.
  // Fails when the running instance neither takes the launch nor lets go
  // within a few seconds: a later launch never becomes a second instance
  // beside one that runs, save where the names were taken (see above).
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
  // the later launch is answered once receive has returned. Does nothing on a
  // lock that cannot receive launches.
  void serve(Receiver receive);
  // Ends serving; a receive under way is waited for.
  void stop();

 private:
  void loop();
  Receiver receive_;
  std::thread thread_;
#ifdef _WIN32
  InstanceLock(void* mutex, void* pipe, std::wstring pipeName);
  void* mutex_;  // null without the lock
  void* pipe_;   // the first instance of the pipe, made while taking the lock; null when it could not be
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

#ifdef _WIN32
// The names of the mutex and the pipe for an identifier, a user's SID and a
// logon session.
struct InstanceNames {
  std::wstring mutex;
  std::wstring pipe;
};
InstanceNames instanceNames(std::string_view id, std::wstring_view sid, unsigned long session);
#else
// The per-user folder for the socket: $XDG_RUNTIME_DIR, else a private folder
// of this user under the temporary folder.
Expected<std::string> runtimeDir();
#endif

// The message a later launch sends, and its reading (tests use both).
std::string encodeHandover(const Handover& h);
Expected<Handover> decodeHandover(std::string_view text);
// The longest message a running instance reads.
inline constexpr std::size_t maxHandover = 1 << 20;

}  // namespace orvalent::desktop
