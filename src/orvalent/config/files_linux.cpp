#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "orvalent/config/config.hpp"
#include "orvalent/config/files.hpp"

namespace orvalent::config {

namespace fs = std::filesystem;

std::optional<std::string> userConfigDir() {
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && *v != '\0' && v[0] == '/') return std::string(v);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home) + "/.config";
  return std::nullopt;
}

namespace {

std::string errnoText(const std::string& what, const fs::path& p, int err) {
  return what + " " + p.string() + ": " + std::strerror(err);
}

}  // namespace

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

void renameFile(const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); }

}  // namespace orvalent::config
