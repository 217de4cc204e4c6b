#pragma once
// A fleet's list of test points, as one of its servers publishes it, and the
// latency to each. The list comes from the network: only valid http(s)
// addresses are kept, each once, and never more than maxListed, so a hostile
// list cannot make us probe without bound. Probes never carry the device id.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvalent/base/error.hpp"
#include "orvalent/net/engine.hpp"

namespace orvalent::client {

// The most servers taken from one list; the rest are dropped.
inline constexpr std::size_t maxListed = 32;
// The longest name or place kept, in characters; longer ones are cut.
inline constexpr std::size_t maxServerText = 64;
// The largest list answer read.
inline constexpr std::size_t maxServerListBytes = 256 * 1024;

struct ServerEntry {
  std::string url;       // "http(s)://host[:port]", as the server field takes it
  std::string name;      // may be empty: show the address's host instead
  std::string location;  // may be empty
};

struct ServerList {
  std::vector<ServerEntry> servers;  // in the order listed
  std::size_t dropped = 0;           // entries left out: bad address, duplicate, past maxListed
};

// Reads {"servers":[{"url","name","location"},...]}. An entry whose url is not
// an absolute http(s) address without user, path, query or fragment is
// dropped; names and places that are not text become empty, control
// characters are replaced and long ones cut. Fails only when the answer is not
// such an object at all.
Expected<ServerList> serverListFromJson(const nlohmann::ordered_json& in);

// GET server/api/servers, at most maxServerListBytes, within the context's time.
net::Task<Expected<ServerList>> fetchServerList(net::Ctx ctx, std::string server);

struct ServerLatency {
  std::string url;
  std::optional<double> median;  // ms, rounded to two decimals; none when no probe answered
  double min = 0;                // ms, of the answered probes
  int answered = 0;              // probes answered in time
  std::string error;             // why none answered
};

struct MeasureOptions {
  int probes = 4;  // timed probes per server, after one that opens the connection
  std::chrono::milliseconds probeTimeout{1000};  // each probe, the connection's set-up included
  std::chrono::milliseconds total{5000};         // the whole measurement
};

// Probes every server at once with small HTTP pings. each is called for every
// server as its measurement ends (answers first, in the order they come;
// any thread). Returns one entry per server, in the order given; ends within
// options.total even when servers never answer.
net::Task<std::vector<ServerLatency>> measureServers(net::Ctx ctx, std::vector<ServerEntry> servers,
                                                     MeasureOptions options = {},
                                                     std::function<void(const ServerLatency&)> each = {});

// The index of the lowest median; nothing when no server answered. Ties keep the earlier.
std::optional<std::size_t> nearest(const std::vector<ServerLatency>& measured);

// The entry's name, else its address's host, for showing.
std::string displayName(const ServerEntry& entry);

}  // namespace orvalent::client
