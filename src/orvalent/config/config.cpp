#include "orvalent/config/config.hpp"

#include <filesystem>
#include <mutex>

#include "orvalent/base/json.hpp"
#include "orvalent/base/paths.hpp"
#include "orvalent/base/random.hpp"
#include "orvalent/config/files.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::config {

namespace fs = std::filesystem;

// The identifier only groups results: when the secure source fails, which a
// user could not act on anyway, a clock-seeded generator will do.
std::string newDevice() { return randomIdAlways(22); }

Expected<std::string> encodeConfig(const Config& c) {
  Json j = Json::object();
  j["settings"] = client::toJson(c.settings);
  j["device"] = c.device;
  return encodeJson(j, 2);
}

namespace {

// Fills c from its file. Returns why the file cannot be used at all; members
// of a file that parses keep what was read before a fault.
std::optional<std::string> readInto(Config& c) {
  auto text = readFile(pathFromUtf8(c.path));
  if (!text) return text.error().message();
  if (!*text) return std::nullopt;
  auto j = parseJson(**text);
  if (!j) return j.error().message();
  if (auto ok = jsonread::expectObject(*j, "config"); !ok) return ok.error().message();
  if (const Json* s = findKey(*j, "settings"); s != nullptr && !s->is_null()) {
    (void)client::fromJson(*s, c.settings);
  }
  (void)jsonread::get(*j, "device", c.device);
  return std::nullopt;
}

}  // namespace

Expected<void> Config::save() const {
  if (path.empty()) return {};
  ORV_TRY_ASSIGN(auto text, encodeConfig(*this));
  fs::path file = pathFromUtf8(path);
  ORV_TRY(makePrivateDirs(file.parent_path()));
  return replaceFile(file, text);
}

namespace {
std::mutex overrideMu;
std::optional<std::string> dirOverride;
}  // namespace

void overrideConfigDir(std::optional<std::string> dir) {
  std::lock_guard lock(overrideMu);
  dirOverride = std::move(dir);
}

Config loadConfig() {
  Config c;
  c.settings = client::defaultSettings();
  std::optional<std::string> dir;
  {
    std::lock_guard lock(overrideMu);
    dir = dirOverride;
  }
  if (!dir) dir = userConfigDir();
  if (dir) {
    c.path = pathToUtf8(pathFromUtf8(*dir) / "Orvalent" / "config.json");
    if (auto why = readInto(c)) {
      // Saving over the file would lose the device identifier to a typo:
      // keep it next to the new one for the user to mend.
      std::string bad = c.path + ".bad";
      std::error_code ec;
      renameFile(pathFromUtf8(c.path), pathFromUtf8(bad), ec);
      c.warning = "config.json could not be read (" + *why + ")";
      if (ec) {
        c.warning += " nor moved aside to " + bad + " (" + ec.message() + "); it stays as it is and settings are not saved";
        c.path.clear();
      } else {
        c.warning += "; moved aside to " + bad;
      }
    }
  }
  if (!results::validDevice(c.device)) {
    c.device = newDevice();
    (void)c.save();
  }
  return c;
}

}  // namespace orvalent::config
