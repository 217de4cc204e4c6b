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
  auto target = settings.udpTarget(udpPort);
  if (!target) co_return std::unexpected(target.error());
  auto fraction = [&progress](std::chrono::nanoseconds elapsed) { return progress ? progress(elapsed) : -1.0; };
  if (hooks.Phase) hooks.Phase(phaseName, std::chrono::nanoseconds::zero(), fraction(std::chrono::nanoseconds::zero()));

  auto onProgress = [&hooks, &fraction](const udptest::Progress& p) {
    if (hooks.UDP) hooks.UDP(p);
    if (hooks.Phase) hooks.Phase(phaseName, p.Elapsed, fraction(p.Elapsed));
  };
  // The awaitable is made apart from the co_await: g++ 12 mishandles temporaries inside one.
  auto test = udptest::Run(std::move(ctx), std::move(finish), std::move(*target), settings.UDPRate, settings.UDPSize,
                           total, onProgress);
  auto out = co_await std::move(test);
  if (!out) co_return std::unexpected(out.error());
  // Figures of -1 say so too; the warning says why.
  if (!out->NotMeasured.empty() && hooks.Warn) hooks.Warn(phaseName + ": " + out->NotMeasured);
  if (out->SplitUntrusted && hooks.Warn) {
    hooks.Warn(phaseName + ": the server counted " + std::to_string(out->ServerReceived) + " probes where " +
               std::to_string(out->Sent) + " were sent and " + std::to_string(out->Received) +
               " came back; the loss is not split by direction");
  }

  results::UDP r;
  r.Sent = out->Sent;
  r.Received = out->Received;
  r.LossPct = out->LossPct;
  r.UpLossPct = out->UpLossPct;
  r.DownLossPct = out->DownLossPct;
  r.OutOfOrder = out->OutOfOrder;
  r.Duplicates = out->Duplicates;
  r.RTTMedian = out->RTTMedian;
  r.RTTMin = out->RTTMin;
  r.RTTMax = out->RTTMax;
  r.Jitter = out->Jitter;
  r.Rate = out->Rate;
  r.Size = out->Size;
  r.Seconds = out->Seconds;
  co_return r;
}

}  // namespace orvalent::client
