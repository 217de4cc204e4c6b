#pragma once
// The window with the page: a GTK 3 window with a WebKitGTK view on Linux, a
// Win32 window with a WebView2 controller on Windows.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvalent/base/error.hpp"
#include "shell/shell.hpp"

namespace orvalent::desktop {

struct ShellOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  Colour background;
  // The page files by relative name; startPage is served for the bare origin.
  std::function<Expected<std::string_view>(std::string_view name)> open;
  std::string startPage = "index.html";
  std::shared_ptr<Bound> bound;
  // Single instance: a later launch hands args and workingDir over and ends.
  std::string instanceId;
  std::vector<std::string> args;
  std::string workingDir;
  // Called on the window's thread: startup before the page loads, shutdown
  // once the window has closed, secondInstance for each later launch.
  std::function<void(std::shared_ptr<Shell>)> startup;
  std::function<void()> shutdown;
  std::function<void(const Handover&)> secondInstance;
};

enum class ShellExit { closed, handedOver };

// Runs the window until it is closed (or hands this launch to the running
// instance). Fails when the window cannot be made; on Windows, a missing
// WebView2 runtime fails with a text that says where to get it.
Expected<ShellExit> runShell(const ShellOptions& options);

// Where the page is served from: a scheme of its own on WebKit; on WebView2,
// which takes only http(s) for its own answers, a host that cannot exist.
inline constexpr std::string_view pageScheme = "orvalent-app";
inline constexpr std::string_view pageOrigin = "https://app.orvalent.invalid";
// The page's security policy.
inline constexpr std::string_view pagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'; "
    "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

}  // namespace orvalent::desktop
