/*
 * Runs one speed test as a chain: settings check, server information, latency, transfers, packet
 * loss, with the figures gathered in one Result. The phases share a Run that refers into run()'s
 * frame. A phase that can be stopped sits between beginPhase and endPhase, which put a fresh
 * signal into finish_ under mu_ and take it away again; next() and finish() raise it from outside,
 * and stopAll_ keeps later phases from starting. A latency or transfer error ends the run with the
 * results so far, while a packet-loss error only warns.
 */
#include "orvalent/client/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "orvalent/base/scope_exit.hpp"
#include "orvalent/base/text.hpp"
#include "orvalent/client/http_clients.hpp"
#include "orvalent/client/packet_loss.hpp"

namespace orvalent::client {

using namespace std::chrono;
using namespace boost::asio::experimental::awaitable_operators;

std::shared_ptr<Session> Session::newSession() { return std::make_shared<Session>(); }

void Session::next() {
  std::lock_guard lock(mu_);
  // The running phase holds its own pointer to the signal, so dropping this one does not disturb
  // it and makes a second next() in the same phase do nothing.
  if (finish_) {
    finish_->raise();
    finish_.reset();
  }
}

void Session::finish() {
  {
    // The lock must be released before next() takes it again, since std::mutex is not recursive.
    // Setting stopAll_ first means a run woken by the signal cannot begin another phase.
    std::lock_guard lock(mu_);
    stopAll_ = true;
  }
  next();
}

std::pair<net::SignalPtr, bool> Session::beginPhase() {
  std::lock_guard lock(mu_);
  if (stopAll_) return {nullptr, false};
  // A new signal for each phase, so the next() that ended one phase does not cut the following one
  // short.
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

std::string phaseName(const std::vector<Direction>& group) {
  std::string name;
  for (const auto& d : group) {
    if (!name.empty()) name += " + ";
    name += d == Direction::down ? "Download" : "Upload";
  }
  return name;
}

}  // namespace

namespace {

results::Result newResult(const Settings& settings, const std::string& client, bool simultaneous) {
  results::Result result;
  result.client = client;
  result.tests = settings.tests();
  result.proto = toText(settings.proto);
  result.port = settings.port();
  result.streams = settings.streams;
  // A simultaneous setting with only one direction selected arrives here as false and is recorded
  // as sequential.
  result.mode = toText(simultaneous ? Mode::simultaneous : Mode::sequential);
  if (!settings.unlimited) result.durationSec = static_cast<double>(settings.duration);
  result.note = settings.note;
  return result;
}

}  // namespace

// The references point at locals of run(), so a Run must not outlive it; run() awaits each phase
// before it returns.
struct Session::Run {
  net::Ctx ctx;
  net::HttpClientPtr http;
  const Settings& settings;
  Hooks& hooks;
  nanoseconds total;  // zero: no limit
  ProgressFn progress;
  results::Result& result;
};

net::Task<RunOutcome> Session::run(net::Ctx ctx, Settings settings, std::string client, Hooks hooks) {
  // The phases call the hooks without testing them, so fill() comes before any use.
  hooks.fill();
  if (auto ok = settings.normalize(); !ok) co_return RunOutcome{{}, ok.error()};

  auto info = co_await fetchInfo(ctx, settings.server);
  if (!info) co_return RunOutcome{{}, Error::wrap("cannot reach " + settings.server + ": ", info.error())};

  bool simultaneous = settings.down && settings.up && settings.mode == Mode::simultaneous;
  results::Result result = newResult(settings, client, simultaneous);
  nanoseconds total = settings.unlimited ? nanoseconds::zero() : duration_cast<nanoseconds>(seconds(settings.duration));
  // With a 10 s limit, 2.5 s gives 0.25 and 12 s is capped at 1.0; -1 means there is no limit to
  // measure against.
  ProgressFn progress = [total](nanoseconds elapsed) {
    if (total.count() == 0) return -1.0;
    return std::min(static_cast<double>(elapsed.count()) / static_cast<double>(total.count()), 1.0);
  };

  auto http = newTestClient();
  auto closer = closeIdleOnExit(http);
  Run run{ctx, http, settings, hooks, total, progress, result};

  if (settings.ping || settings.jitter) {
    auto measured = co_await latencyPhase(run);
    if (!measured) co_return RunOutcome{result, measured.error(), *info};
  }
  auto moved = co_await transferPhases(run, simultaneous);
  if (!moved) co_return RunOutcome{result, moved.error(), *info};
  if (settings.udp) co_await packetLossPhase(run, info->udpPort);
  // A run cancelled in a later phase still hands back its result, with the context's error beside
  // it.
  co_return RunOutcome{result, ctx->err(), *info};
}

// The fixed ping test, or the latency monitor as a phase of its own.
net::Task<Expected<void>> Session::latencyPhase(Run& run) {
  Hooks& hooks = run.hooks;
  const ProgressFn& progress = run.progress;
  Expected<PingStats> stats = fail("ping did not run");
  if (run.settings.monitorsLatency()) {
    auto [finish, began] = beginPhase();
    // Being skipped by finish() is no error, so the run goes on to return normally.
    if (!began) co_return Expected<void>{};
    hooks.phase("Ping", nanoseconds::zero(), progress(nanoseconds::zero()));
    MonitorUpdate update = [&hooks, &progress](const PingStats& s) {
      hooks.ping(s, false);
      // s.elapsed is in seconds: 2.5 becomes 2,500,000,000 ns.
      auto d = nanoseconds(static_cast<std::int64_t>(s.elapsed * 1e9));
      hooks.phase("Ping", d, progress(d));
    };
    stats = co_await runners_.runPingMonitor(run.ctx, finish, run.http, run.total, update, run.settings);
    endPhase();
  } else {
    // The fixed ping gets no finish signal: next() cannot shorten it, and finish() takes hold only
    // at the following beginPhase.
    hooks.phase("Ping", nanoseconds::zero(), 0);
    PingUpdate update = [&hooks](const PingStats& s, double fraction) {
      hooks.ping(s, false);
      hooks.phase("Ping", nanoseconds::zero(), fraction);
    };
    stats = co_await runners_.runPing(run.ctx, run.http, update, run.settings);
  }
  if (!stats) co_return std::unexpected(Error::wrap("ping: ", stats.error()));
  hooks.ping(*stats, true);
  run.result.ping = stats->toPing();
  co_return Expected<void>{};
}

// Download and upload, one after the other or together.
net::Task<Expected<void>> Session::transferPhases(Run& run, bool simultaneous) {
  std::vector<std::vector<Direction>> groups;
  if (simultaneous) {
    groups.push_back({Direction::down, Direction::up});
  } else {
    if (run.settings.down) groups.push_back({Direction::down});
    if (run.settings.up) groups.push_back({Direction::up});
  }
  for (const auto& group : groups) {
    auto [finish, began] = beginPhase();
    if (!began) break;
    std::string name = phaseName(group);
    Hooks& hooks = run.hooks;
    const ProgressFn& progress = run.progress;
    hooks.phase(name, nanoseconds::zero(), progress(nanoseconds::zero()));
    TickFn tick = [&hooks, &progress, name](nanoseconds elapsed) { hooks.phase(name, elapsed, progress(elapsed)); };
    auto transfer = [&](Direction direction) {
      return runners_.transfer(run.ctx, finish, run.http, direction, run.total, tick, run.settings, hooks);
    };
    std::vector<Expected<results::Transfer>> slots;
    if (group.size() == 2) {
      // Both directions share one finish signal, so next() ends them together. A failure returned
      // as an Expected is an ordinary result to &&, so it does not cancel the other direction as
      // an exception would.
      auto [down, up] = co_await (transfer(Direction::down) && transfer(Direction::up));
      slots.push_back(std::move(down));
      slots.push_back(std::move(up));
    } else {
      slots.push_back(co_await transfer(group[0]));
    }
    endPhase();
    for (std::size_t i = 0; i < group.size(); ++i) {
      // Slots follow the group's order: if only the upload fails, the download is already in the
      // result; if both fail, the download's error is reported.
      if (!slots[i]) co_return std::unexpected(Error::wrap(lowerAscii(name) + ": ", slots[i].error()));
      (group[i] == Direction::down ? run.result.download : run.result.upload) = *slots[i];
    }
  }
  co_return Expected<void>{};
}

// A failed packet-loss test is a warning: the rest of the result stands.
net::Task<void> Session::packetLossPhase(Run& run, std::int64_t udpPort) {
  auto [finish, began] = beginPhase();
  if (!began) co_return;
  auto udp = co_await runners_.packetLoss(run.ctx, finish, udpPort, run.total, run.progress, run.settings, run.hooks);
  endPhase();
  // On a cancelled run neither a warning nor a figure is reported here; run() returns the
  // context's error instead.
  if (run.ctx->done()) co_return;
  if (!udp) {
    run.hooks.warn("Packet loss: " + udp.error().message());
  } else {
    run.result.udp = *udp;
    run.hooks.udpDone(*udp);
  }
}

}  // namespace orvalent::client
