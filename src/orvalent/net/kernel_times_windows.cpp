/*
 * Inert versions of the stamping calls, which leave the socket untouched: both start calls report
 * false, so a caller knows to measure with its own clock.
 */
#include "orvalent/net/kernel_times.hpp"

namespace orvalent::net {

// Windows keeps no packet stamps for programs: probes keep their user-space times.
bool KernelTimes::start(NativeSocket) { return false; }
std::optional<std::chrono::nanoseconds> KernelTimes::takeSent(NativeSocket) { return std::nullopt; }
// Reported without a look at the socket, so a loop waiting for data ends on its first pass.
KernelTimes::Waiting KernelTimes::waiting(NativeSocket) { return {true, std::nullopt}; }
void KernelTimes::stop(NativeSocket) {}
bool KernelTimes::startNumbered(NativeSocket) { return false; }
void KernelTimes::takeNumbered(NativeSocket, const std::function<void(std::uint32_t, std::chrono::nanoseconds)>&) {}
KernelTimes::Datagram KernelTimes::receive(NativeSocket, std::span<std::uint8_t>) { return {}; }
std::chrono::nanoseconds KernelTimes::now() { return std::chrono::nanoseconds::zero(); }

}  // namespace orvalent::net
