#include "orvalent/config/config.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvalent/base/json.hpp"
#include "orvalent/base/random.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::config {

namespace fs = std::filesystem;

std::optional<std::string> userConfigDir() {
#ifdef _WIN32
  if (const char* v = std::getenv("AppData"); v != nullptr && *v != '\0') return std::string(v);
  return std::nullopt;
#else
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && *v != '\0' && v[0] == '/') return std::string(v);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home) + "/.config";
  return std::nullopt;
#endif
}

std::string newDevice() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[22];
  if (!secureRandom(bytes)) {
    // The identifier only groups results: a clock-seeded generator will do
    // when the secure source fails, which a user could not act on anyway.
    std::mt19937_64 rng{static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  }
  std::string out;
  for (unsigned char b : bytes) out.push_back(alphabet[b % 62]);
  return out;
}

Expected<std::string> encodeConfig(const Config& c) {
  Json j = Json::object();
  j["settings"] = client::toJSON(c.Settings);
  j["device"] = c.Device;
  return encodeJSON(j, 2);
}

Expected<void> Config::save() const {
  if (path.empty()) return {};
  auto text = encodeConfig(*this);
  if (!text) return std::unexpected(text.error());
  std::error_code ec;
  fs::path file(path);
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail("mkdir " + file.parent_path().string() + ": " + ec.message());
  ::chmod(file.parent_path().c_str(), 0755);
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open " + tmp + ": " + std::strerror(errno));
  const char* p = text->data();
  std::size_t left = text->size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("write " + tmp + ": " + std::strerror(err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail("close " + tmp + ": " + std::strerror(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail("rename " + tmp + " " + path + ": " + std::strerror(errno));
  }
  return {};
}

Config loadConfig() {
  Config c;
  c.Settings = client::DefaultSettings();
  if (auto dir = userConfigDir()) {
    c.path = (fs::path(*dir) / "Orvalent" / "config.json").string();
    std::ifstream in(c.path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      // Members read before a fault stay; the rest keep their defaults.
      if (auto j = parseJSON(ss.str()); j && j->is_object()) {
        if (const Json* s = findKey(*j, "settings"); s != nullptr && !s->is_null()) {
          (void)client::fromJSON(*s, c.Settings);
        }
        (void)jsonread::get(*j, "device", c.Device);
      }
    }
  }
  if (!results::ValidDevice(c.Device)) {
    c.Device = newDevice();
    (void)c.save();
  }
  return c;
}

}  // namespace orvalent::config
