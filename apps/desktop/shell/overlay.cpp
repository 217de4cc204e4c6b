/*
 * Looks up page files held in memory and turns a page address into a file name. pageFiles wraps
 * the two embedded file tables in FileTrees and joins them in an Overlay, which asks the primary
 * first. pageFileOf works on the text alone and does not check that the file exists.
 */
#include "shell/overlay.hpp"

#include <string>

#include "embedded/desktop_page.hpp"
#include "orvalent/base/text.hpp"
#include "embedded/shared_web.hpp"

namespace orvalent::desktop {

namespace {

// A clean relative path: no empty, "." or ".." elements, no leading or
// trailing slash, no backslash.
bool validPath(std::string_view name) {
  // A lone "." passes although "a/./b" does not, so open leaves it to the finder.
  if (name == ".") return true;
  if (name.empty() || name.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('/', start);
    std::string_view elem = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A leading, trailing or doubled slash shows up as an empty element: "a/" gives "a" and then
    // "".
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

Expected<std::string_view> FileTree::open(std::string_view name) const {
  if (!validPath(name)) return fail("open " + std::string(name) + ": invalid argument");
  if (auto data = find_(name)) return *data;
  return fail("open " + std::string(name) + ": file does not exist");
}

Expected<std::string_view> Overlay::open(std::string_view name) const {
  // Any failure of the primary, an invalid name included, moves on to the fallback, so the error a
  // caller sees is the fallback's.
  if (auto f = primary.open(name)) return f;
  return fallback.open(name);
}

Expected<Overlay> pageFiles() {
  if (desktop_page::files().empty()) return fail("the desktop page has no files");
  if (shared_web::files().empty()) return fail("the shared web files are missing");
  FileTree primary([](std::string_view name) -> std::optional<std::string_view> {
    if (const auto* f = desktop_page::find(name)) return f->data;
    return std::nullopt;
  });
  FileTree fallback([](std::string_view name) -> std::optional<std::string_view> {
    if (const auto* f = shared_web::find(name)) return f->data;
    return std::nullopt;
  });
  return Overlay{std::move(primary), std::move(fallback)};
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> pageFileOf(std::string_view url, std::string_view origin) {
  if (url.size() < origin.size() || !equalFoldAscii(url.substr(0, origin.size()), origin)) return std::nullopt;
  url.remove_prefix(origin.size());
  if (url.empty()) return std::string();
  // "https://app.example.invalid.evil/" starts with the origin too.
  if (url.front() != '/') return std::nullopt;
  url.remove_prefix(1);
  // Cut before decoding, so that an escaped "%3F" stays in the name as "?" and does not start a
  // query.
  url = url.substr(0, url.find_first_of("?#"));
  std::string name;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') {
      name.push_back(url[i]);
      continue;
    }
    // Both digits must be there: "%4" is refused because 0 + 2 >= 2, while "%41" gives 4 * 16 + 1
    // = 65, "A".
    if (i + 2 >= url.size()) return std::nullopt;
    int hi = hexDigit(url[i + 1]), lo = hexDigit(url[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    name.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return name;
}

}  // namespace orvalent::desktop
