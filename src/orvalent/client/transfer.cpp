#include "orvalent/client/transfer.hpp"

#include <cstdlib>

#include "orvalent/base/scope_exit.hpp"
#include "orvalent/client/http_streams.hpp"
#include "orvalent/client/loaded_latency.hpp"
#include "orvalent/client/measure.hpp"
#include "orvalent/client/ws_streams.hpp"

namespace orvalent::client {

using std::chrono::nanoseconds;

namespace {

// The benchmarks turn the latency probes off to show what they cost.
bool loadedProbesWanted() {
  const char* off = std::getenv("ORVALENT_NO_LOADED_PROBES");
  return off == nullptr || *off == '\0';
}

// Cancels the streams on a way out that skips the end below (an exception, a
// destroyed frame); the scope's tasks then end on their own. Built apart from
// the coroutine that holds it, which g++ 12 would mishandle.
auto cancelOnExit(net::Ctx ctx) {
  return ScopeExit([ctx = std::move(ctx)] { ctx->cancel(); });
}

}  // namespace

net::Task<Expected<results::Transfer>> transfer(net::Ctx ctx, net::SignalPtr finish, net::HttpClientPtr client,
                                                Direction direction, nanoseconds total, TickFn tick,
                                                const Settings& settings, const Hooks& hooks) {
  Hooks h = hooks;
  h.fill();
  // The direction's streams: cancelled and waited for on every way out, so
  // that none outlives the phase.
  auto streams = net::TaskScope::make(ctx);
  auto onExit = cancelOnExit(streams->ctx());
  ConnectedFn connected = [onConnecting = h.connecting, direction](std::int64_t k, std::int64_t n) {
    onConnecting(direction, k, n);
  };

  ByteCount bytes;
  if (settings.proto == Proto::ws) {
    std::string base = settings.wsBase();
    Expected<ByteCount> started = fail("not started");
    {
      // Next while the streams are still dialling ends the phase at once: the
      // dials are cancelled and the measurement below sees the raised signal.
      auto skip = finish->onRaise([c = streams->ctx()] { c->cancel(); });
      if (direction == Direction::down) {
        started = co_await wsDownload(streams, base, settings.streams, connected);
      } else {
        started = co_await wsUpload(streams, base, settings.streams, connected);
      }
    }
    if (!started && finish->raised() && !ctx->done()) started = ByteCount([] { return std::int64_t{0}; });
    if (!started) {
      co_await streams->end();
      co_return std::unexpected(started.error());
    }
    bytes = std::move(*started);
  } else if (direction == Direction::down) {
    bytes = httpDownload(*streams, client, settings.server, settings.streams);
  } else {
    bytes = httpUpload(*streams, client, settings.server, settings.streams);
  }

  // Ends with the streams.
  auto loaded = std::make_shared<LoadedLatency>();
  if (loadedProbesWanted()) streams->spawn(probeUnderLoad(streams->ctx(), loaded, settings, warmUp(total)));

  SampleFn sample = [&h, &tick, direction, loaded](nanoseconds elapsed, double mbps) {
    h.throughput(direction, mbps, elapsed, loaded->live());
    if (tick) tick(elapsed);
  };
  auto record = co_await measure(ctx, finish, total, bytes, sample);
  co_await streams->end();
  if (record) {
    record->latency = loaded->final();
    h.transferDone(direction, *record);
  }
  co_return record;
}

}  // namespace orvalent::client
