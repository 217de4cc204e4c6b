#pragma once
// The desktop's configuration file: the last settings and this computer's
// device identifier. The command-line client reads the same file.
#include <optional>
#include <string>

#include "orvalent/base/error.hpp"
#include "orvalent/client/settings.hpp"

namespace orvalent::config {

struct Config {
  client::Settings settings;
  std::string device;
  // Not stored. Empty when there is no configuration folder, or when a file
  // there could not be read nor moved aside, so that it is never written over.
  std::string path;
  // Not stored: what the user should hear once about the file, e.g. that it
  // could not be read and was moved aside to config.json.bad; empty when all was well.
  std::string warning;

  // Writes the record to path (nothing when path is empty), replacing the file
  // in one step that survives a crash: the file is the old one or the new one.
  // A missing folder is created readable by the user only; the file is 0600.
  Expected<void> save() const;
};

// Never fails: every problem falls back to the defaults. A file that cannot be
// read at all is moved aside to config.json.bad and warning says so. A missing
// or invalid device identifier is replaced by a new one and the file saved at once.
Config loadConfig();

// A fresh 22-character identifier from the secure random source.
std::string newDevice();

// The user configuration folder: $XDG_CONFIG_HOME, else ~/.config (%AppData% on Windows).
std::optional<std::string> userConfigDir();

// Points loadConfig at dir instead of the user's folder (nothing: back to
// it). For tests on systems whose folder no environment variable moves.
void overrideConfigDir(std::optional<std::string> dir);

// The file's text for a record: indented JSON, "settings" then "device".
Expected<std::string> encodeConfig(const Config& c);

}  // namespace orvalent::config
