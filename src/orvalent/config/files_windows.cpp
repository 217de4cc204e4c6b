/*
 * Finds the user's configuration folder and reads, writes and renames files through the Win32 API.
 * A save writes the text to a fresh temporary file beside the target, flushes it, closes it and
 * then moves it over the target, so a failure before the move leaves the old file as it was.
 * Failures come back as text built from the system's last error; a missing file is an empty result
 * rather than a failure.
 */
#include <windows.h>

#include <shlobj.h>

#include <string>
#include <system_error>

#include "orvalent/base/paths.hpp"
#include "orvalent/base/random.hpp"
#include "orvalent/base/windows_text.hpp"
#include "orvalent/config/config.hpp"
#include "orvalent/config/files.hpp"

namespace orvalent::config {

namespace fs = std::filesystem;

namespace {

std::string lastError() { return lastErrorText(); }

}  // namespace

// The roaming application-data folder, from the known-folder API.
std::optional<std::string> userConfigDir() {
  PWSTR dir = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &dir);
  std::optional<std::string> out;
  if (SUCCEEDED(hr) && dir != nullptr && *dir != L'\0') out = pathToUtf8(fs::path(dir));
  ::CoTaskMemFree(dir);
  return out;
}

// %AppData% is private to the user already; folders below it inherit that.
Expected<void> makePrivateDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("mkdir " + pathToUtf8(dir) + ": " + ec.message());
  return {};
}

Expected<void> replaceFile(const fs::path& file, const std::string& text) {
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  fs::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  // Only a name clash is worth another random name, up to 16 in all; CREATE_NEW refuses a file
  // that exists, so nothing of another writer is overwritten. Other errors end the loop at once.
  for (int i = 0; i < 16 && h == INVALID_HANDLE_VALUE; ++i) {
    tmp = dir / (L"." + file.filename().wstring() + L"." + pathFromUtf8(randomIdAlways(6)).wstring());
    h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return fail("create a temporary file in " + pathToUtf8(dir) + ": " + lastError());
  auto abandon = [&](const std::string& what) {
    // The error text is taken first, because CloseHandle and DeleteFileW can change the last
    // error.
    std::string err = lastError();
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(tmp.c_str());
    return fail(what + " " + pathToUtf8(tmp) + ": " + err);
  };
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so a text of 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    if (!::WriteFile(h, p, chunk, &n, nullptr)) return abandon("write");
    p += n;
    left -= n;
  }
  if (!::FlushFileBuffers(h)) return abandon("flush");
  if (!::CloseHandle(h)) {
    // Marks the handle as gone so that abandon does not close it a second time.
    h = INVALID_HANDLE_VALUE;
    return abandon("close");
  }
  h = INVALID_HANDLE_VALUE;
  if (!::MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return abandon("replace " + pathToUtf8(file) + " with");
  }
  return {};
}

Expected<std::optional<std::string>> readFile(const fs::path& file) {
  // Full sharing, so that this handle does not itself keep others from opening the file to write
  // or delete it.
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return fail("open " + pathToUtf8(file) + ": " + lastError());
  }
  std::string text;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      std::string err = lastError();
      ::CloseHandle(h);
      return fail("read " + pathToUtf8(file) + ": " + err);
    }
    if (n == 0) break;
    text.append(buf, n);
  }
  ::CloseHandle(h);
  return text;
}

void renameFile(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
  }
}

}  // namespace orvalent::config
