#pragma once
// What to measure, against which server and how.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvalent/base/error.hpp"

namespace orvalent::client {

// The server a new installation points at: the local orvalent-server.
inline constexpr std::string_view DefaultServer = "http://localhost:8080";

struct Settings {
  std::string Server;
  bool Ping = false;
  bool Jitter = false;
  bool Down = false;
  bool Up = false;
  bool UDP = false;
  std::string Proto;
  std::int64_t Streams = 0;
  std::int64_t Duration = 0;  // seconds
  bool Unlimited = false;
  std::string Mode;
  std::int64_t UDPRate = 0;  // probes per second
  std::int64_t UDPSize = 0;  // bytes
  std::string UDPTarget;

  // Cleans and checks the record in place; a failure leaves earlier steps applied.
  Expected<void> Normalize();

  // The operations below expect a record that Normalize accepted.
  std::vector<std::string> tests() const;
  bool monitorsLatency() const;
  std::int64_t port() const;
  std::string wsBase() const;
  Expected<std::string> udpTarget(std::int64_t udpPort) const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

Settings DefaultSettings();

nlohmann::ordered_json toJSON(const Settings& s);
Expected<void> fromJSON(const nlohmann::ordered_json& in, Settings& s);


}  // namespace orvalent::client
