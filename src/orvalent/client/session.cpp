#include "orvalent/client/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "orvalent/base/scope_exit.hpp"
#include "orvalent/base/text.hpp"
#include "orvalent/client/packet_loss.hpp"

namespace orvalent::client {

using namespace std::chrono;
using namespace boost::asio::experimental::awaitable_operators;

std::shared_ptr<Session> Session::newSession() { return std::make_shared<Session>(); }

void Session::next() {
  std::lock_guard lock(mu_);
  if (finish_) {
    finish_->raise();
    finish_.reset();
  }
}

void Session::finish() {
  {
    std::lock_guard lock(mu_);
    stopAll_ = true;
  }
  next();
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

// Closes the run's idle measurement connections on every way out. Built
// apart from the coroutine that holds it, which g++ 12 would mishandle.
auto closeIdleOnExit(net::HttpClientPtr client) {
  return ScopeExit([client = std::move(client)] { client->closeIdleConnections(); });
}

std::string phaseName(const std::vector<std::string>& group) {
  std::string name;
  for (const auto& d : group) {
    if (!name.empty()) name += " + ";
    name += d == "down" ? "Download" : "Upload";
  }
  return name;
}

}  // namespace

net::Task<RunOutcome> Session::run(net::Ctx ctx, Settings settings, std::string client, Hooks hooks) {
  hooks.fill();
  if (auto ok = settings.normalize(); !ok) co_return RunOutcome{{}, ok.error()};

  auto info = co_await fetchInfo(ctx, settings.server);
  if (!info) co_return RunOutcome{{}, Error::wrap("cannot reach " + settings.server + ": ", info.error())};

  bool simultaneous = settings.down && settings.up && settings.mode == "simultaneous";
  results::Result result;
  result.client = client;
  result.tests = settings.tests();
  result.proto = settings.proto;
  result.port = settings.port();
  result.streams = settings.streams;
  result.mode = simultaneous ? "simultaneous" : "sequential";
  if (!settings.unlimited) result.durationSec = static_cast<double>(settings.duration);
  nanoseconds total = settings.unlimited ? nanoseconds::zero() : duration_cast<nanoseconds>(seconds(settings.duration));
  ProgressFn progress = [total](nanoseconds elapsed) {
    if (total.count() == 0) return -1.0;
    return std::min(static_cast<double>(elapsed.count()) / static_cast<double>(total.count()), 1.0);
  };

  auto http = newTestClient();
  auto closer = closeIdleOnExit(http);

  if (settings.ping || settings.jitter) {
    Expected<PingStats> stats = fail("ping did not run");
    bool ran = true;
    if (settings.monitorsLatency()) {
      auto [finish, began] = beginPhase();
      if (!began) {
        ran = false;
      } else {
        hooks.phase("Ping", nanoseconds::zero(), progress(nanoseconds::zero()));
        MonitorUpdate update = [&hooks, &progress](const PingStats& s) {
          hooks.ping(s, false);
          auto d = nanoseconds(static_cast<std::int64_t>(s.elapsed * 1e9));
          hooks.phase("Ping", d, progress(d));
        };
        stats = co_await runners_.runPingMonitor(ctx, finish, http, total, update, settings);
        endPhase();
      }
    } else {
      hooks.phase("Ping", nanoseconds::zero(), 0);
      PingUpdate update = [&hooks](const PingStats& s, double fraction) {
        hooks.ping(s, false);
        hooks.phase("Ping", nanoseconds::zero(), fraction);
      };
      stats = co_await runners_.runPing(ctx, http, update, settings);
    }
    if (ran) {
      if (!stats) co_return RunOutcome{result, Error::wrap("ping: ", stats.error()), *info};
      hooks.ping(*stats, true);
      result.ping = stats->toPing();
    }
  }

  std::vector<std::vector<std::string>> groups;
  if (simultaneous) {
    groups.push_back({"down", "up"});
  } else {
    if (settings.down) groups.push_back({"down"});
    if (settings.up) groups.push_back({"up"});
  }
  for (const auto& group : groups) {
    auto [finish, began] = beginPhase();
    if (!began) break;
    std::string name = phaseName(group);
    hooks.phase(name, nanoseconds::zero(), progress(nanoseconds::zero()));
    TickFn tick = [&hooks, &progress, name](nanoseconds elapsed) { hooks.phase(name, elapsed, progress(elapsed)); };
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
      if (!slots[i]) co_return RunOutcome{result, Error::wrap(lowerAscii(name) + ": ", slots[i].error()), *info};
      (group[i] == "down" ? result.download : result.upload) = *slots[i];
    }
  }

  if (settings.udp) {
    auto [finish, began] = beginPhase();
    if (began) {
      auto udp = co_await runners_.packetLoss(ctx, finish, info->udpPort, total, progress, settings, hooks);
      endPhase();
      if (ctx->done()) co_return RunOutcome{result, ctx->err(), *info};
      if (!udp) {
        hooks.warn("Packet loss: " + udp.error().message());
      } else {
        result.udp = *udp;
        hooks.udpDone(*udp);
      }
    }
  }
  co_return RunOutcome{result, ctx->err(), *info};
}

}  // namespace orvalent::client
