#include <gtest/gtest.h>

#include "app.hpp"
#include "orvalent/base/round.hpp"

namespace orvalent::desktop {
namespace {

using std::chrono::nanoseconds;

TEST(Seconds, WholeSecondsPlusTheRest) {
  EXPECT_EQ(secondsOf(nanoseconds(0)), 0.0);
  EXPECT_EQ(secondsOf(nanoseconds(1'500'000'000)), 1.5);
  EXPECT_EQ(secondsOf(nanoseconds(86400'000'000'001)), 86400.000000001);
  EXPECT_EQ(secondsOf(nanoseconds(-250'000'000)), -0.25);
}

// Every hook becomes one event whose payload has exactly the keys the page reads.
TEST(EventHooks, Payloads) {
  std::vector<std::pair<std::string, Json>> sent;
  auto hooks = eventHooks([&](std::string name, Json payload) { sent.emplace_back(std::move(name), std::move(payload)); });

  hooks.Phase("Download", nanoseconds(2'250'000'000), 0.25);
  client::PingStats stats;
  stats.Median = 12.5;
  stats.Samples = 3;
  stats.Now = 11;
  hooks.Ping(stats, true);
  hooks.Connecting("up", 3, 8);
  results::Latency loaded{47.12, 60.5, 3.25, 98, 1};
  hooks.Throughput("down", 941.25, nanoseconds(500'000'000), loaded);
  results::Transfer t{.Mbps = 93.5, .Bytes = 1000, .Seconds = 10, .Series = {{0.2, 90}, {0.4, 95}}, .Latency = loaded};
  hooks.TransferDone("down", t);
  hooks.UDP(udptest::Progress{nanoseconds(1'000'000'000), 50, 48, 4, 1.5, 0.25});
  results::UDP u;
  u.Sent = 500;
  u.LossPct = 1.2;
  u.UpLossPct = -1;
  hooks.UDPDone(u);
  hooks.Warn("packet loss: no echo");

  ASSERT_EQ(sent.size(), 8u);
  auto want = [&](std::size_t i, const char* name, const char* json) {
    EXPECT_EQ(sent[i].first, name);
    EXPECT_EQ(sent[i].second.dump(), Json::parse(json).dump()) << name;
  };
  want(0, "phase", R"({"name":"Download","elapsed":2.25,"progress":0.25})");
  want(1, "ping", (R"({"stats":)" + client::toJSON(stats).dump() + R"(,"final":true})").c_str());
  want(2, "connecting", R"({"kind":"up","n":3,"total":8})");
  const char* latency = R"({"median":47.12,"p95":60.5,"jitter":3.25,"samples":98,"timeouts":1})";
  want(3, "throughput", (R"({"kind":"down","mbps":941.25,"elapsed":0.5,"latency":)" + std::string(latency) + "}").c_str());
  want(4, "transferDone",
       (R"({"kind":"down","result":{"mbps":93.5,"bytes":1000,"seconds":10.0,"latency":)" + std::string(latency) + "}}")
           .c_str());
  want(5, "udp", R"({"elapsed":1.0,"sent":50,"received":48,"lossPct":4.0,"rtt":1.5,"jitter":0.25})");
  want(6, "udpDone", results::toJSON(u).dump().c_str());
  want(7, "warn", R"("packet loss: no echo")");
}

}  // namespace
}  // namespace orvalent::desktop
