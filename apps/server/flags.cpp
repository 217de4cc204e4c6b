#include "flags.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "orvalent/base/text.hpp"

namespace orvalent::server {

namespace {

Expected<long long> number(std::string_view flag, std::string_view text, long long lo, long long hi) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
    return fail("--" + std::string(flag) + ": " + quote(text) + " is not a number from " + std::to_string(lo) +
                " to " + std::to_string(hi));
  }
  return v;
}

}  // namespace

std::string usage() {
  return "usage: orvalent-server [flags]\n"
         "\n"
         "  --listen host:port[,host:port...]\n"
         "                           HTTP(S), WebSocket and UDP addresses (default 127.0.0.1:8080);\n"
         "                           [::] serves IPv6 and IPv4 unless an IPv4 address is named too;\n"
         "                           repeated, it adds addresses\n"
         "  --udp-port n             UDP port of the packet-loss echo service; 0 turns it off (default 5201)\n"
         "  --db path|address        result store: an SQLite file (default orvalent.db), or a\n"
         "                           postgres:// address of a PostgreSQL database that several\n"
         "                           servers may share\n"
         "  --public-url url         address clients reach this server at (default from --listen)\n"
         "  --tls-cert file          certificate chain (PEM); with --tls-key serves HTTPS and WSS\n"
         "  --tls-key file           private key (PEM)\n"
         "  --max-connections n      connections served at once (default 2048)\n"
         "  --max-connections-per-ip n\n"
         "                           connections one address may hold (default 512; a 128-stream\n"
         "                           test in both directions needs 257)\n"
         "  --max-transfer-seconds n longest WebSocket stream or HTTP transfer (default 86460)\n"
         "  --max-saves-per-minute n results one address may store per minute (default 30)\n"
         "  --max-db-mb n            size of the result store past which saves are refused with\n"
         "                           507 and reads go on (default 1024)\n"
         "  --help                   this text\n"
         "  --version                the version\n";
}

Expected<std::string> normalizePublicUrl(std::string_view url) {
  std::string_view trimmed = url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto u = boost::urls::parse_absolute_uri(trimmed);
  auto bad = [&] { return fail("--public-url: " + quote(url) + " is not an address like https://host:port"); };
  if (!u) return bad();
  bool https = equalFoldASCII(u->scheme(), "https");
  if (!https && !equalFoldASCII(u->scheme(), "http")) return bad();
  if (u->encoded_host().empty() || !u->encoded_path().empty() || u->has_query() || u->has_userinfo()) return bad();
  return std::string(https ? "https://" : "http://") + std::string(u->encoded_host_and_port());
}

Expected<Command> parseFlags(const std::vector<std::string_view>& args) {
  Command cmd;
  Config& c = cmd.config;
  bool listenGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      cmd.action = Command::Action::help;
      return cmd;
    }
    if (arg == "--version") {
      cmd.action = Command::Action::version;
      continue;
    }
    if (!arg.starts_with("--")) return fail("unexpected argument " + quote(arg));
    std::string_view name = arg.substr(2);
    std::string_view value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      bool known = name == "listen" || name == "udp-port" || name == "db" || name == "public-url" ||
                   name == "tls-cert" || name == "tls-key" || name == "max-connections" ||
                   name == "max-connections-per-ip" || name == "max-transfer-seconds" ||
                   name == "max-saves-per-minute" || name == "max-db-mb";
      if (!known) return fail("unknown flag " + quote(arg));
      if (i + 1 >= args.size()) return fail("--" + std::string(name) + " needs a value");
      value = args[++i];
    }
    if (name == "listen") {
      // Repeated, it adds addresses.
      c.listen = listenGiven ? c.listen + "," + std::string(value) : std::string(value);
      listenGiven = true;
    } else if (name == "udp-port") {
      ORV_TRY_ASSIGN(auto n, number(name, value, 0, 65535));
      c.udp = n != 0;
      c.udpPort = static_cast<std::uint16_t>(n);
    } else if (name == "db") {
      if (value.empty()) return fail("--db needs a path or a postgres:// address");
      c.db = value;
    } else if (name == "public-url") {
      ORV_TRY_ASSIGN(c.publicUrl, normalizePublicUrl(value));
    } else if (name == "tls-cert") {
      c.tlsCert = value;
    } else if (name == "tls-key") {
      c.tlsKey = value;
    } else if (name == "max-connections") {
      ORV_TRY_ASSIGN(auto n, number(name, value, 1, 1000000));
      c.maxConnections = static_cast<int>(n);
    } else if (name == "max-connections-per-ip") {
      ORV_TRY_ASSIGN(auto n, number(name, value, 1, 1000000));
      c.maxConnectionsPerIp = static_cast<int>(n);
    } else if (name == "max-transfer-seconds") {
      ORV_TRY_ASSIGN(auto n, number(name, value, 1, 31536000));
      c.maxTransfer = std::chrono::seconds(n);
    } else if (name == "max-saves-per-minute") {
      ORV_TRY_ASSIGN(auto n, number(name, value, 0, 1000000));
      c.maxSavesPerMinute = static_cast<int>(n);
    } else if (name == "max-db-mb") {
      ORV_TRY_ASSIGN(auto n, number(name, value, 1, 1 << 30));
      c.maxDbBytes = n << 20;
    } else {
      return fail("unknown flag " + quote(arg));
    }
  }
  if (c.tlsCert.empty() != c.tlsKey.empty()) return fail("--tls-cert and --tls-key go together");
  return cmd;
}

}  // namespace orvalent::server
