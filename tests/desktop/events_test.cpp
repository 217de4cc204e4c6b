/*
 * Checks how the application's typed callbacks become the named JSON events a page receives, and
 * how durations become seconds. A capturing function stores each name and payload in call order.
 * The record is then compared by index, so the expectations must follow the order of the calls.
 */
#include <gtest/gtest.h>

#include "app.hpp"
#include "orvalent/base/round.hpp"

namespace orvalent::desktop {
namespace {

using std::chrono::nanoseconds;

TEST(Seconds, WholeSecondsPlusTheRest) {
  EXPECT_EQ(secondsOf(nanoseconds(0)), 0.0);
  EXPECT_EQ(secondsOf(nanoseconds(1'500'000'000)), 1.5);
  // One day plus one nanosecond: the comparison is exact, so the last nanosecond must survive the
  // conversion to double.
  EXPECT_EQ(secondsOf(nanoseconds(86400'000'000'001)), 86400.000000001);
  EXPECT_EQ(secondsOf(nanoseconds(-250'000'000)), -0.25);
}

// Every hook becomes one event whose payload has exactly the keys the page reads.
TEST(EventHooks, Payloads) {
  std::vector<std::pair<std::string, Json>> sent;
  auto hooks = eventHooks([&](std::string name, Json payload) { sent.emplace_back(std::move(name), std::move(payload)); });

  hooks.phase("Download", nanoseconds(2'250'000'000), 0.25);
  client::PingStats stats;
  stats.median = 12.5;
  stats.samples = 3;
  stats.now = 11;
  hooks.ping(stats, true);
  hooks.connecting(client::Direction::up, 3, 8);
  results::Latency loaded{47.12, 60.5, 3.25, 98, 1};
  hooks.throughput(client::Direction::down, 941.25, nanoseconds(500'000'000), loaded);
  // The transfer has a series, but the payload expected below has no such key: the points must not
  // travel with the event.
  results::Transfer t{.mbps = 93.5, .bytes = 1000, .seconds = 10, .series = {{0.2, 90}, {0.4, 95}}, .latency = loaded};
  hooks.transferDone(client::Direction::down, t);
  hooks.udp(udptest::Progress{nanoseconds(1'000'000'000), 50, 48, 4, 1.5, 0.25});
  results::UDP u;
  u.sent = 500;
  u.lossPct = 1.2;
  u.upLossPct = -1;
  hooks.udpDone(u);
  hooks.warn("packet loss: no echo");

  // Stops here when an event is missing, since want indexes sent without a check.
  ASSERT_EQ(sent.size(), 8u);
  auto want = [&](std::size_t i, const char* name, const char* json) {
    EXPECT_EQ(sent[i].first, name);
    // Parsing the expected text first makes its spacing irrelevant, while 10 and 10.0 still differ
    // in the dumped text.
    EXPECT_EQ(sent[i].second.dump(), Json::parse(json).dump()) << name;
  };
  want(0, "phase", R"({"name":"Download","elapsed":2.25,"progress":0.25})");
  want(1, "ping", (R"({"stats":)" + client::toJson(stats).dump() + R"(,"final":true})").c_str());
  want(2, "connecting", R"({"kind":"up","n":3,"total":8})");
  const char* latency = R"({"median":47.12,"p95":60.5,"jitter":3.25,"samples":98,"timeouts":1})";
  want(3, "throughput", (R"({"kind":"down","mbps":941.25,"elapsed":0.5,"latency":)" + std::string(latency) + "}").c_str());
  want(4, "transferDone",
       (R"({"kind":"down","result":{"mbps":93.5,"bytes":1000,"seconds":10.0,"latency":)" + std::string(latency) + "}}")
           .c_str());
  want(5, "udp", R"({"elapsed":1.0,"sent":50,"received":48,"lossPct":4.0,"rtt":1.5,"jitter":0.25})");
  // Built with the same toJson, so this checks that the hook passes the result on, not the field
  // names.
  want(6, "udpDone", results::toJson(u).dump().c_str());
  want(7, "warn", R"("packet loss: no echo")");
}

}  // namespace
}  // namespace orvalent::desktop
