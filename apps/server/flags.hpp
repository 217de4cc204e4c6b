#pragma once
// The command line of orvalent-server.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "orvalent/base/error.hpp"
#include "orvalent/base/flag_table.hpp"
#include "server.hpp"

namespace orvalent::server {

struct Command {
  enum class Action { run, help, version };
  Action action = Action::run;
  Config config;
};

// Every flag, filling cmd as the arguments are read.
FlagTable flagTable(Command& cmd);

// Flags take their value as the next argument or after "=".
Expected<Command> parseFlags(const std::vector<std::string_view>& args);

std::string usage();

// Checks a public base address and drops trailing "/": scheme http or https,
// a host, an optional port and no path.
// flag names the flag in the message.
Expected<std::string> normalizePublicUrl(std::string_view url, std::string_view flag = "public-url");

// The longest --name and --location, in characters.
inline constexpr std::size_t maxListedText = 64;
// The most --peer flags.
inline constexpr std::size_t maxPeers = 100;

}  // namespace orvalent::server
