#pragma once
// The web-view shell as the application sees it: a window showing the page,
// events to the page, and a few desktop services. Both shells implement it
// (GTK with WebKitGTK, Win32 with WebView2, through ShellCore); tests use a fake.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvalent/base/error.hpp"
#include "orvalent/base/json.hpp"

namespace orvalent::desktop {

// One choice of file type in a save dialog: "CSV" and "*.csv".
struct FileFilter {
  std::string name;
  std::string pattern;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event with one payload to the page. Any thread; events are
  // delivered in the order sent, and those sent before the page is ready wait.
  virtual void emit(std::string name, Json payload) = 0;
  // Opens the address in the system browser.
  virtual Expected<void> openUrl(const std::string& url) = 0;
  virtual Expected<void> setClipboard(const std::string& text) = 0;
  // Restores the window if it is minimised, and shows and raises it.
  virtual void showWindow() = 0;
  // Asks where to save a file, with the platform's own dialog over the
  // window; the caller waits for the answer. Nothing: cancelled, or no window.
  virtual std::optional<std::filesystem::path> chooseSaveFile(const std::string& title,
                                                              const std::string& suggestedName,
                                                              const std::vector<FileFilter>& filters) = 0;
};

// The object bound to the page: methods called by name with a JSON list of
// arguments. Called on threads of the shell, never on the window's thread.
class Bound {
 public:
  virtual ~Bound() = default;
  virtual Expected<Json> call(const std::string& method, const Json& args) = 0;
};

// What a later launch hands to the running instance.
struct Handover {
  std::vector<std::string> args;  // without the program path
  std::string workingDir;
};

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

}  // namespace orvalent::desktop
