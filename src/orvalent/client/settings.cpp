/*
 * Holds the rules for a measurement's settings: defaults, checking, the JSON form and the values
 * derived from them. A record starts from defaultSettings, may be overlaid by fromJson and is put
 * in order by normalize, which trims, checks and clamps in place. The port, WebSocket base and UDP
 * target are worked out from the server text on each call and lean on the form normalize leaves: a
 * lower-case http or https scheme and no trailing slash, path, query or fragment.
 */
#include "orvalent/client/settings.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>

#include "orvalent/base/json.hpp"
#include "orvalent/base/text.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::client {

namespace {

// Zero counts as not set and gives def; other values are pulled into lo..hi. With the stream
// limits 8, 1 and 128, 0 gives 8, -5 gives 1 and 500 gives 128.
std::int64_t clampOrDefault(std::int64_t v, std::int64_t def, std::int64_t lo, std::int64_t hi) {
  if (v == 0) return def;
  return std::clamp(v, lo, hi);
}

}  // namespace

// Streams, duration, UDP rate and UDP size repeat the fallbacks in normalize, so a zeroed field
// and a fresh record end up alike; change both together.
Settings defaultSettings() {
  Settings s;
  s.server = std::string(defaultServer);
  s.ping = s.jitter = s.down = s.up = s.udp = true;
  s.proto = Proto::http;
  s.streams = 8;
  s.duration = 10;
  s.unlimited = false;
  s.mode = Mode::sequential;
  s.udpRate = 50;
  s.udpSize = 200;
  return s;
}

namespace {

// Letters, digits, hyphens and underscores in dot-separated labels of 1 to 63
// characters; 253 in all, a final dot allowed.
bool validHostName(std::string_view h) {
  if (h.empty() || h.size() > 254 || (h.size() == 254 && h.back() != '.')) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    char c = h[i];
    if (c == '.') {
      // An empty label fails, as in ".a" or "a..b". In "a." the dot closes a label of one
      // character and nothing is checked after the loop, which lets the final dot through.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

}  // namespace

Expected<void> Settings::normalize() {
  server = std::string(trimSpace(server));
  while (!server.empty() && server.back() == '/') server.pop_back();
  if (!server.empty() && server.find("://") == std::string::npos) server = "https://" + server;

  auto badServer = [] { return fail("enter a server address like " + std::string(defaultServer)); };
  auto url = boost::urls::parse_uri(server);
  if (!url) return badServer();
  std::string scheme = lowerAscii(url->scheme());
  if (scheme != "http" && scheme != "https") return badServer();
  if (url->encoded_host().empty()) return badServer();
  // Only a DNS name or an IP literal: anything else (control characters
  // escaped into the host, say) would reach a proxy's CONNECT line.
  if (url->host_type() == boost::urls::host_type::name && !validHostName(url->host_name())) return badServer();
  if (url->host_type() == boost::urls::host_type::ipvfuture) return badServer();
  if (!url->encoded_path().empty() && url->encoded_path() != "/") return badServer();
  // A query or fragment would end up in the middle of every request path.
  if (url->has_query() || url->has_fragment()) return badServer();
  // The WebSocket address is derived from the lower-case scheme prefix.
  std::copy(scheme.begin(), scheme.end(), server.begin());

  if (!ping && !jitter && !down && !up && !udp) return fail("select at least one test");
  streams = clampOrDefault(streams, 8, 1, 128);
  duration = clampOrDefault(duration, 10, 1, 86400);
  udpRate = clampOrDefault(udpRate, 50, 1, 10000);
  udpSize = clampOrDefault(udpSize, 200, 44, 1400);
  udpTarget = std::string(trimSpace(udpTarget));
  if (!udpTarget.empty() && !splitHostPort(udpTarget)) return fail("UDP target must look like host:port");
  note = std::string(trimSpace(note));
  if (!results::validNote(note)) return fail("a note is at most 200 characters of text on one line");
  return {};
}

std::vector<std::string> Settings::tests() const {
  std::vector<std::string> out;
  if (ping) out.emplace_back("ping");
  if (jitter) out.emplace_back("jitter");
  if (down) out.emplace_back("down");
  if (up) out.emplace_back("up");
  if (udp) out.emplace_back("udp");
  return out;
}

bool Settings::monitorsLatency() const { return (ping || jitter) && !down && !up && !udp; }

// A port written in the address wins; without one, or with nothing after the colon, the scheme
// decides: 443 for https, else 80.
std::int64_t Settings::port() const {
  auto url = boost::urls::parse_uri(server);
  if (url && url->has_port() && !url->port().empty()) {
    std::int64_t p = 0;
    auto text = url->port();
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), p);
    if (ec == std::errc() && ptr == text.data() + text.size()) return p;
  }
  if (url && lowerAscii(url->scheme()) == "https") return 443;
  return 80;
}

std::string Settings::wsBase() const {
  std::string_view s = server;
  if (s.starts_with("https://")) return "wss://" + std::string(s.substr(8));
  if (s.starts_with("http://")) return "ws://" + std::string(s.substr(7));
  return "ws://" + server;
}

// A target set by the user wins even when udpPort is 0; only a derived one needs the port the
// server offers.
Expected<std::string> Settings::udpTargetFor(std::int64_t udpPort) const {
  if (!udpTarget.empty()) return udpTarget;
  if (udpPort == 0) return fail("this server does not offer the packet-loss test");
  std::string host;
  if (auto url = boost::urls::parse_uri(server)) host = url->host_address();
  std::string port = std::to_string(udpPort);
  // A colon in the host marks an IPv6 address, which comes without brackets and needs them before
  // a port: "::1" and 9000 give "[::1]:9000".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

nlohmann::ordered_json toJson(const Settings& s) {
  Json j = Json::object();
  j["server"] = s.server;
  j["ping"] = s.ping;
  j["jitter"] = s.jitter;
  j["down"] = s.down;
  j["up"] = s.up;
  j["udp"] = s.udp;
  j["proto"] = std::string(toText(s.proto));
  j["streams"] = s.streams;
  j["duration"] = s.duration;
  j["unlimited"] = s.unlimited;
  j["mode"] = std::string(toText(s.mode));
  j["udpRate"] = s.udpRate;
  j["udpSize"] = s.udpSize;
  j["udpTarget"] = s.udpTarget;
  if (!s.note.empty()) j["note"] = s.note;
  return j;
}

// Overwrites s field by field and stops at the first failure, leaving earlier fields changed;
// loadConfig relies on this to keep what could be read over its defaults. Number ranges are left
// to normalize.
Expected<void> fromJson(const nlohmann::ordered_json& in, Settings& s) {
  using jsonread::get;
  ORV_TRY(jsonread::expectObject(in, "settings"));
  ORV_TRY(get(in, "server", s.server));
  ORV_TRY(get(in, "ping", s.ping));
  ORV_TRY(get(in, "jitter", s.jitter));
  ORV_TRY(get(in, "down", s.down));
  ORV_TRY(get(in, "up", s.up));
  ORV_TRY(get(in, "udp", s.udp));
  // Seeded with the current choice, so that it survives the trip through text when get leaves
  // proto as it was.
  std::string proto(toText(s.proto));
  ORV_TRY(get(in, "proto", proto));
  s.proto = protoFrom(proto);
  ORV_TRY(get(in, "streams", s.streams));
  ORV_TRY(get(in, "duration", s.duration));
  ORV_TRY(get(in, "unlimited", s.unlimited));
  std::string mode(toText(s.mode));
  ORV_TRY(get(in, "mode", mode));
  s.mode = modeFrom(mode);
  ORV_TRY(get(in, "udpRate", s.udpRate));
  ORV_TRY(get(in, "udpSize", s.udpSize));
  ORV_TRY(get(in, "udpTarget", s.udpTarget));
  ORV_TRY(get(in, "note", s.note));
  return {};
}

}  // namespace orvalent::client
