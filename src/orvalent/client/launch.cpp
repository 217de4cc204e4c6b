/*
 * Takes the server parameter out of a launch link and runs it through the settings' own
 * normalisation, so the result is an address that normalize() accepts, or nothing.
 */
#include "orvalent/client/launch.hpp"

#include <boost/url/parse.hpp>

#include "orvalent/base/text.hpp"
#include "orvalent/client/settings.hpp"

namespace orvalent::client {

std::optional<std::string> parseLaunchUrl(std::string_view text) {
  if (text.size() > maxLaunchUrl) return std::nullopt;
  auto url = boost::urls::parse_uri(text);
  if (!url || !equalFoldAscii(url->scheme(), launchScheme)) return std::nullopt;

  std::string server;
  for (auto param : url->params()) {
    if (param.key == "server") {
      if (param.has_value) server = param.value;
      // The first server parameter decides, even one without a value: "server&server=x" gives
      // nothing.
      break;
    }
  }
  if (server.empty()) return std::nullopt;

  // Ping is set only so that the check for a selected test passes.
  Settings s;
  s.server = std::move(server);
  s.ping = true;
  if (!s.normalize()) return std::nullopt;
  return s.server;
}

}  // namespace orvalent::client
