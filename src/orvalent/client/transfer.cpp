#include "orvalent/client/transfer.hpp"

namespace orvalent::client {

net::Task<Expected<results::Transfer>> transfer(net::Ctx, net::SignalPtr, net::HttpClientPtr, std::string,
                                                std::chrono::nanoseconds, TickFn, const Settings&, const Hooks&) {
  co_return fail("throughput tests are not available in this build");
}

}  // namespace orvalent::client
