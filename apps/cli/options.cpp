/*
 * Turns the arguments into an Options value and writes the usage text from the same table of
 * flags. optionTable builds a row for each flag, and the row's setter writes straight into the
 * Options it was given, so that object must outlive the table. parseOptions runs the table over
 * the arguments, then checks the combinations no single flag can judge, and only then fills in the
 * default tests. Failures come back as error texts for the person at the prompt.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvalent::cli {

namespace {

// from_chars stops at the first character that is not part of the number, so comparing p with the
// end refuses "12x". A leading minus is accepted, a leading plus or space is not, and a number too
// large for 64 bits gives nullopt through ec.
std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The setter ignores its text and can only write true, so giving a switch twice changes nothing.
// It keeps a reference to the target, not a copy.
Flag switchFlag(std::string name, std::string help, bool& into) {
  return {std::move(name), "", std::move(help), [&into](std::string_view) -> Expected<void> {
            into = true;
            return {};
          }};
}

Flag numberFlag(std::string name, std::string valueName, std::string help, std::int64_t& into) {
  // The name is copied into the setter here because the return below moves the parameter away.
  auto set = [name, &into](std::string_view text) -> Expected<void> {
    auto n = parseInt(text);
    // Only the form is checked: -5 or 0 passes, and the ranges named in the help texts are not
    // enforced at this point.
    if (!n) return fail("option --" + name + " needs a whole number, not " + quote(text));
    into = *n;
    return {};
  };
  return {std::move(name), std::move(valueName), std::move(help), std::move(set)};
}

// A row whose value is one of two words.
template <class Choice>
Flag choiceFlag(std::string name, std::string help, Choice one, Choice other, Choice& into) {
  // The accepted words, the help's value name and the error text all come from toText, so they
  // cannot drift apart.
  std::string a(client::toText(one)), b(client::toText(other));
  std::string valueName = a + "|" + b;
  auto set = [name, a, b, one, other, &into](std::string_view text) -> Expected<void> {
    if (text != a && text != b) return fail("option --" + name + " must be " + a + " or " + b + ", not " + quote(text));
    into = text == a ? one : other;
    return {};
  };
  return {std::move(name), std::move(valueName), std::move(help), std::move(set)};
}

// Long enough for a weekly check, short enough that no sum overflows.
constexpr std::int64_t longestInterval = 7 * 86400;

// One set of wordings for the whole table; unknown and stray arguments read alike to the person
// typing.
const FlagWords words{
    .unknown = [](std::string_view arg) { return "unknown option " + quote(arg); },
    .stray = [](std::string_view arg) { return "unknown option " + quote(arg); },
    .needsValue = [](std::string_view flag) { return "option " + std::string(flag) + " needs a value"; },
    .takesNoValue = [](std::string_view flag, std::string_view) {
      return "option " + std::string(flag) + " takes no value";
    },
};

}  // namespace

// A bare number counts as seconds and is returned even when negative or zero, so the caller has to
// check the range. With units, "1h30m" gives 1 * 3600 + 30 * 60 = 5400.
std::optional<std::int64_t> parseInterval(std::string_view text) {
  if (auto plain = parseInt(text)) return plain;
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  std::string_view units = "hms";  // what may still follow, largest first
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Nine digits at most keep the parseInt below from failing and the sum far from overflow: even
    // 999999999h is about 3.6e12 seconds. A number with no unit after it, as in "1h30", is
    // refused.
    if (digits == 0 || digits > 9 || digits == text.size()) return std::nullopt;
    auto unit = units.find(text[digits]);
    if (unit == std::string_view::npos) return std::nullopt;
    std::int64_t n = *parseInt(text.substr(0, digits));
    total += n * (units[unit] == 'h' ? 3600 : units[unit] == 'm' ? 60 : 1);
    // Drops the unit just used and the larger ones before it. After "m" only "s" is left, so
    // "30m1h" and "1m2m" are refused.
    units.remove_prefix(unit + 1);
    text.remove_prefix(digits + 1);
  }
  return total;
}

FlagTable optionTable(Options& o) {
  auto& s = o.settings;
  // Built apart from the list because it also needs a short name; it is moved in as the last row.
  Flag help = switchFlag("help", "print this help", o.help);
  help.shortName = "-h";
  std::vector<Flag> flags{
          {.help = "Tests (naming none runs all five):"},
          switchFlag("ping", "latency", s.ping),
          switchFlag("jitter", "latency variation", s.jitter),
          switchFlag("down", "download throughput", s.down),
          switchFlag("up", "upload throughput", s.up),
          switchFlag("udp", "UDP packet loss", s.udp),
          {.help = "Options:"},
          {"server", "URL",
           "the server (default: the configured one, else http://localhost:8080)\n"
           "auto: the nearest of the --fleet list",
           [&o](std::string_view v) -> Expected<void> {
             // Both flags are set afresh on each use, so the last --server wins. The word auto
             // leaves the address empty.
             o.autoServer = v == "auto";
             o.serverGiven = !o.autoServer;
             o.settings.server = o.autoServer ? "" : v;
             return {};
           }},
          {"fleet", "URL",
           "the server whose list --list-servers and --server auto read\n"
           "(default: the configured one, else http://localhost:8080)",
           [&o](std::string_view v) -> Expected<void> {
             o.fleet = v;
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
          {"note", "TEXT", "a note kept with the result (at most 200 characters)",
           [&s](std::string_view v) -> Expected<void> {
             s.note = v;
             return {};
           }},
          {"every", "DURATION", "run the tests every DURATION: 90s, 15m, 1h30m",
           [&o](std::string_view v) -> Expected<void> {
             auto seconds = parseInterval(v);
             if (!seconds) return fail("option --every needs a time like 90s, 15m or 1h30m, not " + quote(v));
             // 168h is the 604800 seconds of longestInterval. Refusing 0 here leaves 0 in Options
             // free to mean a single run.
             if (*seconds < 1 || *seconds > longestInterval) {
               return fail("option --every must be from 1s to 168h, not " + quote(v));
             }
             o.every = *seconds;
             return {};
           }},
          switchFlag("json", "print one JSON object and nothing else on stdout", o.json),
          switchFlag("no-save", "do not store the result on the server", o.noSave),
          switchFlag("history", "list this device's stored results", o.history),
          switchFlag("csv", "with --history: print the list as CSV", o.csv),
          switchFlag("clear-history", "delete this device's stored results", o.clearHistory),
          switchFlag("list-servers", "list the fleet's servers, nearest first", o.listServers),
          switchFlag("version", "print the version", o.version),
          std::move(help),
  };
  // Which flags were given: some go only with others.
  for (auto& f : flags) {
    // Rows without a name are headings in the help and have no setter to wrap.
    if (f.name.empty()) continue;
    // The old setter moves into the wrapper before the wrapper replaces it. The name is noted
    // before the value is judged, and a repeated flag is noted once.
    f.set = [&o, name = f.name, set = std::move(f.set)](std::string_view v) -> Expected<void> {
      if (std::find(o.given.begin(), o.given.end(), name) == o.given.end()) o.given.push_back(name);
      return set(v);
    };
  }
  return FlagTable(std::move(flags), words);
}

Expected<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string_view> views(args.begin(), args.end());
  // The table holds references into o but is gone at the end of this statement, before o is
  // returned.
  ORV_TRY(optionTable(o).parse(views));
  if (o.csv && !o.history) return fail("option --csv needs --history");
  if (o.csv && o.json) return fail("options --csv and --json do not go together");
  for (auto [set, name] : {std::pair{o.settings.unlimited, "--unlimited"}, {o.history, "--history"},
                           {o.clearHistory, "--clear-history"}}) {
    // Reports only the first clash, in the order of the list above.
    if (o.every != 0 && set) return fail(std::string("option --every does not go with ") + name);
  }
  if (o.listServers) {
    // Listing is all it does: anything of a run, or another server, is a mistake.
    for (const auto& name : o.given) {
      // The names given are compared, not the values, so "--streams 8" is refused although 8 is
      // the default. A new flag is refused with --list-servers until it is added here.
      if (name != "list-servers" && name != "fleet" && name != "json" && name != "help" && name != "version") {
        return fail("option --list-servers does not go with --" + name);
      }
    }
  } else if (!o.autoServer && std::find(o.given.begin(), o.given.end(), "fleet") != o.given.end()) {
    return fail("option --fleet needs --list-servers or --server auto");
  }
  if (o.autoServer && (o.history || o.clearHistory)) {
    return fail(std::string("option --server auto does not go with ") + (o.history ? "--history" : "--clear-history"));
  }
  auto& s = o.settings;
  // Runs after all checks, so later code can read the five switches without knowing the default
  // rule.
  if (!s.ping && !s.jitter && !s.down && !s.up && !s.udp) s.ping = s.jitter = s.down = s.up = s.udp = true;
  return o;
}

// The table needs an Options to refer to, though no setter runs while it is being described.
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
