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

// The software stamp of one control message, if it is one.
std::optional<std::chrono::nanoseconds> stampOf(const cmsghdr* c) {
  if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPING) return std::nullopt;
  scm_timestamping ts;
  std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
  if (ts.ts[0].tv_sec == 0 && ts.ts[0].tv_nsec == 0) return std::nullopt;
  return toNanos(ts.ts[0]);
}

// A receive with room for the stamps that come with the data.
struct Message {
  alignas(cmsghdr) char control[512];
  iovec iov{};
  msghdr msg{};
  ssize_t receive(int fd, void* data, std::size_t size, int flags) {
    iov = {data, size};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    return ::recvmsg(fd, &msg, flags);
  }
  // The receive stamp among the control messages.
  std::optional<std::chrono::nanoseconds> stamp() {
    std::optional<std::chrono::nanoseconds> got;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (auto s = stampOf(c)) got = s;
    }
    return got;
  }
};

// Whether a failed receive only found nothing to read.
bool nothingYet(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Reads the error queue to its end, handing each send stamp to got with the
// number that came with it.
template <class Got>
void drainSends(int fd, Got&& got) {
  // Bounded: a queue that keeps filling must not hold the caller here.
  for (int i = 0; i < 256; ++i) {
    Message m;
    char byte = 0;
    if (m.receive(fd, &byte, 1, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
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
  Message m;
  char byte = 0;
  ssize_t n = m.receive(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return {!nothingYet(errno), std::nullopt};
  if (n == 0) return {true, std::nullopt};
  return {true, m.stamp()};
}

void KernelTimes::stop(NativeSocket s) {
  // Receive stamps stay on: turning them off and on again for each probe
  // turns the system's stamping off and on, which the kernel does late, so
  // that the next probe's answer may come in unstamped.
  int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  ::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
  drainSent(s);
}

bool KernelTimes::startNumbered(NativeSocket s) {
  int flags = stampFlags | SOF_TIMESTAMPING_OPT_ID;
  return ::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
}

void KernelTimes::takeNumbered(NativeSocket s,
                               const std::function<void(std::uint32_t, std::chrono::nanoseconds)>& got) {
  drainSends(s, got);
}

KernelTimes::Datagram KernelTimes::receive(NativeSocket s, std::span<std::uint8_t> buf) {
  Message m;
  ssize_t n = m.receive(s, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) return Datagram{-1, !nothingYet(errno), std::nullopt};
  return Datagram{n, false, m.stamp()};
}

std::chrono::nanoseconds KernelTimes::now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return toNanos(t);
}

}  // namespace orvalent::net
