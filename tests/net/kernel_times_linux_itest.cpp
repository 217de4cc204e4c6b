#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <poll.h>

#include "orvalent/net/kernel_times.hpp"

namespace orvalent::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Waits (blocking) until fd has data or an error; false after two seconds.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 2000) > 0;
}

TEST(KernelTimes, EveryProbeOnAConnectionIsStampedBothWays) {
  // Probe after probe on one connection, as the latency monitor sends them:
  // each after the first needs its send stamp and its answer's receive stamp
  // (the system may switch its stamping on only after the first answer).
  // Stamping switched off between probes comes back too late for the next.
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc), server(ioc);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  const int fd = client.native_handle();
  std::array<char, 1> byte{'p'};
  int stamped = 0;
  for (int i = 0; i < 10; ++i) {
    // The monitor's pace, shortened: time for the system to act on a switch.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(KernelTimes::start(fd));
    asio::write(client, asio::buffer(byte));
    asio::read(server, asio::buffer(byte));
    asio::write(server, asio::buffer(byte));
    std::optional<std::chrono::nanoseconds> sent;
    KernelTimes::Waiting w;
    while (!w.readable) {
      ASSERT_TRUE(readable(fd)) << i;
      if (auto t = KernelTimes::takeSent(fd)) sent = t;
      w = KernelTimes::waiting(fd);
    }
    EXPECT_TRUE(sent.has_value()) << i;
    if (i > 0 && sent && w.stamp && *w.stamp >= *sent) ++stamped;
    asio::read(client, asio::buffer(byte));
    KernelTimes::stop(fd);
  }
  EXPECT_EQ(stamped, 9);
}

}  // namespace
}  // namespace orvalent::net
