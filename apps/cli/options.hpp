#pragma once
// The command line of orvalent-cli.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalent/base/error.hpp"
#include "orvalent/base/flag_table.hpp"
#include "orvalent/client/settings.hpp"

namespace orvalent::cli {

struct Options {
  client::Settings settings;
  bool serverGiven = false;
  bool json = false, noSave = false, history = false, clearHistory = false, version = false, help = false;
  bool csv = false;
  // --list-servers, --server auto, and the server whose list both read.
  bool listServers = false, autoServer = false;
  std::string fleet;
  // The long names of the flags given, in the order first given.
  std::vector<std::string> given;
  // Seconds from one run's start to the next one's; 0: one run only.
  std::int64_t every = 0;
};

// "90s", "15m", "1h30m" or plain seconds, in seconds; nullopt for anything else.
std::optional<std::int64_t> parseInterval(std::string_view text);

// Every option, filling o as the arguments are read.
FlagTable optionTable(Options& o);

// The settings as typed (normalised later, against the configuration); naming
// no test selects all five.
Expected<Options> parseOptions(const std::vector<std::string>& args);

std::string usageText();

}  // namespace orvalent::cli
