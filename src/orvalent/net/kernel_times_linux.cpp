#include "orvalent/net/kernel_times.hpp"

#include <cerrno>
#include <cstring>

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace orvalent::net {

namespace {

constexpr int stampFlags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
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

// Reads the error queue to its end; the last send stamp in it.
std::optional<std::chrono::nanoseconds> drainSent(int fd) {
  std::optional<std::chrono::nanoseconds> last;
  for (int i = 0; i < 64; ++i) {
    OneByte m;
    if (m.receive(fd, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    msghdr& msg = m.msg;
    std::optional<std::chrono::nanoseconds> stamp;
    bool sent = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (auto s = stampOf(c)) stamp = s;
      if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
        sock_extended_err err;
        std::memcpy(&err, CMSG_DATA(c), sizeof err);
        sent = err.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && err.ee_info == SCM_TSTAMP_SND;
      }
    }
    if (stamp && sent) last = stamp;
  }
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
  int flags = 0;
  ::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
  drainSent(s);
}

}  // namespace orvalent::net
