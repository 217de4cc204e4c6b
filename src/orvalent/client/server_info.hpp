/*
 * Declares the server description and the two steps that obtain it.
 */
#pragma once
// What a server says of itself.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "orvalent/base/error.hpp"
#include "orvalent/net/engine.hpp"

namespace orvalent::client {

struct Info {
  std::string version;
  std::string hostname;
  std::string clientIp;
  std::int64_t udpPort = 0;
};

// Stops at the first field that fails; fields read before it stay set.
Expected<void> fromJson(const nlohmann::ordered_json& in, Info& info);

net::Task<Expected<Info>> fetchInfo(net::Ctx ctx, std::string server);

}  // namespace orvalent::client
