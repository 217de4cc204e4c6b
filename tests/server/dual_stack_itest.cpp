// One server on [::] serves both address families on one port, and an IPv4
// client counts as its IPv4 address whether it arrives as a.b.c.d or as
// ::ffff:a.b.c.d.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "loopback.hpp"
#include "orvalent/base/json.hpp"
#include "orvalent/udptest/wire.hpp"
#include "server.hpp"

namespace orvalent::server {
namespace {

using namespace testing;

// Binds to ::1 instead of only opening a socket, because an IPv6 socket can often be created on a
// machine that has no IPv6 address to use.
bool hasIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  auto a = sockAddr("::1", 0);
  bool ok = bind(fd, a.get(), a.size) == 0;
  close(fd);
  return ok;
}

class DualStack : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running at all.
  void SetUp() override {
    if (!hasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  }

  // Overwrites the addresses, the store and the thread count, so a test sets only the limits it is
  // about. Port 0 lets the system choose, and the tests read the real ports back from the server.
  void start(Config c) {
    c.listen = "[::]:0";
    c.udpPort = 0;
    c.db = dir_.file("results.db");
    c.ioThreads = 2;
    auto s = Server::start(std::move(c));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    port_ = server_->httpPort();
  }

  // Declared before server_, so it is destroyed after it: the server stops while the directory
  // object of its database still exists.
  TempDir dir_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

const std::string resultJson =
    R"({"created":"2001-02-03T04:05:06Z","client":"cli","tests":["ping"],"proto":"http","port":8080,)"
    R"("streams":1,"durationSec":10,"mode":"sequential",)"
    R"("ping":{"median":12.5,"min":10,"max":15,"jitter":1.25,"samples":25},"device":"Dev1234567890abcdEF"})";

std::vector<std::uint8_t> udpDatagram(udptest::Kind kind, std::uint64_t id, std::uint32_t seq) {
  // Filler bytes first; putHeader then writes the header into the same buffer.
  std::vector<std::uint8_t> d(64, 0x5A);
  udptest::putHeader(d, {kind, id, seq, 1000 + seq});
  return d;
}

TEST_F(DualStack, BothFamiliesReachEveryServiceOnOnePort) {
  start(Config{});
  EXPECT_EQ(server_->listenAddress(), "[::]:" + std::to_string(port_));
  struct Case {
    const char* to;
    std::string clientIp;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    auto r = Conn(port_, nullptr, c.to).request("GET", "/api/info");
    ASSERT_EQ(r.status, 200);
    auto j = parseJson(r.body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["clientIp"], c.clientIp);

    // The echo service is asked through the same form of the address as the HTTP request above.
    UdpClient udp(server_->udpPort(), nullptr, c.to);
    udp.send(udpDatagram(udptest::Kind::probe, 7, 0));
    auto echo = udp.receive(5000);
    ASSERT_TRUE(echo);
    auto h = udptest::parseHeader(*echo);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, udptest::Kind::echo);
  }
}

// A packet-loss test belongs to the IPv4 address in either form.
TEST_F(DualStack, APacketLossTestBelongsToTheIPv4AddressInEitherForm) {
  start(Config{});
  const std::uint64_t id = 0x0102030405060708ull;
  UdpClient plain(server_->udpPort(), nullptr, "127.0.0.1");
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    plain.send(udpDatagram(udptest::Kind::probe, id, seq));
    // Waiting for each echo means all three probes have been handled before the summary is asked
    // for.
    ASSERT_TRUE(plain.receive(5000));
  }
  UdpClient mapped(server_->udpPort(), nullptr, "::ffff:127.0.0.1");
  mapped.send(udpDatagram(udptest::Kind::summaryRequest, id, 0));
  auto s = mapped.receive(5000);
  ASSERT_TRUE(s);
  // Stops the test on a short reply, before the four bytes at offset 28 are read.
  ASSERT_GE(s->size(), 44u);
  EXPECT_EQ(udptest::parseHeader(*s)->kind, udptest::Kind::summary);
  // The three probes sent from the plain address, read through the mapped one.
  EXPECT_EQ(udptest::getU32(&(*s)[28]), 3u);

  // Another address cannot read it.
  UdpClient other(server_->udpPort(), nullptr, "::1");
  other.send(udpDatagram(udptest::Kind::summaryRequest, id, 0));
  // Either no reply within a second or a summary that counts nothing will do; what must not arrive
  // is the 3.
  if (auto o = other.receive(1000); o && o->size() >= 44) {
    EXPECT_EQ(udptest::getU32(&(*o)[28]), 0u);
  }
}

TEST_F(DualStack, SavesOfBothFormsShareTheIPv4AddressesBudget) {
  Config c;
  // One save per address, so the second from the same IPv4 address must get 429.
  c.maxSavesPerMinute = 1;
  start(c);
  struct Case {
    const char* from;
    const char* to;
    int status;
  } cases[] = {
      {nullptr, "127.0.0.1", 201},
      {nullptr, "::ffff:127.0.0.1", 429},
      {"::ffff:127.0.0.2", "::ffff:127.0.0.1", 201},  // another IPv4 address
      {"127.0.0.2", "127.0.0.1", 429},
      {nullptr, "::1", 201},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.from ? k.from : "") + " to " + k.to);
    // A new connection for each row, so the budget cannot be one kept per connection.
    Conn conn(port_, k.from, k.to);
    EXPECT_EQ(conn.request("POST", "/api/results", resultJson, "Content-Type: application/json\r\n").status, k.status);
  }
}

TEST_F(DualStack, ConnectionsOfBothFormsShareTheIPv4AddressesCap) {
  Config c;
  c.maxConnectionsPerIp = 1;
  start(c);
  Conn held(port_, nullptr, "127.0.0.1");
  // A connect can succeed before the server has accepted it; an answer shows that this connection
  // is being served.
  ASSERT_EQ(held.request("GET", "/api/ping").status, 200);  // counted

  Conn mapped(port_, nullptr, "::ffff:127.0.0.1");
  mapped.send("GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  // Over the cap no response comes at all, not even an error status.
  EXPECT_FALSE(mapped.read().has_value());

  // Other addresses, of either family, have shares of their own.
  EXPECT_EQ(Conn(port_, "::ffff:127.0.0.2", "::ffff:127.0.0.1").request("GET", "/api/ping").status, 200);
  // Each of these connections is a temporary that ends with its statement, while held stays open
  // throughout.
  EXPECT_EQ(Conn(port_, nullptr, "::1").request("GET", "/api/ping").status, 200);
  EXPECT_EQ(held.request("GET", "/api/ping").status, 200);
}

// Where one socket cannot serve both families, an address per family on one port.
TEST_F(DualStack, SeveralAddressesShareOnePort) {
  TempDir dir;
  Config c;
  // Both entries ask for any port, yet both must end up on the same one.
  c.listen = "127.0.0.1:0, [::1]:0";
  c.udpPort = 0;
  c.db = dir.file("r.db");
  c.ioThreads = 2;
  auto s = Server::start(c);
  ASSERT_TRUE(s) << s.error().message();
  std::uint16_t port = (*s)->httpPort();
  EXPECT_EQ((*s)->listenAddress(), "127.0.0.1:" + std::to_string(port) + ",[::1]:" + std::to_string(port));
  // The first address in the list becomes the public one.
  EXPECT_EQ((*s)->publicUrl(), "http://127.0.0.1:" + std::to_string(port));
  for (const char* to : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(Conn(port, nullptr, to).request("GET", "/api/ping").status, 200);
    UdpClient udp((*s)->udpPort(), nullptr, to);
    udp.send(udpDatagram(udptest::Kind::probe, 9, 0));
    EXPECT_TRUE(udp.receive(5000));
  }

  // A wildcard IPv6 address beside an IPv4 one serves IPv6 only, else the two
  // would not fit on one port.
  Config split = c;
  split.listen = "0.0.0.0:0,[::]:0";
  // A file of its own, since the first server is still running on r.db.
  split.db = dir.file("split.db");
  auto both = Server::start(split);
  ASSERT_TRUE(both) << both.error().message();
  port = (*both)->httpPort();
  EXPECT_EQ((*both)->listenAddress(), "0.0.0.0:" + std::to_string(port) + ",[::]:" + std::to_string(port));
  for (const char* to : {"127.0.0.1", "::1"}) {
    EXPECT_EQ(Conn(port, nullptr, to).request("GET", "/api/ping").status, 200) << to;
  }

  Config bad = c;
  // One bad entry refuses the whole start, and the message quotes that entry, not the full list.
  bad.listen = "127.0.0.1:0,nothing";
  auto refused = Server::start(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "--listen: \"nothing\" is not host:port");
}

}  // namespace
}  // namespace orvalent::server
