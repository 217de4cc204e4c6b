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

#ifdef _WIN32
#include <windows.h>

#include <system_error>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

// The identifier only groups results: when the secure source fails, which a
// user could not act on anyway, a clock-seeded generator will do.
std::string newDevice() { return randomIDAlways(22); }

Expected<std::string> encodeConfig(const Config& c) {
  Json j = Json::object();
  j["settings"] = client::toJSON(c.Settings);
  j["device"] = c.Device;
  return encodeJSON(j, 2);
}

namespace {

#ifdef _WIN32

// %AppData% is private to the user already; folders below it inherit that.
Expected<void> makePrivateDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("mkdir " + dir.string() + ": " + ec.message());
  return {};
}

std::string lastError() { return std::system_category().message(static_cast<int>(::GetLastError())); }

Expected<void> replaceFile(const fs::path& file, const std::string& text) {
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  fs::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 16 && h == INVALID_HANDLE_VALUE; ++i) {
    tmp = dir / ("." + file.filename().string() + "." + newDevice().substr(0, 6));
    h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return fail("create a temporary file in " + dir.string() + ": " + lastError());
  auto abandon = [&](const std::string& what) {
    std::string err = lastError();
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(tmp.c_str());
    return fail(what + " " + tmp.string() + ": " + err);
  };
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD n = 0;
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    if (!::WriteFile(h, p, chunk, &n, nullptr)) return abandon("write");
    p += n;
    left -= n;
  }
  if (!::FlushFileBuffers(h)) return abandon("flush");
  if (!::CloseHandle(h)) {
    h = INVALID_HANDLE_VALUE;
    return abandon("close");
  }
  h = INVALID_HANDLE_VALUE;
  if (!::MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return abandon("replace " + file.string() + " with");
  }
  return {};
}

// The text of a file; nothing when there is no such file.
Expected<std::optional<std::string>> readFile(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("open " + file.string() + ": cannot be opened");
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("read " + file.string() + ": failed");
  return ss.str();
}

#else

std::string errnoText(const std::string& what, const fs::path& p, int err) {
  return what + " " + p.string() + ": " + std::strerror(err);
}

// Creates the missing folders private to the user; folders that exist keep their mode.
Expected<void> makePrivateDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno == ENOENT && dir.parent_path() != dir) {
    ORV_TRY(makePrivateDirs(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
  }
  int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(errnoText("mkdir", dir, err == EEXIST ? ENOTDIR : err));
}

// A unique temporary file, so that two programs saving at once never write
// into the same one; rename then replaces the file in one step.
Expected<void> replaceFile(const fs::path& file, const std::string& text) {
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::string tmp = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(errnoText("create a temporary file in", dir, errno));
  auto abandon = [&](const std::string& what) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errnoText(what, tmp, err));
  };
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must be on disk before the name points at it, or a crash could
  // leave an empty file in place of the old one.
  if (::fsync(fd) != 0) return abandon("fsync");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon("close");
  if (::rename(tmp.c_str(), file.c_str()) != 0) return abandon("rename to " + file.string() + ":");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(errnoText("open", dir, errno));
  // Some file systems cannot flush a folder; the file itself is safe by now.
  int synced = ::fsync(dfd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(dfd);
  if (synced != 0) return fail(errnoText("fsync", dir, synced));
  return {};
}

// The text of a file; nothing when there is no such file.
Expected<std::optional<std::string>> readFile(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(errnoText("open", file, errno));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errnoText("read", file, err));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

#endif

// Fills c from its file. Returns why the file cannot be used at all; members
// of a file that parses keep what was read before a fault.
std::optional<std::string> readInto(Config& c) {
  auto text = readFile(c.path);
  if (!text) return text.error().message();
  if (!*text) return std::nullopt;
  auto j = parseJSON(**text);
  if (!j) return j.error().message();
  if (auto ok = jsonread::expectObject(*j, "config"); !ok) return ok.error().message();
  if (const Json* s = findKey(*j, "settings"); s != nullptr && !s->is_null()) {
    (void)client::fromJSON(*s, c.Settings);
  }
  (void)jsonread::get(*j, "device", c.Device);
  return std::nullopt;
}

}  // namespace

Expected<void> Config::save() const {
  if (path.empty()) return {};
  auto text = encodeConfig(*this);
  if (!text) return std::unexpected(text.error());
  fs::path file(path);
  ORV_TRY(makePrivateDirs(file.parent_path()));
  return replaceFile(file, *text);
}

Config loadConfig() {
  Config c;
  c.Settings = client::DefaultSettings();
  if (auto dir = userConfigDir()) {
    c.path = (fs::path(*dir) / "Orvalent" / "config.json").string();
    if (auto why = readInto(c)) {
      // Saving over the file would lose the device identifier to a typo:
      // keep it next to the new one for the user to mend.
      std::string bad = c.path + ".bad";
      std::error_code ec;
      fs::rename(c.path, bad, ec);
      c.warning = "config.json could not be read (" + *why + ")";
      if (ec) {
        c.warning += " nor moved aside to " + bad + " (" + ec.message() + "); it stays as it is and settings are not saved";
        c.path.clear();
      } else {
        c.warning += "; moved aside to " + bad;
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
