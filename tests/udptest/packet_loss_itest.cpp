/*
 * Runs the client's packet-loss phase against the loopback peer and checks what it passes on: the
 * record, the live hook calls, the warnings and the errors. runPacketLoss() starts the phase,
 * waits for it and returns its result; Recorder keeps the hook calls in one list for later checks.
 * Where loss figures are missing, the tests also put the result in a full record and validate
 * that, since -1 must be accepted there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <variant>
#include <vector>

#include "orvalent/client/packet_loss.hpp"
#include "support/results.hpp"
#include "udptest/peer.hpp"

namespace orvalent::client {
namespace {

using namespace std::chrono_literals;
using udptest::testing::Peer;

struct PhaseCall {
  std::string name;
  std::chrono::nanoseconds elapsed;
  double progress;
};

// Every hook call in order.
struct Recorder {
  std::mutex mu;
  // One list for both hooks, as two would lose the order between a live report and the phase call
  // after it.
  std::vector<std::variant<PhaseCall, udptest::Progress>> calls;

  // The hooks keep a pointer to this Recorder, so it must outlive the run that calls them.
  Hooks hooks() {
    Hooks h;
    h.phase = [this](const std::string& name, std::chrono::nanoseconds elapsed, double progress) {
      std::lock_guard lock(mu);
      calls.emplace_back(PhaseCall{name, elapsed, progress});
    };
    h.udp = [this](const udptest::Progress& p) {
      std::lock_guard lock(mu);
      calls.emplace_back(p);
    };
    return h;
  }
};

Expected<results::UDP> runPacketLoss(std::int64_t udpPort, std::chrono::nanoseconds total, const Settings& settings,
                                     const Hooks& hooks) {
  // Share of the total, capped at 1: with a total of 1 s, 250 ms gives 0.25 and 1.2 s gives 1. A
  // total of 0 has no end to measure against and gives -1.
  ProgressFn progress = [total](std::chrono::nanoseconds e) {
    return total == 0ns ? -1.0 : std::min(std::chrono::duration<double>(e) / std::chrono::duration<double>(total), 1.0);
  };
  auto f = net::spawn(packetLoss(net::Context::background()->withCancel(), net::Signal::make(), udpPort, total,
                                 progress, settings, hooks));
  if (f.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "packetLoss did not return";
    // The phase may still call hooks that refer to the caller's objects, so returning here could
    // leave it with dead references.
    std::abort();
  }
  return f.get();
}

Settings settingsFor(std::string server, std::string target = "") {
  Settings s;
  s.server = std::move(server);
  s.udp = true;
  s.udpRate = 100;
  s.udpSize = 120;
  s.udpTarget = std::move(target);
  return s;
}

TEST(PacketLoss, ReportsThePhaseAndLiveFiguresAndGivesTheRecord) {
  Peer peer;
  auto settings = settingsFor("http://127.0.0.1:1");  // the UDP port comes from the server information
  Recorder rec;
  auto hooks = rec.hooks();
  auto out = runPacketLoss(peer.port(), 1s, settings, hooks);
  ASSERT_TRUE(out.has_value()) << out.error().message();

  ASSERT_TRUE(peer.drain());
  EXPECT_GE(out->sent, 90);
  EXPECT_EQ(out->received, out->sent);
  EXPECT_EQ(peer.probes(), out->sent);
  EXPECT_EQ(out->lossPct, 0);
  EXPECT_EQ(out->upLossPct, 0);
  EXPECT_EQ(out->downLossPct, 0);
  EXPECT_EQ(out->rate, 100);
  EXPECT_EQ(out->size, 120);
  EXPECT_GE(out->seconds, 1.0);
  EXPECT_GT(out->rttMax, 0);
  for (auto size : peer.sizes()) EXPECT_EQ(size, 120u);

  std::lock_guard lock(rec.mu);
  ASSERT_GE(rec.calls.size(), 3u);
  auto* first = std::get_if<PhaseCall>(&rec.calls[0]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name, "Packet loss");
  EXPECT_EQ(first->elapsed, 0ns);
  EXPECT_EQ(first->progress, 0);
  // Then each live report followed by the phase's progress at its elapsed time.
  ASSERT_EQ(rec.calls.size() % 2, 1u);
  for (std::size_t i = 1; i < rec.calls.size(); i += 2) {
    auto* p = std::get_if<udptest::Progress>(&rec.calls[i]);
    auto* phase = std::get_if<PhaseCall>(&rec.calls[i + 1]);
    ASSERT_NE(p, nullptr) << i;
    ASSERT_NE(phase, nullptr) << i;
    EXPECT_EQ(phase->name, "Packet loss");
    EXPECT_EQ(phase->elapsed, p->elapsed);
    // The total is 1 s, so the progress equals the elapsed seconds, up to 1.
    EXPECT_DOUBLE_EQ(phase->progress, std::min(std::chrono::duration<double>(p->elapsed).count(), 1.0));
    EXPECT_LE(p->sent, out->sent);
  }
}

TEST(PacketLoss, ErrorsPassUnchanged) {
  std::string closed;
  {
    Peer gone;
    closed = gone.target();
  }
  struct Case {
    Settings settings;
    std::int64_t udpPort;
    std::string want;
    bool phaseBegun;
  };
  // Port 0 with no target fails before the phase begins, so no hook is called. With a target of
  // its own the test starts despite port 0, and the client's error comes out word for word.
  const Case cases[] = {
      {settingsFor("http://127.0.0.1:8080"), 0, "this server does not offer the packet-loss test", false},
      {settingsFor("http://127.0.0.1:8080", closed), 0,
       "UDP test to " + closed + " failed: port unreachable (is UDP port open and forwarded?)", true},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto hooks = rec.hooks();
    auto out = runPacketLoss(c.udpPort, 100ms, c.settings, hooks);
    ASSERT_FALSE(out.has_value()) << c.want;
    EXPECT_EQ(out.error().message(), c.want);
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(!rec.calls.empty(), c.phaseBegun) << c.want;
  }
}

TEST(PacketLoss, AnImpossibleServerCountGivesNoSplitAndAWarning) {
  // Far more than the 30 or so probes sent, and above 2147483647, so a count kept in a signed
  // 32-bit number would not hold it.
  Peer peer({.earlySummary = 4000000000u});
  std::vector<std::string> warnings;
  Hooks hooks;
  hooks.warn = [&](const std::string& m) { warnings.push_back(m); };
  auto out = runPacketLoss(peer.port(), 300ms, settingsFor("http://127.0.0.1:1"), hooks);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->upLossPct, -1);
  EXPECT_EQ(out->downLossPct, -1);
  EXPECT_EQ(out->lossPct, 0);  // the echoes still tell the total
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Packet loss: the server counted 4000000000 probes where ")) << warnings[0];
  // The record stays one a server accepts.
  auto r = orvalent::testing::minimalResult({"udp"});
  r.udp = *out;
  EXPECT_TRUE(r.validate()) << r.validate().error().message();
}

TEST(PacketLoss, ATestTheServerWillNotCountGivesMinusOneAndAWarning) {
  // Refused at admission, so no probe goes out, yet the phase returns a record and not an error.
  Peer peer({.admission = udptest::TestStatus::busy});
  std::vector<std::string> warnings;
  Hooks hooks;
  hooks.warn = [&](const std::string& m) { warnings.push_back(m); };
  auto out = runPacketLoss(peer.port(), 300ms, settingsFor("http://127.0.0.1:1"), hooks);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->lossPct, -1);
  EXPECT_EQ(out->upLossPct, -1);
  EXPECT_EQ(out->downLossPct, -1);
  EXPECT_EQ(out->sent, 0);
  // Comparing the whole list also proves that there was one warning only.
  EXPECT_EQ(warnings, std::vector<std::string>{"Packet loss: the server is too busy for a packet-loss test; try again later"});
  // A store takes it as a test that ran and measured no loss figure.
  auto r = orvalent::testing::minimalResult({"udp"});
  r.udp = *out;
  EXPECT_TRUE(r.validate()) << r.validate().error().message();
}

}  // namespace
}  // namespace orvalent::client
