#pragma once
// The command line of orvalent-cli.
#include <string>
#include <vector>

#include "orvalent/base/error.hpp"
#include "orvalent/base/flag_table.hpp"
#include "orvalent/client/settings.hpp"

namespace orvalent::cli {

struct Options {
  client::Settings settings;
  bool serverGiven = false;
  bool json = false, noSave = false, history = false, clearHistory = false, version = false, help = false;
};

// Every option, filling o as the arguments are read.
FlagTable optionTable(Options& o);

// The settings as typed (normalised later, against the configuration); naming
// no test selects all five.
Expected<Options> parseOptions(const std::vector<std::string>& args);

std::string usageText();

}  // namespace orvalent::cli
