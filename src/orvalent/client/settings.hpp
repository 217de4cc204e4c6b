#pragma once
// What to measure, against which server and how.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvalent/base/error.hpp"
#include "orvalent/client/choices.hpp"

namespace orvalent::client {

// The server a new installation points at: the local orvalent-server.
inline constexpr std::string_view defaultServer = "http://localhost:8080";

struct Settings {
  std::string server;
  bool ping = false;
  bool jitter = false;
  bool down = false;
  bool up = false;
  bool udp = false;
  Proto proto = Proto::http;
  std::int64_t streams = 0;
  std::int64_t duration = 0;  // seconds
  bool unlimited = false;
  Mode mode = Mode::sequential;
  std::int64_t udpRate = 0;  // probes per second
  std::int64_t udpSize = 0;  // bytes
  std::string udpTarget;
  // Stored with the run's result; not a lasting setting.
  std::string note;

  // Cleans and checks the record in place; a failure leaves earlier steps applied.
  Expected<void> normalize();

  // The operations below expect a record that normalize accepted.
  std::vector<std::string> tests() const;
  bool monitorsLatency() const;
  std::int64_t port() const;
  std::string wsBase() const;
  Expected<std::string> udpTargetFor(std::int64_t udpPort) const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

Settings defaultSettings();

nlohmann::ordered_json toJson(const Settings& s);
Expected<void> fromJson(const nlohmann::ordered_json& in, Settings& s);


}  // namespace orvalent::client
