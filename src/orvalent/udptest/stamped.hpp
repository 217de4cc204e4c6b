#pragma once
// The receive side where the kernel stamps datagrams: send stamps and arrivals
// sorted into the test's books, one batch at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "orvalent/net/kernel_times.hpp"
#include "orvalent/udptest/receiver.hpp"

namespace orvalent::udptest {

// Where stamps and datagrams come from: the kernel, or a test's script.
class StampSource {
 public:
  virtual ~StampSource() = default;
  // Hands every waiting send stamp to got, with its datagram's number.
  virtual void takeSent(const std::function<void(std::uint32_t, std::chrono::nanoseconds)>& got) = 0;
  // Reads one datagram without waiting.
  virtual net::KernelTimes::Datagram receive(std::span<std::uint8_t> buf) = 0;
  // The stamps' clock now.
  virtual std::chrono::nanoseconds stampNow() = 0;
  // The test's clock now: nanoseconds since its start.
  virtual std::int64_t testNow() = 0;
};

struct Batch {
  bool full = false;     // more datagrams may be waiting
  bool reply = false;    // a summary filled the slot, or the server's status of the test changed
};

// Takes the waiting send stamps, then reads up to 64 datagrams.
Batch readStamped(StampSource& src, Receiver& rx, std::optional<Summary>& slot, std::uint64_t testId,
                  SendStamps& sends, std::span<std::uint8_t> buf);

}  // namespace orvalent::udptest
