#pragma once
// Windows speaks UTF-16 and the program UTF-8: the crossings, the system's
// error texts and the command line, in one place.
#ifdef _WIN32
#include <string>
#include <string_view>
#include <vector>

namespace orvalent {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The system's own text for an error code, without its trailing full stop, or
// "error <code>" when it has none.
std::string systemErrorText(unsigned long code);
// The same for GetLastError().
std::string lastErrorText();

// The program's arguments after its own path, as UTF-8, from the wide command line.
std::vector<std::string> commandLineArgs();

}  // namespace orvalent
#endif
