// Waits for a message box by its title, prints its text, and presses its OK
// button when asked:
//   desktop_dialog_probe <title> <seconds> [press]
// Exits 0 when it found one, 1 when none came in time.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvalent/base/windows_text.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::wstring title = orvalent::widen(argv[1]);
  DWORD limit = static_cast<DWORD>(std::atoi(argv[2])) * 1000;
  bool press = argc > 3 && std::string(argv[3]) == "press";
  DWORD start = ::GetTickCount();
  while (::GetTickCount() - start < limit) {
    if (HWND box = ::FindWindowW(L"#32770", title.c_str()); box != nullptr) {
      // A message box's text is the static control with id 0xFFFF.
      wchar_t text[2048] = {};
      ::GetDlgItemTextW(box, 0xFFFF, text, 2048);
      std::printf("dialog: %s\n", orvalent::narrow(text).c_str());
      std::fflush(stdout);
      if (press) ::PostMessageW(box, WM_COMMAND, IDOK, 0);
      return 0;
    }
    ::Sleep(100);  // nothing to wait on for another process's window
  }
  std::printf("no dialog\n");
  return 1;
}
