/*
 * Fills each slot of Runners by position, giving every new Session its real phase functions by
 * default.
 */
#include "orvalent/client/packet_loss.hpp"
#include "orvalent/client/monitor.hpp"
#include "orvalent/client/ping.hpp"
#include "orvalent/client/session.hpp"
#include "orvalent/client/transfer.hpp"

namespace orvalent::client {

Runners defaultRunners() { return Runners{runPing, runPingMonitor, transfer, packetLoss}; }

}  // namespace orvalent::client
