#pragma once
// Probe times from the kernel: when a send left for the network and when the
// answer's first packet came in, as the network stack saw them, without the
// program's own wake-ups. Linux keeps software stamps for a socket that asks
// (SO_TIMESTAMPING); elsewhere nothing is kept and callers time in user space.
#include <chrono>
#include <optional>

#include "orvalent/net/delivered.hpp"

namespace orvalent::net {

class KernelTimes {
 public:
  // Starts stamping s's sends and receives and drops stamps of earlier sends.
  // False where the system keeps none.
  static bool start(NativeSocket s);
  // The stamp of the last send since the previous call, from the error queue
  // (which also wakes a wait for reading: see waiting()).
  static std::optional<std::chrono::nanoseconds> takeSent(NativeSocket s);
  struct Waiting {
    bool readable = false;  // data, the end, or an error: a read would not wait
    std::optional<std::chrono::nanoseconds> stamp;  // when the first waiting byte arrived
  };
  static Waiting waiting(NativeSocket s);
  // Stops stamping s and drops what is left.
  static void stop(NativeSocket s);
};

}  // namespace orvalent::net
