#include "orvalent/net/kernel_times.hpp"

#include <cerrno>
#include <cstring>

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

namespace orvalent::net {

namespace {

// The send stamp is taken as a packet enters the device's queue, not as it
// leaves it: time spent queued on this machine is part of what a probe feels,
// as it is for ping.
constexpr int stampFlags = SOF_TIMESTAMPING_TX_SCHED | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                           SOF_TIMESTAMPING_OPT_TSONLY;

std::chrono::nanoseconds toNanos(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// One byte of data and room for the stamps that come with it.
struct OneByte {
  alignas(cmsghdr) char control[512];
  char data[1];
  iovec iov{data, sizeof data};
  msghdr msg{};
  ssize_t receive(int fd, int flags) {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    return ::recvmsg(fd, &msg, flags);
  }
};

// The software stamp of one control message, if it is one.
std::optional<std::chrono::nanoseconds> stampOf(const cmsghdr* c) {
  if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPING) return std::nullopt;
  scm_timestamping ts;
  std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
  if (ts.ts[0].tv_sec == 0 && ts.ts[0].tv_nsec == 0) return std::nullopt;
  return toNanos(ts.ts[0]);
}

// Reads the error queue to its end, handing each send stamp to got with the
// number that came with it.
template <class Got>
void drainSends(int fd, Got&& got) {
  // Bounded: a queue that keeps filling must not hold the caller here.
  for (int i = 0; i < 256; ++i) {
    OneByte m;
    if (m.receive(fd, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    msghdr& msg = m.msg;
    std::optional<std::chrono::nanoseconds> stamp;
    std::optional<std::uint32_t> key;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (auto s = stampOf(c)) stamp = s;
      if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
        sock_extended_err err;
        std::memcpy(&err, CMSG_DATA(c), sizeof err);
        if (err.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && err.ee_info == SCM_TSTAMP_SCHED) key = err.ee_data;
      }
    }
    if (stamp && key) got(*key, *stamp);
  }
}

std::optional<std::chrono::nanoseconds> drainSent(int fd) {
  std::optional<std::chrono::nanoseconds> last;
  drainSends(fd, [&](std::uint32_t, std::chrono::nanoseconds stamp) { last = stamp; });
  return last;
}

}  // namespace

bool KernelTimes::start(NativeSocket s) {
  int flags = stampFlags;
  if (::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) return false;
  drainSent(s);
  return true;
}

std::optional<std::chrono::nanoseconds> KernelTimes::takeSent(NativeSocket s) { return drainSent(s); }

KernelTimes::Waiting KernelTimes::waiting(NativeSocket s) {
  // The receive stamp rides on the data: peek at the first byte for it.
  OneByte m;
  ssize_t n = m.receive(s, MSG_PEEK | MSG_DONTWAIT);
  msghdr& msg = m.msg;
  if (n < 0) return {errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR, std::nullopt};
  Waiting w{true, std::nullopt};
  if (n == 0) return w;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (auto got = stampOf(c)) w.stamp = got;
  }
  return w;
}

void KernelTimes::stop(NativeSocket s) {
  // Receive stamps stay on: turning them off and on again for each probe
  // turns the system's stamping off and on, which the kernel does late, so
  // that the next probe's answer may come in unstamped.
  int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  ::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
  drainSent(s);
}

}  // namespace orvalent::net

namespace orvalent::net {

bool KernelTimes::startNumbered(NativeSocket s) {
  int flags = stampFlags | SOF_TIMESTAMPING_OPT_ID;
  return ::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
}

void KernelTimes::takeNumbered(NativeSocket s,
                               const std::function<void(std::uint32_t, std::chrono::nanoseconds)>& got) {
  drainSends(s, got);
}

KernelTimes::Datagram KernelTimes::receive(NativeSocket s, std::span<std::uint8_t> buf) {
  alignas(cmsghdr) char control[256];
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(s, &msg, MSG_DONTWAIT);
  if (n < 0) {
    Datagram d;
    d.failed = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return d;
  }
  Datagram d{n, false, std::nullopt};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (auto got = stampOf(c)) d.stamp = got;
  }
  return d;
}

std::chrono::nanoseconds KernelTimes::now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return toNanos(t);
}

}  // namespace orvalent::net
