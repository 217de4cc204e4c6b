#include "options.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvalent::cli {

namespace {

std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Flag switchFlag(std::string name, std::string help, bool& into) {
  return {std::move(name), "", std::move(help), [&into](std::string_view) -> Expected<void> {
            into = true;
            return {};
          }};
}

Flag numberFlag(std::string name, std::string valueName, std::string help, std::int64_t& into) {
  auto set = [name, &into](std::string_view text) -> Expected<void> {
    auto n = parseInt(text);
    if (!n) return fail("option --" + name + " needs a whole number, not " + quote(text));
    into = *n;
    return {};
  };
  return {std::move(name), std::move(valueName), std::move(help), std::move(set)};
}

// A row whose value is one of two words.
template <class Choice>
Flag choiceFlag(std::string name, std::string help, Choice one, Choice other, Choice& into) {
  std::string a(client::toText(one)), b(client::toText(other));
  std::string valueName = a + "|" + b;
  auto set = [name, a, b, one, other, &into](std::string_view text) -> Expected<void> {
    if (text != a && text != b) return fail("option --" + name + " must be " + a + " or " + b + ", not " + quote(text));
    into = text == a ? one : other;
    return {};
  };
  return {std::move(name), std::move(valueName), std::move(help), std::move(set)};
}

const FlagWords words{
    .unknown = [](std::string_view arg) { return "unknown option " + quote(arg); },
    .stray = [](std::string_view arg) { return "unknown option " + quote(arg); },
    .needsValue = [](std::string_view flag) { return "option " + std::string(flag) + " needs a value"; },
    .takesNoValue = [](std::string_view flag, std::string_view) {
      return "option " + std::string(flag) + " takes no value";
    },
};

}  // namespace

FlagTable optionTable(Options& o) {
  auto& s = o.settings;
  Flag help = switchFlag("help", "print this help", o.help);
  help.shortName = "-h";
  return FlagTable(
      {
          {.help = "Tests (naming none runs all five):"},
          switchFlag("ping", "latency", s.ping),
          switchFlag("jitter", "latency variation", s.jitter),
          switchFlag("down", "download throughput", s.down),
          switchFlag("up", "upload throughput", s.up),
          switchFlag("udp", "UDP packet loss", s.udp),
          {.help = "Options:"},
          {"server", "URL", "the server (default: the configured one, else http://localhost:8080)",
           [&o](std::string_view v) -> Expected<void> {
             o.settings.server = v;
             o.serverGiven = true;
             return {};
           }},
          choiceFlag("proto", "transport for latency probes and throughput streams", client::Proto::http, client::Proto::ws,
                     s.proto),
          numberFlag("streams", "N", "parallel throughput streams (1-128, default 8)", s.streams),
          numberFlag("duration", "S", "seconds per phase (1-86400, default 10)", s.duration),
          switchFlag("unlimited", "run each phase until Ctrl-C", s.unlimited),
          choiceFlag("mode", "download and upload one after the other or together", client::Mode::sequential,
                     client::Mode::simultaneous, s.mode),
          numberFlag("udp-rate", "N", "packet-loss probes per second (default 50)", s.udpRate),
          numberFlag("udp-size", "N", "probe size in bytes (44-1400, default 200)", s.udpSize),
          {"udp-target", "HOST:PORT", "send the packet-loss probes there",
           [&s](std::string_view v) -> Expected<void> {
             s.udpTarget = v;
             return {};
           }},
          switchFlag("json", "print one JSON object and nothing else on stdout", o.json),
          switchFlag("no-save", "do not store the result on the server", o.noSave),
          switchFlag("history", "list this device's stored results", o.history),
          switchFlag("clear-history", "delete this device's stored results", o.clearHistory),
          switchFlag("version", "print the version", o.version),
          std::move(help),
      },
      words);
}

Expected<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string_view> views(args.begin(), args.end());
  ORV_TRY(optionTable(o).parse(views));
  auto& s = o.settings;
  if (!s.ping && !s.jitter && !s.down && !s.up && !s.udp) s.ping = s.jitter = s.down = s.up = s.udp = true;
  return o;
}

std::string usageText() {
  Options unused;
  return "usage: orvalent-cli [options]\n"
         "\n"
         "Measures the connection to an Orvalent server and stores the result.\n"
         "\n" +
         optionTable(unused).describe(25) +
         "\n"
         "Exit status: 0 done, 1 the run failed, 2 usage error, 130 stopped.\n";
}

}  // namespace orvalent::cli
