#pragma once
// Samples one direction's byte counter every 100 ms and turns the samples into
// live rates and the direction's final figures.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "orvalent/measuring.hpp"
#include "orvalent/net/engine.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::client {

// The current total of a stream set's byte counter; streams add to it from
// their own tasks, so it only ever loads.
using ByteCount = std::function<std::int64_t()>;
using Counter = std::atomic<std::int64_t>;

using SampleFn = std::function<void(std::chrono::nanoseconds elapsed, double mbps)>;

// Shared with the browser page (web/static/measuring.js).
inline constexpr std::chrono::nanoseconds sampleInterval = std::chrono::milliseconds(measuring::sampleMs);
inline constexpr std::size_t rateWindow = measuring::rateWindow;  // samples back for the live rate
inline constexpr std::chrono::nanoseconds warmUpLimit = std::chrono::milliseconds(measuring::warmUpLimitMs);
inline constexpr std::chrono::nanoseconds leastFinalSpan = std::chrono::milliseconds(measuring::leastFinalSpanMs);

// The time source of a measurement. Tests put a scripted one in its place.
class MeasureClock {
 public:
  virtual ~MeasureClock() = default;
  // Monotonic time.
  virtual std::chrono::nanoseconds now() = 0;
  // Returns once now() has reached at, ctx has ended or finish was raised,
  // whichever comes first.
  virtual net::Task<void> waitUntil(net::Ctx ctx, net::SignalPtr finish, std::chrono::nanoseconds at) = 0;
};

// The steady clock with an Asio timer.
std::shared_ptr<MeasureClock> steadyClock();

// One fifth of the duration but at most 3 s; 3 s when unlimited (0).
std::chrono::nanoseconds warmUp(std::chrono::nanoseconds duration);

// Runs until the duration (0: unlimited) has passed, finish is raised or ctx
// ends (then ctx's error). Every tick reads the counter and calls onSample with
// the elapsed time and the live rate before the next sample is taken.
net::Task<Expected<results::Transfer>> measure(net::Ctx ctx, net::SignalPtr finish, std::chrono::nanoseconds duration,
                                               ByteCount bytes, SampleFn onSample,
                                               std::shared_ptr<MeasureClock> clock = steadyClock());

}  // namespace orvalent::client
