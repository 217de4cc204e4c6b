// The link scheme in the registry of the current user.
#include "protocol.hpp"

#include <windows.h>

#include <string>

#include "orvalent/base/windows_text.hpp"

namespace orvalent::desktop {

namespace {

Error winError(const std::string& what, LSTATUS code) {
  return Error(what + ": " + systemErrorText(static_cast<unsigned long>(code)));
}

// One string value to write under HKEY_CURRENT_USER.
struct Row {
  std::wstring key;
  std::wstring name;  // empty: the key's default value
  std::wstring data;
};

}  // namespace

// Each row's key is created or opened and its value overwritten, so a repeated run is harmless.
// The first failure ends the loop and leaves the rows before it written.
Expected<void> registerProtocol() {
  std::wstring exe(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return std::unexpected(winError("finding the program", static_cast<LSTATUS>(GetLastError())));
    // A result equal to the buffer's size means the path was cut off, so the buffer doubles, 260
    // to 520 and on, until the path fits with room to spare.
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }

  const std::wstring base = L"Software\\Classes\\orvalent";
  // The "URL Protocol" value marks the key as a link scheme by being there, even empty. The quotes
  // keep a path with spaces in one piece.
  const Row rows[] = {
      {base, L"", L"URL:Orvalent speed test"},
      {base, L"URL Protocol", L""},
      {base + L"\\DefaultIcon", L"", L"\"" + exe + L"\",0"},
      {base + L"\\shell\\open\\command", L"", L"\"" + exe + L"\" \"%1\""},
  };
  for (const auto& row : rows) {
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, row.key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return std::unexpected(winError("creating registry key", rc));
    // The size is in bytes and counts the closing null: "abc" takes 8.
    rc = RegSetValueExW(key, row.name.empty() ? nullptr : row.name.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(row.data.c_str()),
                        static_cast<DWORD>((row.data.size() + 1) * sizeof(wchar_t)));
    // Closed before rc is checked, so a failed write does not leak the handle.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::unexpected(winError("writing registry value", rc));
  }
  return {};
}

}  // namespace orvalent::desktop
