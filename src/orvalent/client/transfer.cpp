#include "orvalent/client/transfer.hpp"

#include "orvalent/client/http_streams.hpp"
#include "orvalent/client/measure.hpp"
#include "orvalent/client/ws_streams.hpp"

namespace orvalent::client {

using std::chrono::nanoseconds;

namespace {

// Cancels the direction's streams on every way out; nobody waits for them.
struct StopStreams {
  net::Ctx ctx;
  ~StopStreams() { ctx->Cancel(); }
};

}  // namespace

net::Task<Expected<results::Transfer>> transfer(net::Ctx ctx, net::SignalPtr finish, net::HttpClientPtr client,
                                                std::string direction, nanoseconds total, TickFn tick,
                                                const Settings& settings, const Hooks& hooks) {
  Hooks h = hooks;
  h.fill();
  StopStreams streams{ctx->withCancel()};
  ConnectedFn connected = [onConnecting = h.Connecting, direction](std::int64_t k, std::int64_t n) {
    onConnecting(direction, k, n);
  };

  ByteCount bytes;
  if (settings.Proto == "ws") {
    std::string base = settings.wsBase();
    Expected<ByteCount> started = fail("not started");
    {
      // Next while the streams are still dialling ends the phase at once: the
      // dials are cancelled and the measurement below sees the raised signal.
      auto skip = finish->onRaise([c = streams.ctx] { c->Cancel(); });
      if (direction == "down") {
        started = co_await wsDownload(streams.ctx, base, settings.Streams, connected);
      } else {
        started = co_await wsUpload(streams.ctx, base, settings.Streams, connected);
      }
    }
    if (!started && finish->raised() && !ctx->Done()) started = ByteCount([] { return std::int64_t{0}; });
    if (!started) co_return std::unexpected(started.error());
    bytes = std::move(*started);
  } else if (direction == "down") {
    bytes = httpDownload(streams.ctx, client, settings.Server, settings.Streams);
  } else {
    bytes = httpUpload(streams.ctx, client, settings.Server, settings.Streams);
  }

  SampleFn sample = [&h, &tick, &direction](nanoseconds elapsed, double mbps) {
    h.Throughput(direction, mbps, elapsed);
    if (tick) tick(elapsed);
  };
  auto record = co_await measure(ctx, finish, total, bytes, sample);
  if (record) h.TransferDone(direction, *record);
  co_return record;
}

}  // namespace orvalent::client
