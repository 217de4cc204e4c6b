#pragma once
// Launch links: "orvalent://open?server=<address>" on a command line points the
// program at a server. Only the server travels in a link.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvalent::client {

inline constexpr std::string_view launchScheme = "orvalent";
inline constexpr std::size_t maxLaunchUrl = 2048;  // bytes

// The normalised server address of a launch link, or nothing for any other text.
std::optional<std::string> parseLaunchUrl(std::string_view text);

}  // namespace orvalent::client
