#pragma once
// Probe times from the kernel: when a send left for the network and when the
// answer's first packet came in, as the network stack saw them, without the
// program's own wake-ups. Linux keeps software stamps for a socket that asks
// (SO_TIMESTAMPING); elsewhere nothing is kept and callers time in user space.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "orvalent/net/native_socket.hpp"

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
  // Stops stamping s's sends and drops what is left.
  static void stop(NativeSocket s);

  // Datagram sockets: the datagrams handed over are numbered from 0 (a send
  // that fails takes no number), and each one's send stamp comes back with it.
  static bool startNumbered(NativeSocket s);
  // Hands every waiting send stamp to got, with its datagram's number.
  static void takeNumbered(NativeSocket s,
                           const std::function<void(std::uint32_t, std::chrono::nanoseconds)>& got);
  struct Datagram {
    std::ptrdiff_t size = -1;  // -1: nothing (more) to read
    bool failed = false;  // the receive gave an error; on a connected socket, an unreachable peer
    std::optional<std::chrono::nanoseconds> stamp;  // when it arrived
  };
  // Reads one datagram without waiting.
  static Datagram receive(NativeSocket s, std::span<std::uint8_t> buf);
  // The stamps' clock, to tell how long ago a stamp was.
  static std::chrono::nanoseconds now();
};

}  // namespace orvalent::net
