#pragma once
// The desktop's configuration file: the last settings and this computer's
// device identifier. The command-line client reads the same file.
#include <optional>
#include <string>

#include "orvalent/base/error.hpp"
#include "orvalent/client/settings.hpp"

namespace orvalent::config {

struct Config {
  client::Settings Settings;
  std::string Device;
  std::string path;  // not stored; empty when there is no configuration folder

  // Writes the record to path (nothing when path is empty), replacing the file in one step.
  Expected<void> save() const;
};

// Never fails: every problem falls back to the defaults. A missing or invalid
// device identifier is replaced by a new one and the file saved at once.
Config loadConfig();

// A fresh 22-character identifier from the secure random source.
std::string newDevice();

// The user configuration folder: $XDG_CONFIG_HOME, else ~/.config (%AppData% on Windows).
std::optional<std::string> userConfigDir();

// The file's text for a record: indented JSON, "settings" then "device".
Expected<std::string> encodeConfig(const Config& c);

}  // namespace orvalent::config
