#pragma once
// A UDP echo peer on loopback that misbehaves on purpose, for the packet-loss tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvalent/udptest/wire.hpp"

namespace orvalent::udptest::testing {

struct PeerPolicy {
  int dropProbeEvery = 0;  // every k-th probe is dropped before it is counted
  int dropEchoEvery = 0;   // every k-th counted probe gets no echo
  bool duplicate = false;  // every echo goes twice
  bool swapPairs = false;  // an even sequence number is echoed after the probe that follows it
  bool silent = false;     // nothing is ever answered
  std::optional<std::uint32_t> earlySummary;  // sent after the first probe; requests then go unanswered
  bool noise = false;      // with every echo, copies that must be ignored
};

class Peer {
 public:
  explicit Peer(PeerPolicy policy = {}, bool ipv6 = false) : policy_(policy), ipv6_(ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind");
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    stop_ = ::eventfd(0, 0);
    thread_ = std::thread([this] { serve(); });
  }

  ~Peer() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string target() const { return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }

  std::int64_t probes() const {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  std::int64_t summaryRequests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::size_t> sizes() const {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  // Waits until at least n probes (or n summary requests) have arrived.
  bool waitProbes(std::int64_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }
  bool waitRequests(std::int64_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_ >= n; });
  }
  // Returns once the peer has handled every datagram sent to it before the call:
  // a marker joins the back of its queue.
  bool drain(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::int64_t want = 0;
    {
      std::lock_guard lock(mu_);
      want = markers_ + 1;
    }
    int fd = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    ::sendto(fd, marker, sizeof marker, 0, reinterpret_cast<sockaddr*>(&ss), len);
    ::close(fd);
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return markers_ >= want; });
  }

 private:
  void serve() {
    std::vector<std::uint8_t> buf(4096);
    std::vector<std::uint8_t> held;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) continue;
      std::vector<std::uint8_t> d(buf.begin(), buf.begin() + n);
      if (d.size() == sizeof marker && std::equal(d.begin(), d.end(), marker)) {
        {
          std::lock_guard lock(mu_);
          ++markers_;
        }
        cv_.notify_all();
        continue;
      }
      auto h = parseHeader(d);
      if (!h) continue;
      auto send = [&](const std::vector<std::uint8_t>& out) {
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      };
      if (h->kind == Kind::summaryRequest) {
        {
          std::lock_guard lock(mu_);
          ++requests_;
          sizes_.push_back(d.size());
        }
        cv_.notify_all();
        if (!held.empty()) send(std::exchange(held, {}));
        if (policy_.silent || policy_.earlySummary) continue;
        send(summary(h->testID, counts_[h->testID]));
        continue;
      }
      if (h->kind != Kind::probe) continue;
      bool drop = false;
      {
        std::lock_guard lock(mu_);
        ++arrived_;
        sizes_.push_back(d.size());
        drop = policy_.dropProbeEvery && arrived_ % policy_.dropProbeEvery == 0;
      }
      cv_.notify_all();
      if (drop) continue;
      std::int64_t counted = ++counts_[h->testID];
      if (policy_.silent) continue;
      if (policy_.earlySummary && counted == 1) send(summary(h->testID, *policy_.earlySummary));
      if (policy_.dropEchoEvery && counted % policy_.dropEchoEvery == 0) continue;
      auto echo = d;
      makeEcho(echo);
      if (policy_.noise) sendNoise(send, echo, h->testID);
      int copies = policy_.duplicate ? 2 : 1;
      if (policy_.swapPairs && h->seq % 2 == 0) {
        held = echo;
        continue;
      }
      for (int i = 0; i < copies; ++i) send(echo);
      if (!held.empty()) {
        auto late = std::exchange(held, {});
        for (int i = 0; i < copies; ++i) send(late);
      }
    }
  }

  template <class Send>
  static void sendNoise(Send& send, const std::vector<std::uint8_t>& echo, std::uint64_t id) {
    auto foreign = echo;
    putU64(foreign.data() + 8, id ^ 0x8000000000000000ull);
    send(foreign);
    auto version2 = echo;
    version2[4] = 2;
    send(version2);
    auto badMagic = echo;
    badMagic[0] = 'X';
    send(badMagic);
    send(std::vector<std::uint8_t>(echo.begin(), echo.begin() + 27));
    send(summary(id ^ 1, 0));  // another test's summary
    auto shortSummary = summary(id, 0);
    shortSummary.resize(43);
    send(shortSummary);
  }

  static std::vector<std::uint8_t> summary(std::uint64_t id, std::int64_t count) {
    std::vector<std::uint8_t> out(summarySize);
    putHeader(out, Header{Kind::summaryRequest, id, 0, 0});
    putSummary(out, {static_cast<std::uint32_t>(count), 0, 0, 0});
    return out;
  }

  static constexpr std::uint8_t marker[5] = {'D', 'R', 'A', 'I', 'N'};

  PeerPolicy policy_;
  bool ipv6_;
  int fd_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::map<std::uint64_t, std::int64_t> counts_;  // probes counted per test id
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t arrived_ = 0;
  std::int64_t requests_ = 0;
  std::int64_t markers_ = 0;
  std::vector<std::size_t> sizes_;
};

}  // namespace orvalent::udptest::testing
