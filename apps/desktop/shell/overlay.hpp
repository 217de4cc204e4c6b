#pragma once
// The page files the window is served: the desktop page first, the shared web
// files second.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvalent/base/error.hpp"

namespace orvalent::desktop {

// A read-only tree of files held in memory, names relative and "/"-separated.
class FileTree {
 public:
  using Finder = std::function<std::optional<std::string_view>(std::string_view)>;
  explicit FileTree(Finder find) : find_(std::move(find)) {}

  // The file's bytes; "open <name>: invalid argument" for a name that is not a
  // clean relative path, "open <name>: file does not exist" when absent.
  Expected<std::string_view> open(std::string_view name) const;

 private:
  Finder find_;
};

struct Overlay {
  FileTree primary;
  FileTree fallback;

  // The primary's file when it has one; otherwise whatever the fallback answers.
  Expected<std::string_view> open(std::string_view name) const;
};

// The desktop page over the shared web files, both compiled into the program.
Expected<Overlay> pageFiles();

// The page file an address under the page's origin (WebView2's) names, with
// its percent escapes decoded and without query or fragment; "" for the origin
// itself. Nothing for any other address.
std::optional<std::string> pageFileOf(std::string_view url, std::string_view origin);

}  // namespace orvalent::desktop
