#include "shell/single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvalent::desktop {

namespace {

constexpr std::string_view ack = "ok\n";
constexpr std::string_view refusal = "no\n";

Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Expected<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

void setReceiveTimeout(int fd, std::chrono::seconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side; false on too much, or on error or
// timeout with errno telling which.
bool readAll(int fd, std::string& out, std::size_t limit) {
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return false;
  }
}

enum class Sent { handedOver, refused, absent };

// Sends the handover and waits for the running instance's answer.
Expected<Sent> handOver(const std::string& path, const Handover& self) {
  ORV_TRY_ASSIGN(auto addr, socketAddress(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sysError("socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    if (err == ECONNREFUSED || err == ENOENT || err == EAGAIN) return Sent::absent;
    errno = err;
    return std::unexpected(sysError("connect " + path));
  }
  // The running instance answers after it has applied the handover.
  setReceiveTimeout(fd, std::chrono::seconds(15));
  std::string answer;
  bool ok = writeAll(fd, encodeHandover(self)) && ::shutdown(fd, SHUT_WR) == 0 && readAll(fd, answer, 64);
  int err = errno;
  ::close(fd);
  if (ok && answer == ack) return Sent::handedOver;
  // Dropped before an answer, as a connection still waiting to be accepted is
  // when the instance ends: not taken either.
  bool dropped = answer.empty() && (ok || err == ECONNRESET || err == EPIPE);
  if (dropped || (ok && answer == refusal)) return Sent::refused;
  return fail("the running instance did not take the launch over");
}

}  // namespace

Expected<std::string> runtimeDir() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && v[0] == '/') {
    struct stat st{};
    if (::stat(v, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(v);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  dir += "/orvalent-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sysError("mkdir " + dir));
  // Someone else's folder, or one others can write to, must not carry our launches.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sysError("stat " + dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail("unsafe folder for the instance socket: " + dir);
  }
  return dir;
}

Expected<std::unique_ptr<InstanceLock>> InstanceLock::acquire(std::string_view id, const Handover& self) {
  ORV_TRY_ASSIGN(auto dir, runtimeDir());
  return acquire(id, self, dir);
}

Expected<std::unique_ptr<InstanceLock>> InstanceLock::acquire(std::string_view id, const Handover& self,
                                                             const std::string& dir) {
  std::string base = dir + "/" + std::string(id);
  std::string lockPath = base + ".lock";
  std::string socketPath = base + ".sock";
  ORV_TRY_ASSIGN(auto addr, socketAddress(socketPath));
  // The running instance would drop it unanswered, as it drops one cut short.
  if (encodeHandover(self).size() > maxHandover) return fail("the launch's arguments are too long to hand over");

  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return std::unexpected(sysError("open " + lockPath));

  // The running instance may be between taking the lock and listening, or may
  // be ending: keep trying both ways for a while.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool refused = false;
  while (true) {
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      auto e = sysError("lock " + lockPath);
      ::close(lockFd);
      return std::unexpected(e);
    }
    auto sent = handOver(socketPath, self);
    if (!sent || *sent == Sent::handedOver) {
      ::close(lockFd);
      if (!sent) return std::unexpected(sent.error());
      return nullptr;
    }
    refused = refused || *sent == Sent::refused;
    if (std::chrono::steady_clock::now() > deadline) {
      ::close(lockFd);
      return fail(refused ? "the running instance is closing but did not end in time"
                          : "another instance holds " + lockPath + " but does not answer");
    }
    // A lock in another process gives no event to wait on. Closing, the
    // instance refuses again until it lets go: ask it less often.
    ::usleep(*sent == Sent::refused ? 100'000 : 20'000);
  }

  // Ours now; whatever socket file is there belongs to an instance that is gone.
  ::unlink(socketPath.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    auto e = sysError("listen " + socketPath);
    if (fd >= 0) ::close(fd);
    ::close(lockFd);
    return std::unexpected(e);
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(lockFd, fd, std::move(socketPath)));
}

InstanceLock::InstanceLock(int lockFd, int listenFd, std::string socketPath)
    : lockFd_(lockFd), listenFd_(listenFd), socketPath_(std::move(socketPath)) {}

InstanceLock::~InstanceLock() {
  stop();
  closeFd(listenFd_);
  ::unlink(socketPath_.c_str());
  closeFd(lockFd_);
}

void InstanceLock::serve(Receiver receive) {
  if (thread_.joinable()) return;
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) return;
  receive_ = std::move(receive);
  thread_ = std::thread([this] { loop(); });
}

void InstanceLock::stop() {
  if (!thread_.joinable()) return;
  char b = 0;
  while (::write(wakeFds_[1], &b, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  closeFd(wakeFds_[0]);
  closeFd(wakeFds_[1]);
}

void InstanceLock::loop() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A launch that connects and says nothing must not hold up the next one for long.
    setReceiveTimeout(fd, std::chrono::seconds(5));
    std::string text;
    if (readAll(fd, text, maxHandover)) {
      if (auto h = decodeHandover(text)) {
        bool taken = receive_(*h);
        writeAll(fd, taken ? ack : refusal);
      }
    }
    ::close(fd);
  }
}

}  // namespace orvalent::desktop
