#include "orvalent/net/kernel_times.hpp"

namespace orvalent::net {

// Windows stamps TCP packets for nobody: probes keep their user-space times.
bool KernelTimes::start(NativeSocket) { return false; }
std::optional<std::chrono::nanoseconds> KernelTimes::takeSent(NativeSocket) { return std::nullopt; }
KernelTimes::Waiting KernelTimes::waiting(NativeSocket) { return {true, std::nullopt}; }
void KernelTimes::stop(NativeSocket) {}

}  // namespace orvalent::net
