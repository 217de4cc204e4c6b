#pragma once
// Registers the orvalent:// link scheme for the current user, pointing at the
// running executable. Rewritten at every start, so it follows the program
// wherever it was started from last.
#include <string>

#include "orvalent/base/error.hpp"

namespace orvalent::desktop {

Expected<void> registerProtocol();

#ifndef _WIN32
// The desktop entry that handles the links, named after this file name.
inline constexpr const char* linkHandlerId = "orvalent-desktop-link.desktop";

// Writes the handler's desktop entry under dataHome/applications and makes it
// the default for x-scheme-handler/orvalent in configHome/mimeapps.list.
Expected<void> registerProtocolAt(const std::string& exe, const std::string& dataHome, const std::string& configHome);

// The desktop entry's text for an executable.
Expected<std::string> linkHandlerEntry(const std::string& exe);
#endif

}  // namespace orvalent::desktop
