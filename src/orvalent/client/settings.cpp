#include "orvalent/client/settings.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>

#include "orvalent/base/json.hpp"
#include "orvalent/base/text.hpp"

namespace orvalent::client {

namespace {

std::int64_t clampOrDefault(std::int64_t v, std::int64_t def, std::int64_t lo, std::int64_t hi) {
  if (v == 0) return def;
  return std::clamp(v, lo, hi);
}

}  // namespace

Settings DefaultSettings() {
  Settings s;
  s.Server = std::string(DefaultServer);
  s.Ping = s.Jitter = s.Down = s.Up = s.UDP = true;
  s.Proto = "http";
  s.Streams = 8;
  s.Duration = 10;
  s.Unlimited = false;
  s.Mode = "sequential";
  s.UDPRate = 50;
  s.UDPSize = 200;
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

Expected<void> Settings::Normalize() {
  Server = std::string(trimSpace(Server));
  while (!Server.empty() && Server.back() == '/') Server.pop_back();
  if (!Server.empty() && Server.find("://") == std::string::npos) Server = "https://" + Server;

  auto badServer = [] { return fail("enter a server address like " + std::string(DefaultServer)); };
  auto url = boost::urls::parse_uri(Server);
  if (!url) return badServer();
  std::string scheme = lowerASCII(url->scheme());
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
  std::copy(scheme.begin(), scheme.end(), Server.begin());

  if (!Ping && !Jitter && !Down && !Up && !UDP) return fail("select at least one test");
  if (Proto != "ws") Proto = "http";
  if (Mode != "simultaneous") Mode = "sequential";
  Streams = clampOrDefault(Streams, 8, 1, 128);
  Duration = clampOrDefault(Duration, 10, 1, 86400);
  UDPRate = clampOrDefault(UDPRate, 50, 1, 10000);
  UDPSize = clampOrDefault(UDPSize, 200, 44, 1400);
  UDPTarget = std::string(trimSpace(UDPTarget));
  if (!UDPTarget.empty() && !SplitHostPort(UDPTarget)) return fail("UDP target must look like host:port");
  return {};
}

std::vector<std::string> Settings::tests() const {
  std::vector<std::string> out;
  if (Ping) out.emplace_back("ping");
  if (Jitter) out.emplace_back("jitter");
  if (Down) out.emplace_back("down");
  if (Up) out.emplace_back("up");
  if (UDP) out.emplace_back("udp");
  return out;
}

bool Settings::monitorsLatency() const { return (Ping || Jitter) && !Down && !Up && !UDP; }

std::int64_t Settings::port() const {
  auto url = boost::urls::parse_uri(Server);
  if (url && url->has_port() && !url->port().empty()) {
    std::int64_t p = 0;
    auto text = url->port();
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), p);
    if (ec == std::errc() && ptr == text.data() + text.size()) return p;
  }
  if (url && lowerASCII(url->scheme()) == "https") return 443;
  return 80;
}

std::string Settings::wsBase() const {
  std::string_view s = Server;
  if (s.starts_with("https://")) return "wss://" + std::string(s.substr(8));
  if (s.starts_with("http://")) return "ws://" + std::string(s.substr(7));
  return "ws://" + Server;
}

Expected<std::string> Settings::udpTarget(std::int64_t udpPort) const {
  if (!UDPTarget.empty()) return UDPTarget;
  if (udpPort == 0) return fail("this server does not offer the packet-loss test");
  std::string host;
  if (auto url = boost::urls::parse_uri(Server)) host = url->host_address();
  std::string port = std::to_string(udpPort);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

nlohmann::ordered_json toJSON(const Settings& s) {
  Json j = Json::object();
  j["server"] = s.Server;
  j["ping"] = s.Ping;
  j["jitter"] = s.Jitter;
  j["down"] = s.Down;
  j["up"] = s.Up;
  j["udp"] = s.UDP;
  j["proto"] = s.Proto;
  j["streams"] = s.Streams;
  j["duration"] = s.Duration;
  j["unlimited"] = s.Unlimited;
  j["mode"] = s.Mode;
  j["udpRate"] = s.UDPRate;
  j["udpSize"] = s.UDPSize;
  j["udpTarget"] = s.UDPTarget;
  return j;
}

Expected<void> fromJSON(const nlohmann::ordered_json& in, Settings& s) {
  using jsonread::get;
  ORV_TRY(jsonread::expectObject(in, "settings"));
  ORV_TRY(get(in, "server", s.Server));
  ORV_TRY(get(in, "ping", s.Ping));
  ORV_TRY(get(in, "jitter", s.Jitter));
  ORV_TRY(get(in, "down", s.Down));
  ORV_TRY(get(in, "up", s.Up));
  ORV_TRY(get(in, "udp", s.UDP));
  ORV_TRY(get(in, "proto", s.Proto));
  ORV_TRY(get(in, "streams", s.Streams));
  ORV_TRY(get(in, "duration", s.Duration));
  ORV_TRY(get(in, "unlimited", s.Unlimited));
  ORV_TRY(get(in, "mode", s.Mode));
  ORV_TRY(get(in, "udpRate", s.UDPRate));
  ORV_TRY(get(in, "udpSize", s.UDPSize));
  ORV_TRY(get(in, "udpTarget", s.UDPTarget));
  return {};
}

}  // namespace orvalent::client
