// orvalent-cli on Windows: UTF-8 arguments and console, Ctrl-C through a
// console control handler with the same meaning as SIGINT and SIGTERM on Linux.
#include <windows.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "orvalent/base/windows_text.hpp"

namespace {

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      orvalent::cli::interrupt();
      return TRUE;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // As SIGTERM: the run stops at once, even an unlimited one.
      orvalent::cli::interrupt();
      orvalent::cli::interrupt();
      return TRUE;
    default:
      return FALSE;
  }
}

bool isConsole(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

// Whether the console acts on escape sequences (and now does), rather than printing them.
bool takesEscapes(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  DWORD mode = 0;
  if (!::GetConsoleMode(h, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int consoleColumns() {
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(which), &info)) {
      int cols = info.srWindow.Right - info.srWindow.Left + 1;
      if (cols > 0) return cols;
    }
  }
  return 0;
}

}  // namespace

int main() {
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // Texts are UTF-8 inside; the console shows them as such.
  ::SetConsoleOutputCP(CP_UTF8);

  orvalent::cli::Terminal term{std::cout, std::cerr, isConsole(STD_OUTPUT_HANDLE), isConsole(STD_ERROR_HANDLE)};
  // The live line goes to stdout, or to stderr beside JSON.
  term.redraws = takesEscapes(STD_OUTPUT_HANDLE) && (!term.errIsTerminal || takesEscapes(STD_ERROR_HANDLE));
  term.columns = consoleColumns;
  term.textMode = true;
  int code = orvalent::cli::runCli(orvalent::commandLineArgs(), term);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
