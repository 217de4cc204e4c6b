/*
 * Turns the command line into a Command. flagTable builds one row per flag, whose setter checks
 * the text and writes into the caller's Command through a reference. parseFlags runs the arguments
 * through that table and then checks the one rule that spans two flags, while usage describes the
 * same rows as help text. normalizePublicUrl serves both --public-url and --peer, so both are
 * stored in the same form.
 */
#include "flags.hpp"

#include <charconv>
#include <functional>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "orvalent/base/text.hpp"

namespace orvalent::server {

namespace {

// Accepts a decimal from lo to hi, both included, and nothing around it.
Expected<long long> number(std::string_view flag, std::string_view text, long long lo, long long hi) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text: for "80x" from_chars succeeds with 80 but stops before
  // the x. Empty text and a value too large for long long set ec, so v is compared only once it
  // was really parsed.
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
    return fail("--" + std::string(flag) + ": " + quote(text) + " is not a number from " + std::to_string(lo) +
                " to " + std::to_string(hi));
  }
  return v;
}

// A row of a flag whose value is a number from lo to hi.
Flag numberFlag(std::string name, std::string help, long long lo, long long hi, std::function<void(long long)> store) {
  // name is copied, not moved, because the row returned below still needs it. store runs only
  // after the range check, so the casts in the callers' lambdas can rely on lo and hi.
  auto set = [name, lo, hi, store = std::move(store)](std::string_view text) -> Expected<void> {
    ORV_TRY_ASSIGN(auto n, number(name, text, lo, hi));
    store(n);
    return {};
  };
  return {std::move(name), "n", std::move(help), std::move(set)};
}

// A name or place shown to people choosing a server: short, printable UTF-8.
FlagSetter listedTextInto(std::string flag, std::string& into) {
  return [flag = std::move(flag), &into](std::string_view text) -> Expected<void> {
    auto bad = [&](std::string_view why) { return fail("--" + flag + ": " + std::string(why)); };
    std::size_t chars = 0;
    // Walks code points, not bytes: at moves by the length of a sequence and chars by one, so
    // "Zürich" counts 6 characters in 7 bytes.
    for (std::size_t at = 0; at < text.size(); ++chars) {
      std::size_t n = utf8Length(text.substr(at));
      // Without this exit a length of 0 would keep at in place and the loop would not end.
      if (n == 0) return bad("not valid UTF-8");
      // Reading text[at + 1] after C2 stays in range because utf8Length has accepted the two-byte
      // sequence. A no-break space, C2 A0, passes since A0 is above 9F.
      auto b = static_cast<unsigned char>(text[at]);
      // C0, DEL, and C1 (U+0080 to U+009F, as C2 80 to C2 9F).
      if (b < 0x20 || b == 0x7F || (b == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F)) {
        return bad("control characters are not allowed");
      }
      at += n;
    }
    if (chars > maxListedText) return bad("longer than " + std::to_string(maxListedText) + " characters");
    into = text;
    return {};
  };
}

FlagSetter textInto(std::string& into) {
  return [&into](std::string_view text) -> Expected<void> {
    into = text;
    return {};
  };
}

const FlagWords words{
    .unknown = [](std::string_view arg) { return "unknown flag " + quote(arg); },
    .stray = [](std::string_view arg) { return "unexpected argument " + quote(arg); },
    .needsValue = [](std::string_view flag) { return std::string(flag) + " needs a value"; },
    // Only --help and --version are switches; with a value they are no flag at all.
    .takesNoValue = [](std::string_view, std::string_view arg) { return "unknown flag " + quote(arg); },
};

}  // namespace

// The setters hold references into cmd, so it must stay in place while the table is used. The
// bounds of the number rows keep their conversions lossless: 65535 fits the 16-bit port, and the
// largest max-db-mb, 1 << 30, shifted by 20 bits is 2^50, which fits long long.
FlagTable flagTable(Command& cmd) {
  Config& c = cmd.config;
  return FlagTable(
      {
          {"listen", "host:port[,host:port...]",
           "HTTP(S), WebSocket and UDP addresses (default 127.0.0.1:8080);\n"
           "[::] serves IPv6 and IPv4 unless an IPv4 address is named too;\n"
           "repeated, it adds addresses",
           [&c, given = false](std::string_view v) mutable -> Expected<void> {
             // given lives in this setter, hence mutable: the first --listen replaces the default
             // and later ones append, so "a:1" and then "b:2" give "a:1,b:2".
             c.listen = given ? c.listen + "," + std::string(v) : std::string(v);
             given = true;
             return {};
           }},
          numberFlag("udp-port", "UDP port of the packet-loss echo service; 0 turns it off (default 5201)", 0, 65535,
                     [&c](long long n) {
                       c.udp = n != 0;
                       c.udpPort = static_cast<std::uint16_t>(n);
                     }),
          {"db", "path|address",
           "result store: an SQLite file (default orvalent.db), or a\n"
           "postgres:// address of a PostgreSQL database that several\n"
           "servers may share",
           [&c](std::string_view v) -> Expected<void> {
             if (v.empty()) return fail("--db needs a path or a postgres:// address");
             c.db = v;
             return {};
           }},
          {"public-url", "url", "address clients reach this server at (default from --listen)",
           [&c](std::string_view v) -> Expected<void> {
             ORV_TRY_ASSIGN(c.publicUrl, normalizePublicUrl(v));
             return {};
           }},
          {"tls-cert", "file", "certificate chain (PEM); with --tls-key serves HTTPS and WSS", textInto(c.tlsCert)},
          {"tls-key", "file", "private key (PEM)", textInto(c.tlsKey)},
          {"name", "text", "name of this server in the server list (default: the hostname)",
           listedTextInto("name", c.name)},
          {"location", "text", "its place in the server list, such as \"Frankfurt, DE\"",
           listedTextInto("location", c.location)},
          {"peer", "url",
           "another server for the server list, by its public address;\n"
           "repeated, it adds servers (at most " +
               std::to_string(maxPeers) + ")",
           [&c](std::string_view v) -> Expected<void> {
             // Counted before the address is checked, so a flag past the limit gets this message
             // whatever its text.
             if (c.peers.size() >= maxPeers) return fail("--peer: at most " + std::to_string(maxPeers) + " servers");
             ORV_TRY_ASSIGN(auto url, normalizePublicUrl(v, "peer"));
             c.peers.push_back(std::move(url));
             return {};
           }},
          numberFlag("announce-seconds",
                     "on a shared PostgreSQL store, how often this server renews its\n"
                     "entry in the server list; one not renewed for three times\n"
                     "this is left out (default 20)",
                     1, 3600, [&c](long long n) { c.announceEvery = std::chrono::seconds(n); }),
          numberFlag("max-connections", "connections served at once (default 2048)", 1, 1000000,
                     [&c](long long n) { c.maxConnections = static_cast<int>(n); }),
          numberFlag("max-connections-per-ip",
                     "connections one address may hold (default 512; a 128-stream\n"
                     "test in both directions needs 257)",
                     1, 1000000, [&c](long long n) { c.maxConnectionsPerIp = static_cast<int>(n); }),
          numberFlag("max-transfer-seconds", "longest WebSocket stream or HTTP transfer (default 86460)", 1, 31536000,
                     [&c](long long n) { c.maxTransfer = std::chrono::seconds(n); }),
          numberFlag("max-saves-per-minute", "results one address may store per minute (default 30)", 0, 1000000,
                     [&c](long long n) { c.maxSavesPerMinute = static_cast<int>(n); }),
          numberFlag("max-db-mb",
                     "size of the result store past which saves are refused with\n"
                     "507 and reads go on (default 1024)",
                     1, 1 << 30, [&c](long long n) { c.maxDbBytes = n << 20; }),
          {"help", "", "this text",
           [&cmd](std::string_view) -> Expected<void> {
             cmd.action = Command::Action::help;
             return {};
           },
           "-h", true},
          {"version", "", "the version",
           [&cmd](std::string_view) -> Expected<void> {
             cmd.action = Command::Action::version;
             return {};
           }},
      },
      words);
}

std::string usage() {
  Command unused;
  return "usage: orvalent-server [flags]\n\n" + flagTable(unused).describe(27);
}

Expected<std::string> normalizePublicUrl(std::string_view url, std::string_view flag) {
  std::string_view trimmed = url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto u = boost::urls::parse_absolute_uri(trimmed);
  auto bad = [&] {
    return fail("--" + std::string(flag) + ": " + quote(url) + " is not an address like https://host:port");
  };
  if (!u) return bad();
  bool https = equalFoldAscii(u->scheme(), "https");
  if (!https && !equalFoldAscii(u->scheme(), "http")) return bad();
  if (u->encoded_host().empty() || !u->encoded_path().empty() || u->has_query() || u->has_userinfo()) return bad();
  return std::string(https ? "https://" : "http://") + std::string(u->encoded_host_and_port());
}

Expected<Command> parseFlags(const std::vector<std::string_view>& args) {
  Command cmd;
  ORV_TRY(flagTable(cmd).parse(args));
  if (cmd.action == Command::Action::help) return cmd;
  // Checked after all arguments, since the two may come in either order. The comparison is true
  // when exactly one is set; with neither, it passes.
  if (cmd.config.tlsCert.empty() != cmd.config.tlsKey.empty()) return fail("--tls-cert and --tls-key go together");
  return cmd;
}

}  // namespace orvalent::server
