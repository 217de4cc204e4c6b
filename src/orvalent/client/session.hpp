#pragma once
// One speed test from settings to result: reads the server information, runs
// the selected phases in order and reports through the hooks.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "orvalent/client/hooks.hpp"
#include "orvalent/client/ping_stats.hpp"
#include "orvalent/client/server_info.hpp"
#include "orvalent/client/settings.hpp"
#include "orvalent/net/engine.hpp"
#include "orvalent/net/http.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::client {

using PingUpdate = std::function<void(const PingStats& stats, double fraction)>;
using MonitorUpdate = std::function<void(const PingStats& stats)>;
using TickFn = std::function<void(std::chrono::nanoseconds elapsed)>;

// The phase runners a run calls; tests put fakes in their place.
struct Runners {
  std::function<net::Task<Expected<PingStats>>(net::Ctx, net::HttpClientPtr, PingUpdate, const Settings&)> runPing;
  std::function<net::Task<Expected<PingStats>>(net::Ctx, net::SignalPtr, net::HttpClientPtr, std::chrono::nanoseconds,
                                               MonitorUpdate, const Settings&)>
      runPingMonitor;
  std::function<net::Task<Expected<results::Transfer>>(net::Ctx, net::SignalPtr, net::HttpClientPtr, Direction,
                                                       std::chrono::nanoseconds, TickFn, const Settings&, const Hooks&)>
      transfer;
  std::function<net::Task<Expected<results::UDP>>(net::Ctx, net::SignalPtr, std::int64_t, std::chrono::nanoseconds,
                                                  ProgressFn, const Settings&, const Hooks&)>
      packetLoss;
};

Runners defaultRunners();

struct RunOutcome {
  results::Result result;
  std::optional<Error> error;
  // What the server said of itself, once it was read.
  std::optional<Info> info;
};

class Session {
 public:
  static std::shared_ptr<Session> newSession();

  // One call per session; keep the session alive until it returns.
  net::Task<RunOutcome> run(net::Ctx ctx, Settings settings, std::string client, Hooks hooks);

  // Ends the running phase early; does nothing between phases.
  void next();
  // Ends the running phase and skips all later ones; the run returns normally.
  void finish();

  void setRunners(Runners r) { runners_ = std::move(r); }

 private:
  struct Run;  // what the phases of one run share

  std::pair<net::SignalPtr, bool> beginPhase();
  void endPhase();
  net::Task<Expected<void>> latencyPhase(Run& run);
  net::Task<Expected<void>> transferPhases(Run& run, bool simultaneous);
  net::Task<void> packetLossPhase(Run& run, std::int64_t udpPort);

  std::mutex mu_;
  net::SignalPtr finish_;
  bool stopAll_ = false;
  Runners runners_ = defaultRunners();
};

}  // namespace orvalent::client
