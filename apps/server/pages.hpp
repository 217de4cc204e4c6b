#pragma once
// HTML the server writes itself: the page of one stored result.
#include <string>
#include <string_view>

#include "orvalent/base/text.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::server {

// Text made safe for HTML element content and quoted attribute values.
std::string escapeHtml(std::string_view text);

// The link that opens the desktop program pointed at server.
std::string openInAppLink(std::string_view server);

// The page of a stored result; every value from the result is escaped.
std::string resultPage(const results::Result& r);

}  // namespace orvalent::server
