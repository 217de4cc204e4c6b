// Waits for a dialog by its title and answers it:
//   desktop_dialog_probe <title> <seconds> [press [id]]
//     a message box: prints its text, and presses OK (or the button id) when asked
//   desktop_dialog_probe <title> <seconds> click <id> <text>
//     a wizard whose title begins with <title> (pages add to it) and whose page
//     shows <text>: presses the button id once it is enabled
// Exits 0 when it found one, 1 when none came in time.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvalent/base/windows_text.hpp"

namespace {

// A message box's text is the static control with id 0xFFFF; a wizard has none.
constexpr int messageTextID = 0xFFFF;

struct TextSearch {
  std::wstring text;
  bool found = false;
};

BOOL CALLBACK findText(HWND child, LPARAM param) {
  auto* search = reinterpret_cast<TextSearch*>(param);
  // A wizard keeps the controls of other pages, hidden.
  if (!::IsWindowVisible(child)) return TRUE;
  wchar_t text[1024] = {};
  ::GetWindowTextW(child, text, 1024);
  search->found = std::wstring(text).find(search->text) != std::wstring::npos;
  return !search->found;
}

bool showsText(HWND window, const std::wstring& text) {
  TextSearch search{text};
  ::EnumChildWindows(window, findText, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::wstring title = orvalent::widen(argv[1]);
  DWORD limit = static_cast<DWORD>(std::atoi(argv[2])) * 1000;
  std::string action = argc > 3 ? argv[3] : "";
  bool press = action == "press";
  bool click = action == "click" && argc > 5;
  if (!action.empty() && !press && !click) return 2;
  int button = argc > 4 ? std::atoi(argv[4]) : IDOK;
  std::wstring pageText = click ? orvalent::widen(argv[5]) : L"";
  DWORD start = ::GetTickCount();
  while (::GetTickCount() - start < limit) {
    // A wizard and its own message boxes share their title: each is told apart by its text.
    for (HWND w = ::FindWindowExW(nullptr, nullptr, L"#32770", nullptr); w != nullptr;
         w = ::FindWindowExW(nullptr, w, L"#32770", nullptr)) {
      wchar_t caption[512] = {};
      ::GetWindowTextW(w, caption, 512);
      std::wstring_view shown(caption);
      if (click ? !shown.starts_with(title) : shown != title) continue;
      HWND message = ::GetDlgItem(w, messageTextID);
      if (click) {
        HWND target = ::GetDlgItem(w, button);
        if (message != nullptr || target == nullptr || !::IsWindowEnabled(target) || !showsText(w, pageText)) {
          continue;
        }
        std::printf("clicked %d\n", button);
        std::fflush(stdout);
        ::PostMessageW(w, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(target));
        return 0;
      }
      if (message == nullptr) continue;
      wchar_t text[2048] = {};
      ::GetWindowTextW(message, text, 2048);
      std::printf("dialog: %s\n", orvalent::narrow(text).c_str());
      std::fflush(stdout);
      if (press) ::PostMessageW(w, WM_COMMAND, button, 0);
      return 0;
    }
    ::Sleep(100);  // nothing to wait on for another process's window
  }
  std::printf("no dialog\n");
  return 1;
}
