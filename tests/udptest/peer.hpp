#pragma once
// A UDP echo peer on loopback that misbehaves on purpose, for the packet-loss tests.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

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
  std::chrono::milliseconds delay{0};  // every echo leaves this long after its probe came
  bool older = false;  // admission requests go unanswered, as servers before them left them
  TestStatus admission = TestStatus::admitted;  // the answer to an admission request
  std::int64_t forgetAfter = 0;  // past this many probes of a test, each gets the status unknown
};

class Peer {
 public:
  explicit Peer(PeerPolicy policy = {}, bool ipv6 = false) : policy_(policy), ipv6_(ipv6) {
    namespace ip = boost::asio::ip;
    auto loopback = ipv6 ? ip::address(ip::address_v6::loopback()) : ip::address(ip::address_v4::loopback());
    sock_.open(ipv6 ? ip::udp::v6() : ip::udp::v4());
    boost::system::error_code ignored;
    sock_.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20), ignored);
    sock_.set_option(boost::asio::socket_base::send_buffer_size(4 << 20), ignored);
    sock_.bind(ip::udp::endpoint(loopback, 0));
    port_ = sock_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
    if (policy_.delay > std::chrono::milliseconds::zero()) delayer_ = std::thread([this] { sendDelayed(); });
  }

  ~Peer() {
    sendToSelf(stop, sizeof stop);
    thread_.join();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (delayer_.joinable()) delayer_.join();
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
  // The kinds of the datagrams that came, in order.
  std::vector<Kind> kinds() const {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  std::int64_t marked() const {
    std::lock_guard lock(mu_);
    return marked_;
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
    sendToSelf(marker, sizeof marker);
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return markers_ >= want; });
  }

 private:
  // From a socket of its own, as another sender would.
  void sendToSelf(const std::uint8_t* data, std::size_t size) {
    boost::asio::ip::udp::socket s(ioc_, ipv6_ ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4());
    boost::system::error_code ignored;
    s.send_to(boost::asio::buffer(data, size), sock_.local_endpoint(), 0, ignored);
  }

  void serve() {
    std::vector<std::uint8_t> buf(4096);
    std::vector<std::uint8_t> held;
    for (;;) {
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      auto n = sock_.receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (ec) continue;  // an ICMP error from an earlier send, on some systems
      std::vector<std::uint8_t> d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (d.size() == sizeof stop && std::equal(d.begin(), d.end(), stop)) return;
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
      {
        std::lock_guard lock(mu_);
        kinds_.push_back(h->kind);
        if (h->kind == Kind::probe && (h->flags & flagOpenedByRequest)) ++marked_;
      }
      auto send = [&](const std::vector<std::uint8_t>& out) {
        if (policy_.delay > std::chrono::milliseconds::zero() && h->kind == Kind::probe) {
          {
            std::lock_guard lock(mu_);
            delayed_.push_back({std::chrono::steady_clock::now() + policy_.delay, out, from});
          }
          cv_.notify_all();
          return;
        }
        boost::system::error_code ignored;
        sock_.send_to(boost::asio::buffer(out), from, 0, ignored);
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
        send(summary(h->testId, counts_[h->testId]));
        continue;
      }
      if (h->kind == Kind::admissionRequest) {
        if (!policy_.older && !policy_.silent) send(status(d, policy_.admission));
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
      std::int64_t counted = ++counts_[h->testId];
      if (policy_.silent) continue;
      if (policy_.forgetAfter && counted > policy_.forgetAfter) {
        send(status(d, TestStatus::unknown));
        continue;
      }
      if (policy_.earlySummary && counted == 1) send(summary(h->testId, *policy_.earlySummary));
      if (policy_.dropEchoEvery && counted % policy_.dropEchoEvery == 0) continue;
      auto echo = d;
      makeEcho(echo);
      if (policy_.noise) sendNoise(send, echo, h->testId);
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

  // Sends the held echoes, each when it is due.
  void sendDelayed() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !delayed_.empty(); });
      if (stopping_) return;
      if (cv_.wait_until(lock, delayed_.front().due, [&] { return stopping_; })) return;
      auto d = std::move(delayed_.front());
      delayed_.pop_front();
      lock.unlock();
      boost::system::error_code ignored;
      sock_.send_to(boost::asio::buffer(d.data), d.to, 0, ignored);
      lock.lock();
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

  static std::vector<std::uint8_t> status(std::vector<std::uint8_t> request, TestStatus st) {
    putStatus(request, st);
    request.resize(statusSize);
    return request;
  }

  static constexpr std::uint8_t marker[5] = {'D', 'R', 'A', 'I', 'N'};
  static constexpr std::uint8_t stop[4] = {'S', 'T', 'O', 'P'};

  PeerPolicy policy_;
  bool ipv6_;
  boost::asio::io_context ioc_;  // never run: the socket is used blocking
  boost::asio::ip::udp::socket sock_{ioc_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::map<std::uint64_t, std::int64_t> counts_;  // probes counted per test id
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t arrived_ = 0;
  std::int64_t requests_ = 0;
  std::int64_t markers_ = 0;
  std::vector<std::size_t> sizes_;
  std::vector<Kind> kinds_;
  std::int64_t marked_ = 0;
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> data;
    boost::asio::ip::udp::endpoint to;
  };
  std::deque<Delayed> delayed_;
  bool stopping_ = false;
  std::thread delayer_;
};

}  // namespace orvalent::udptest::testing
