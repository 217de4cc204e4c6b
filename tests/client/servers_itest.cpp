// A fleet's list and the latency to each of its servers, against loopback
// peers that answer late, never, or not as a test point would.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvalent/base/json.hpp"
#include "orvalent/client/servers.hpp"
#include "support/await.hpp"
#include "support/http_peer.hpp"

namespace orvalent::client {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::PeerReply;
using testing::PeerRequest;
using testing::reply;
using orvalent::testing::await;
using Clock = std::chrono::steady_clock;

// An address where nothing listens.
std::string closedPort() {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor closes when the function returns,
  // after the number has been read into the address.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

// Every request a peer saw, for what it must never carry.
struct Seen {
  std::mutex mu;
  std::vector<PeerRequest> requests;
  void add(const PeerRequest& r) {
    // Several peers add to the same list, so each addition takes the lock.
    std::lock_guard lock(mu);
    requests.push_back(r);
  }
};

TEST(MeasureServers, EveryServerEndsInTimeAndTheFastOneIsNearest) {
  Seen seen;
  auto pingAfter = [&seen](std::chrono::milliseconds delay) {
    // The delay is copied into the handler, because the parameter is gone by the time a request
    // arrives.
    return [&seen, delay](const PeerRequest& r) {
      seen.add(r);
      if (!r.target.starts_with("/api/ping?r=")) return reply(404, "");
      // The late server's delay, as a far one's path would add it.
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      return reply(200, "");
    };
  };
  HttpPeer fast(pingAfter(0ms));
  HttpPeer late(pingAfter(60ms));
  // Never answers and keeps the connection open, so only a time limit ends the probe.
  HttpPeer silent([&seen](const PeerRequest& r) {
    seen.add(r);
    return PeerReply{"", false, true};
  });
  HttpPeer garbage([&seen](const PeerRequest& r) {
    seen.add(r);
    // Bytes that are not HTTP, followed by a close: the probe fails on the answer itself, not on a
    // time limit.
    return PeerReply{"SSH-2.0-OpenSSH_9.2\r\n\r\n", true, false};
  });
  HttpPeer notOurs([&seen](const PeerRequest& r) {
    seen.add(r);
    return reply(404, "no such page");
  });
  // The checks below use positions in this list: 0 is late, 3 is fast, and the others cannot be
  // measured. The last entry is not an address that can be probed.
  std::vector<ServerEntry> servers{{late.url(), "late", ""},       {silent.url(), "silent", ""},
                                   {closedPort(), "closed", ""},   {fast.url(), "fast", ""},
                                   {garbage.url(), "garbage", ""}, {notOurs.url(), "not ours", ""},
                                   {"javascript:alert(1)", "", ""}};

  std::mutex mu;
  std::map<std::string, int> ended;
  MeasureOptions options{.probes = 4, .probeTimeout = 500ms, .total = 2s};
  auto t0 = Clock::now();
  auto measured = await(measureServers(net::Context::background(), servers, options, [&](const ServerLatency& l) {
    std::lock_guard lock(mu);
    ++ended[l.url];
  }));
  EXPECT_LT(Clock::now() - t0, 10s);

  ASSERT_EQ(measured.size(), servers.size());
  // Results keep the order of the input, whichever server finishes first; the indexes below depend
  // on it.
  for (std::size_t i = 0; i < servers.size(); ++i) EXPECT_EQ(measured[i].url, servers[i].url);
  const auto& l = measured[0];
  const auto& f = measured[3];
  ASSERT_TRUE(f.median) << f.error;
  EXPECT_EQ(f.answered, 4);
  EXPECT_EQ(f.error, "");
  EXPECT_LE(f.min, *f.median);
  ASSERT_TRUE(l.median) << l.error;
  // The peer waits 60 ms before it answers; 55 leaves a little slack.
  EXPECT_GE(*l.median, 55);
  EXPECT_LT(*f.median, *l.median);
  // The nearest server is given as an index into the results, here that of the fast peer.
  EXPECT_EQ(nearest(measured), 3u);

  // The message names the limit that ran out, here the probe's 500 ms and not the total of 2 s.
  EXPECT_EQ(measured[1].error, "no answer within 500 ms");
  for (std::size_t i : {1, 2, 4, 5, 6}) {
    SCOPED_TRACE(servers[i].name);
    EXPECT_FALSE(measured[i].median);
    EXPECT_EQ(measured[i].answered, 0);
    EXPECT_NE(measured[i].error, "");
  }
  // Stricter than the Pinger, which times any answer: here a status of 404 means that the server
  // is no test point.
  EXPECT_EQ(measured[5].error, R"(answers the ping with "404 Not Found")");
  EXPECT_EQ(measured[6].error, "not an http(s) address");

  // Each probed server ended once; the address that is none was never probed.
  std::lock_guard lock(mu);
  // Seven entries less the one that was refused before probing.
  EXPECT_EQ(ended.size(), 6u);
  for (const auto& [url, times] : ended) EXPECT_EQ(times, 1) << url;
  EXPECT_FALSE(ended.contains("javascript:alert(1)"));

  // Nothing but the address and who asks: no device, no cookie, no query but the nonce.
  std::lock_guard seenLock(seen.mu);
  EXPECT_FALSE(seen.requests.empty());
  for (const auto& r : seen.requests) {
    EXPECT_TRUE(r.target.starts_with("/api/ping?r=")) << r.target;
    // Without an ampersand the nonce is the only query parameter.
    EXPECT_EQ(r.target.find('&'), std::string::npos) << r.target;
    for (const auto& [name, value] : r.headers) EXPECT_TRUE(name == "host" || name == "user-agent") << name;
  }
}

TEST(MeasureServers, ATotalShorterThanTheProbesEndsItAll) {
  HttpPeer silent([](const PeerRequest&) { return PeerReply{"", false, true}; });
  // The same address three times: duplicates are not merged, and each entry gets its own result.
  std::vector<ServerEntry> servers(3, ServerEntry{silent.url(), "", ""});
  auto t0 = Clock::now();
  auto measured = await(measureServers(net::Context::background(), servers,
                                       MeasureOptions{.probes = 4, .probeTimeout = 5s, .total = 300ms}));
  EXPECT_LT(Clock::now() - t0, 4s);
  ASSERT_EQ(measured.size(), 3u);
  // The total of 300 ms runs out long before the probe's 5 s, so it is the limit named in the
  // message.
  for (const auto& m : measured) EXPECT_EQ(m.error, "no answer within 300 ms");
}

TEST(FetchServerList, ReadsTheListAndSaysWhatWentWrong) {
  // The handler refers to these two variables, so each case sets them before it fetches, while no
  // request is under way.
  std::string body;
  int status = 200;
  HttpPeer peer([&](const PeerRequest& r) {
    if (r.target != "/api/servers") return reply(500, "wrong place");
    return reply(status, body);
  });
  // Each fetch gets a fresh 20 s limit, so a hang in one case does not use up the time of the
  // next.
  auto fetch = [&] { return await(fetchServerList(net::Context::background()->withTimeout(20s), peer.url())); };

  body = R"({"servers":[{"url":"HTTP://A.example/","name":"A","location":"Here"},{"url":"ftp://b"}]})";
  auto list = fetch();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->servers.size(), 1u);
  // Scheme and host come back in lower case and without the trailing slash.
  EXPECT_EQ(list->servers[0].url, "http://a.example");
  EXPECT_EQ(list->servers[0].location, "Here");
  // The ftp entry is left out and counted; one unusable entry does not fail the whole list.
  EXPECT_EQ(list->dropped, 1u);

  // The error is only the start of the expected message, so the row with cut-off JSON leaves the
  // parser's wording open. The last row pads a valid list with maxServerListBytes spaces, so
  // nothing but its length can be the reason for refusing it.
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {404, "not found", peer.url() + " publishes no server list"},
      {503, "busy", "server list of " + peer.url() + ": server: busy"},
      {200, "[1]", "server list of " + peer.url() + ": json: cannot read array as server list"},
      {200, R"({"servers":{}})", "server list of " + peer.url() + ": server list: \"servers\" is not a list"},
      {200, "{\"servers\":", "server list of " + peer.url() + ": "},
      {200, R"({"servers":[)" + std::string(maxServerListBytes, ' ') + "]}",
       "server list of " + peer.url() + ": server: answer longer than 256 KiB"},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    auto failed = fetch();
    ASSERT_FALSE(failed) << c.status;
    EXPECT_TRUE(failed.error().message().starts_with(c.error)) << failed.error().message() << " for " << c.status;
  }
}

}  // namespace
}  // namespace orvalent::client
