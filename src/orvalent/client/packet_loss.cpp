/*
 * Runs the UDP test as one step of a session. It works out the target, announces the phase and
 * relays the test's progress to the hooks while it runs. A target or test that fails ends the step
 * with an error, whereas a result with missing or doubtful figures is still returned, with a
 * warning.
 */
#include "orvalent/client/packet_loss.hpp"

#include <string>
#include <utility>

#include "orvalent/udptest/client.hpp"

namespace orvalent::client {

namespace {
const std::string phaseName = "Packet loss";
}

net::Task<Expected<results::UDP>> packetLoss(net::Ctx ctx, net::SignalPtr finish, std::int64_t udpPort,
                                             std::chrono::nanoseconds total, ProgressFn progress,
                                             const Settings& settings, const Hooks& hooks) {
  ORV_CO_TRY_ASSIGN(auto target, settings.udpTargetFor(udpPort));
  // Without a progress function the phase hook gets -1 as its fraction.
  auto fraction = [&progress](std::chrono::nanoseconds elapsed) { return progress ? progress(elapsed) : -1.0; };
  if (hooks.phase) hooks.phase(phaseName, std::chrono::nanoseconds::zero(), fraction(std::chrono::nanoseconds::zero()));

  // Captures this coroutine's variables by reference; they last because the test is awaited before
  // the coroutine returns.
  auto onProgress = [&hooks, &fraction](const udptest::Progress& p) {
    if (hooks.udp) hooks.udp(p);
    if (hooks.phase) hooks.phase(phaseName, p.elapsed, fraction(p.elapsed));
  };
  // The awaitable is made apart from the co_await: g++ 12 mishandles temporaries inside one.
  auto test = udptest::run(std::move(ctx), std::move(finish), std::move(target), settings.udpRate, settings.udpSize,
                           total, onProgress);
  ORV_CO_TRY_ASSIGN(auto out, co_await std::move(test));
  // Figures of -1 say so too; the warning says why.
  if (!out.notMeasured.empty() && hooks.warn) hooks.warn(phaseName + ": " + out.notMeasured);
  if (out.splitUntrusted && hooks.warn) {
    hooks.warn(phaseName + ": the server counted " + std::to_string(out.serverReceived) + " probes where " +
               std::to_string(out.sent) + " were sent and " + std::to_string(out.received) +
               " came back; the loss is not split by direction");
  }

  // Only what results::UDP holds is passed on, so the warnings have to be given before this.
  results::UDP r = out;
  co_return r;
}

}  // namespace orvalent::client
