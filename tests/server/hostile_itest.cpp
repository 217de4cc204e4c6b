// The server against clients that misbehave on purpose. Every case ends with
// a well-behaved client from another address, which must still be served.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "orvalent/base/json.hpp"
#include "orvalent/net/context.hpp"
#include "orvalent/net/engine.hpp"
#include "orvalent/net/event.hpp"
#include "orvalent/udptest/client.hpp"
#include "orvalent/udptest/wire.hpp"
#include "server.hpp"

namespace orvalent::server {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The attackers' address; the well-behaved client uses 127.0.0.1.
constexpr const char* attacker = "127.0.0.2";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sends piece after piece until the server stops taking them or max bytes
// went; gives the bytes it took.
std::size_t sendUntilRefused(Conn& c, std::string_view piece, std::size_t max) {
  std::size_t sent = 0;
  while (sent < max && c.send(piece)) sent += piece.size();
  return sent;
}

// Reads piece by piece until the peer closes or 15 s have passed since t0.
void readUntilClosed(int fd, Clock::time_point t0, std::size_t piece) {
  std::vector<char> b(piece);
  while (secondsSince(t0) < 15) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1 && recv(fd, b.data(), b.size(), 0) <= 0) return;
  }
}

const std::string resultJson =
    R"({"created":"2001-02-03T04:05:06Z","client":"cli","tests":["ping"],"proto":"http","port":8080,)"
    R"("streams":1,"durationSec":10,"mode":"sequential",)"
    R"("ping":{"median":12.5,"min":10,"max":15,"jitter":1.25,"samples":25},"device":"Dev1234567890abcdEF"})";

Reply save(std::uint16_t port, const char* from = nullptr) {
  Conn c(port, from);
  return c.request("POST", "/api/results", resultJson, "Content-Type: application/json\r\n");
}

struct Case {
  std::string name;
  std::function<void(Config&)> configure;
  std::function<void(Server&)> attack;
};

std::vector<Case> cases() {
  return {
      {"NestedJson",
       [](Config&) {},
       [](Server& s) {
         std::string deep = R"({"id":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
         Conn c(s.httpPort(), attacker);
         auto r = c.request("POST", "/api/results", deep);
         EXPECT_EQ(r.status, 400);
         EXPECT_LT(r.body.size(), 200u);
         // A wrong type deep inside a record is reported by a short excerpt.
         std::string wide = resultJson;
         wide.insert(1, R"("client":[)" + std::string(50000, '1') + "],");
         auto w = Conn(s.httpPort(), attacker).request("POST", "/api/results", wide);
         EXPECT_EQ(w.status, 400);
         EXPECT_LT(w.body.size(), 200u);
         // So is a long text where a short word belongs.
         std::string longProto = resultJson;
         longProto.replace(longProto.find(R"("http")"), 6, "\"" + std::string(1 << 19, 'z') + "\"");
         auto p = Conn(s.httpPort(), attacker).request("POST", "/api/results", longProto);
         EXPECT_EQ(p.status, 400);
         EXPECT_LT(p.body.size(), 300u);
       }},
      {"EndlessChunkLine",
       [](Config&) {},
       [](Server& s) {
         Conn c(s.httpPort(), attacker);
         ASSERT_TRUE(c.send("POST /api/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;"));
         EXPECT_LT(sendUntilRefused(c, std::string(16384, 'a'), 64u << 20), 4u << 20);
         EXPECT_TRUE(c.closedByPeer());
       }},
      {"EndlessTrailer",
       [](Config&) {},
       [](Server& s) {
         Conn c(s.httpPort(), attacker);
         ASSERT_TRUE(c.send("POST /api/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "4\r\nabcd\r\n0\r\nX-Trailer: "));
         EXPECT_LT(sendUntilRefused(c, std::string(16384, 'a'), 64u << 20), 4u << 20);
         EXPECT_TRUE(c.closedByPeer());
       }},
      {"OversizedHead",
       [](Config&) {},
       [](Server& s) {
         Conn c(s.httpPort(), attacker);
         c.send("GET /api/ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n");
         auto r = c.read();
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 431);
         EXPECT_TRUE(c.closedByPeer());
       }},
      {"SlowHead",
       [](Config& c) { c.headerTimeout = 1s; },
       [](Server& s) {
         // One byte every 100 ms: the head is never done within its time limit.
         Conn c(s.httpPort(), attacker);
         const std::string head = "GET /api/ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'a');
         auto t0 = Clock::now();
         bool closed = false;
         for (char ch : head) {
           if (!c.send(std::string_view(&ch, 1))) break;
           pollfd p{c.fd(), POLLIN, 0};
           if (poll(&p, 1, 100) == 1) break;  // the server's answer or its close
         }
         closed = c.closedByPeer();
         EXPECT_TRUE(closed);
         EXPECT_LT(secondsSince(t0), 10);
       }},
      {"IdleBetweenRequests",
       [](Config& c) { c.idleTimeout = 1s; },
       [](Server& s) {
         // The limit is on each wait for a request, not on the connection:
         // one that keeps asking stays open, one that falls silent is closed.
         Conn c(s.httpPort(), attacker);
         auto t0 = Clock::now();
         Clock::time_point answered;
         do {
           ASSERT_EQ(c.request("GET", "/api/ping").status, 200);
           answered = Clock::now();
           pollfd p{c.fd(), POLLIN, 0};
           ASSERT_EQ(poll(&p, 1, 300), 0) << "closed while in use";
         } while (secondsSince(t0) < 2.5);
         EXPECT_TRUE(c.closedByPeer());
         EXPECT_GT(secondsSince(answered), 0.8);
         EXPECT_LT(secondsSince(answered), 5);
       }},
      {"SlowBody",
       [](Config& c) {
         c.slowWindow = 1s;
         c.slowFloor = 1024;
       },
       [](Server& s) {
         // 100 bytes every 200 ms is under 1 KiB a second, on both kinds of upload body.
         for (std::string framing : {"Content-Length: 1000000\r\n", "Transfer-Encoding: chunked\r\n"}) {
           SCOPED_TRACE(framing);
           Conn c(s.httpPort(), attacker);
           ASSERT_TRUE(c.send("POST /api/upload HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n"));
           const bool chunked = framing.starts_with("Transfer");
           auto t0 = Clock::now();
           for (int i = 0; i < 100; ++i) {
             std::string piece = chunked ? "5e\r\n" + std::string(94, 'b') + "\r\n" : std::string(100, 'b');
             if (!c.send(piece)) break;
             pollfd p{c.fd(), POLLIN, 0};
             if (poll(&p, 1, 200) == 1) break;
           }
           EXPECT_TRUE(c.closedByPeer());
           EXPECT_LT(secondsSince(t0), 10);
         }
       }},
      {"IdleFloodFromOneAddress",
       [](Config& c) {
         c.maxConnections = 64;
         c.maxConnectionsPerIp = 16;
       },
       [](Server& s) {
         std::vector<std::unique_ptr<Conn>> flood;
         for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<Conn>(s.httpPort(), attacker));
         // The address's share stays open; the rest are closed at once.
         std::vector<pollfd> fds;
         for (auto& c : flood) fds.push_back({c->fd(), POLLIN, 0});
         int closed = 0;
         auto t0 = Clock::now();
         while (closed < 24 && secondsSince(t0) < 20) {
           if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
           for (auto& p : fds) {
             if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
               ++closed;
               p.fd = -1;
             }
           }
         }
         EXPECT_EQ(closed, 24);
         // The well-behaved client below runs a test while the share stays taken.
         Conn c(s.httpPort());
         EXPECT_EQ(c.request("GET", "/api/download?bytes=100000").body.size(), 100000u);
         EXPECT_EQ(c.request("POST", "/api/upload", std::string(100000, 'u')).status, 200);
       }},
      {"WebSocketPingForever",
       [](Config& c) { c.maxTransfer = 1s; },
       [](Server& s) {
         WsClient ws(s.httpPort(), "/ws?mode=echo", attacker);
         ASSERT_TRUE(ws.upgraded());
         auto t0 = Clock::now();
         while (secondsSince(t0) < 15 && ws.send(9, "still here")) {
           pollfd p{ws.conn().fd(), POLLIN, 0};
           if (poll(&p, 1, 100) == 1) {
             char b[4096];
             if (recv(ws.conn().fd(), b, sizeof b, 0) <= 0) break;  // pongs are read and dropped
           }
         }
         EXPECT_LT(secondsSince(t0), 10);
       }},
      {"WebSocketEchoNeverRead",
       [](Config& c) { c.idleTimeout = 1s; },
       [](Server& s) {
         // Messages sent and their answers never read: the server stops reading
         // behind a bounded backlog, and drops the peer once it is idle that long.
         WsClient ws(s.httpPort(), "/ws?mode=echo", attacker);
         ASSERT_TRUE(ws.upgraded());
         auto t0 = Clock::now();
         const std::string message(60000, 'e');
         while (secondsSince(t0) < 15 && ws.send(2, message)) {
         }
         EXPECT_LT(secondsSince(t0), 10);
       }},
      {"WebSocketUploadFallsSilent",
       [](Config& c) { c.idleTimeout = 1s; },
       [](Server& s) {
         // The server pings a silent peer, and drops it when the ping goes unanswered.
         WsClient ws(s.httpPort(), "/ws?mode=upload", attacker);
         ASSERT_TRUE(ws.upgraded());
         auto t0 = Clock::now();
         EXPECT_EQ(ws.readFrame().opcode, 9);
         EXPECT_TRUE(ws.conn().closedByPeer());
         EXPECT_LT(secondsSince(t0), 10);
       }},
      {"WebSocketDownloadNeverRead",
       [](Config& c) { c.idleTimeout = 1s; },
       [](Server& s) {
         // The peer neither reads nor answers: the ping waits behind a full
         // socket, and the peer is dropped all the same.
         WsClient ws(s.httpPort(), "/ws?mode=download", attacker);
         ASSERT_TRUE(ws.upgraded());
         auto t0 = Clock::now();
         std::this_thread::sleep_for(3s);  // the stall itself
         readUntilClosed(ws.conn().fd(), t0, 65536);
         EXPECT_LT(secondsSince(t0), 10);
       }},
      {"DownloadReadSlowly",
       [](Config& c) { c.maxTransfer = 1s; },
       [](Server& s) {
         Conn c(s.httpPort(), attacker);
         ASSERT_TRUE(c.send("GET /api/download?bytes=1073741824 HTTP/1.1\r\nHost: x\r\n\r\n"));
         auto t0 = Clock::now();
         readUntilClosed(c.fd(), t0, 1024);
         EXPECT_LT(secondsSince(t0), 10);
       }},
      {"DownloadNeverRead",
       [](Config& c) { c.maxTransfer = 1s; },
       [](Server& s) {
         // The answer waits behind a full socket until the transfer's time is up.
         Conn c(s.httpPort(), attacker);
         ASSERT_TRUE(c.send("GET /api/download?bytes=1073741824 HTTP/1.1\r\nHost: x\r\n\r\n"));
         auto t0 = Clock::now();
         std::this_thread::sleep_for(3s);  // the stall itself
         readUntilClosed(c.fd(), t0, 65536);
         EXPECT_LT(secondsSince(t0), 10);
       }},
      {"ForeignTestIdsDuringAPacketLossTest",
       [](Config&) {},
       [](Server& s) {
         // Another address sprays probes with made-up test ids, more than the
         // table holds, while a real test runs; the test's figures stay exact.
         std::atomic<bool> stop{false};
         std::thread spray([&] {
           UdpClient udp(s.udpPort(), attacker);
           std::mt19937_64 rnd(7);
           std::vector<std::uint8_t> d(64, 0x5A);
           // About 20,000 a second: far more test ids than the table holds, yet
           // not so many that the socket's buffer drops the real test's probes.
           for (std::uint32_t i = 0; !stop && i < 100000; ++i) {
             udptest::putHeader(d, {udptest::Kind::probe, rnd(), i % 3, 0});
             udp.send(d);
             if (i % 100 == 99) std::this_thread::sleep_for(5ms);
           }
         });
         auto f = net::spawn(udptest::run(net::Context::background()->withCancel(), net::Signal::make(),
                                          "127.0.0.1:" + std::to_string(s.udpPort()), 200, 64, 1s, nullptr));
         ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
         stop = true;
         spray.join();
         auto out = f.get();
         ASSERT_TRUE(out) << out.error().message();
         EXPECT_GT(out->sent, 150);
         EXPECT_EQ(out->received, out->sent);
         EXPECT_EQ(out->serverReceived, out->sent);
         EXPECT_EQ(out->upLossPct, 0);
         EXPECT_EQ(out->lossPct, 0);
       }},
      {"SaveFlood",
       [](Config& c) {
         c.maxSavesPerMinute = 3;
         c.saveWindow = 3s;  // one save a second comes back
       },
       [](Server& s) {
         for (int i = 0; i < 3; ++i) EXPECT_EQ(save(s.httpPort(), attacker).status, 201);
         auto refused = save(s.httpPort(), attacker);
         EXPECT_EQ(refused.status, 429);
         EXPECT_EQ(refused.header("retry-after"), "1");
         // Another address has a budget of its own.
         EXPECT_EQ(save(s.httpPort()).status, 201);
         // After the time it was told, the address may save again.
         std::this_thread::sleep_for(std::chrono::seconds(std::stoi(refused.header("retry-after"))));
         EXPECT_EQ(save(s.httpPort(), attacker).status, 201);
       }},
      {"StoreFull",
       [](Config& c) {
         c.maxDbBytes = 64 * 1024;
         c.maxSavesPerMinute = 1000000;
       },
       [](Server& s) {
         std::string first;
         int status = 0;
         for (int i = 0; i < 500 && status != 507; ++i) {
           auto r = save(s.httpPort(), attacker);
           status = r.status;
           if (status == 201 && first.empty()) first = (*parseJson(r.body))["id"].get<std::string>();
         }
         ASSERT_EQ(status, 507);
         ASSERT_FALSE(first.empty());
         // Reads go on.
         EXPECT_EQ(httpRequest(s.httpPort(), "GET", "/r/" + first).status, 200);
         EXPECT_EQ(httpRequest(s.httpPort(), "GET", "/api/history?device=Dev1234567890abcdEF").status, 200);
       }},
      {"StoreQueueFull",
       [](Config& c) { c.maxStoreQueue = 0; },
       [](Server& s) {
         auto r = save(s.httpPort(), attacker);
         EXPECT_EQ(r.status, 503);
         EXPECT_EQ(r.header("retry-after"), "1");
       }},
  };
}

class Hostile : public ::testing::TestWithParam<Case> {};

TEST_P(Hostile, ServerHoldsAndServesOthers) {
  TempDir dir;
  Config c;
  c.listen = "127.0.0.1:0";
  c.udpPort = 0;
  c.db = dir.file("results.db");
  c.ioThreads = 2;
  GetParam().configure(c);
  auto s = Server::start(c);
  ASSERT_TRUE(s) << s.error().message();
  Server& server = **s;

  GetParam().attack(server);

  Conn normal(server.httpPort());
  EXPECT_EQ(normal.request("GET", "/api/ping").status, 200);
  EXPECT_EQ(normal.request("GET", "/api/info").status, 200);
  EXPECT_EQ(normal.request("GET", "/api/download?bytes=65536").body.size(), 65536u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
}  // namespace orvalent::server
