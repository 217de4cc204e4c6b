#pragma once
// Paths are UTF-8 text inside the program. A std::filesystem::path made from a
// plain string reads it in the system's narrow code page on Windows, so every
// crossing goes through these two.
#include <filesystem>
#include <string>
#include <string_view>

namespace orvalent {

inline std::filesystem::path pathFromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string pathToUtf8(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace orvalent
