#include "orvalent/client/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "orvalent/base/text.hpp"
#include "orvalent/client/packet_loss.hpp"

namespace orvalent::client {

using namespace std::chrono;
using namespace boost::asio::experimental::awaitable_operators;

std::shared_ptr<Session> Session::NewSession() { return std::make_shared<Session>(); }

void Session::Next() {
  std::lock_guard lock(mu_);
  if (finish_) {
    finish_->raise();
    finish_.reset();
  }
}

void Session::Finish() {
  {
    std::lock_guard lock(mu_);
    stopAll_ = true;
  }
  Next();
}

std::pair<net::SignalPtr, bool> Session::beginPhase() {
  std::lock_guard lock(mu_);
  if (stopAll_) return {nullptr, false};
  finish_ = net::Signal::make();
  return {finish_, true};
}

void Session::endPhase() {
  std::lock_guard lock(mu_);
  finish_.reset();
}

namespace {

// Closes the run's idle measurement connections on every way out.
struct IdleCloser {
  net::HttpClientPtr client;
  ~IdleCloser() { client->closeIdleConnections(); }
};

std::string phaseName(const std::vector<std::string>& group) {
  std::string name;
  for (const auto& d : group) {
    if (!name.empty()) name += " + ";
    name += d == "down" ? "Download" : "Upload";
  }
  return name;
}

}  // namespace

net::Task<RunOutcome> Session::Run(net::Ctx ctx, Settings settings, std::string client, Hooks hooks) {
  hooks.fill();
  if (auto ok = settings.Normalize(); !ok) co_return RunOutcome{{}, ok.error()};

  auto info = co_await FetchInfo(ctx, settings.Server);
  if (!info) co_return RunOutcome{{}, Error::wrap("cannot reach " + settings.Server + ": ", info.error())};

  bool simultaneous = settings.Down && settings.Up && settings.Mode == "simultaneous";
  results::Result result;
  result.Client = client;
  result.Tests = settings.tests();
  result.Proto = settings.Proto;
  result.Port = settings.port();
  result.Streams = settings.Streams;
  result.Mode = simultaneous ? "simultaneous" : "sequential";
  if (!settings.Unlimited) result.DurationSec = static_cast<double>(settings.Duration);
  nanoseconds total = settings.Unlimited ? nanoseconds::zero() : duration_cast<nanoseconds>(seconds(settings.Duration));
  ProgressFn progress = [total](nanoseconds elapsed) {
    if (total.count() == 0) return -1.0;
    return std::min(static_cast<double>(elapsed.count()) / static_cast<double>(total.count()), 1.0);
  };

  auto http = newTestClient();
  IdleCloser closer{http};

  if (settings.Ping || settings.Jitter) {
    Expected<PingStats> stats = fail("ping did not run");
    bool ran = true;
    if (settings.monitorsLatency()) {
      auto [finish, began] = beginPhase();
      if (!began) {
        ran = false;
      } else {
        hooks.Phase("Ping", nanoseconds::zero(), progress(nanoseconds::zero()));
        MonitorUpdate update = [&hooks, &progress](const PingStats& s) {
          hooks.Ping(s, false);
          auto d = nanoseconds(static_cast<std::int64_t>(s.Elapsed * 1e9));
          hooks.Phase("Ping", d, progress(d));
        };
        stats = co_await runners_.runPingMonitor(ctx, finish, http, total, update, settings);
        endPhase();
      }
    } else {
      hooks.Phase("Ping", nanoseconds::zero(), 0);
      PingUpdate update = [&hooks](const PingStats& s, double fraction) {
        hooks.Ping(s, false);
        hooks.Phase("Ping", nanoseconds::zero(), fraction);
      };
      stats = co_await runners_.runPing(ctx, http, update, settings);
    }
    if (ran) {
      if (!stats) co_return RunOutcome{result, Error::wrap("ping: ", stats.error()), *info};
      hooks.Ping(*stats, true);
      result.Ping = stats->toPing();
    }
  }

  std::vector<std::vector<std::string>> groups;
  if (simultaneous) {
    groups.push_back({"down", "up"});
  } else {
    if (settings.Down) groups.push_back({"down"});
    if (settings.Up) groups.push_back({"up"});
  }
  for (const auto& group : groups) {
    auto [finish, began] = beginPhase();
    if (!began) break;
    std::string name = phaseName(group);
    hooks.Phase(name, nanoseconds::zero(), progress(nanoseconds::zero()));
    TickFn tick = [&hooks, &progress, name](nanoseconds elapsed) { hooks.Phase(name, elapsed, progress(elapsed)); };
    std::vector<Expected<results::Transfer>> slots;
    if (group.size() == 2) {
      auto [down, up] = co_await (runners_.transfer(ctx, finish, http, "down", total, tick, settings, hooks) &&
                                  runners_.transfer(ctx, finish, http, "up", total, tick, settings, hooks));
      slots.push_back(std::move(down));
      slots.push_back(std::move(up));
    } else {
      slots.push_back(co_await runners_.transfer(ctx, finish, http, group[0], total, tick, settings, hooks));
    }
    endPhase();
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!slots[i]) co_return RunOutcome{result, Error::wrap(lowerASCII(name) + ": ", slots[i].error()), *info};
      (group[i] == "down" ? result.Download : result.Upload) = *slots[i];
    }
  }

  if (settings.UDP) {
    auto [finish, began] = beginPhase();
    if (began) {
      auto udp = co_await runners_.packetLoss(ctx, finish, info->UDPPort, total, progress, settings, hooks);
      endPhase();
      if (ctx->Done()) co_return RunOutcome{result, ctx->Err(), *info};
      if (!udp) {
        hooks.Warn("Packet loss: " + udp.error().message());
      } else {
        result.UDP = *udp;
        hooks.UDPDone(*udp);
      }
    }
  }
  co_return RunOutcome{result, ctx->Err(), *info};
}

}  // namespace orvalent::client
