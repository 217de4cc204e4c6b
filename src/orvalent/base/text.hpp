#pragma once
// Text helpers every layer uses: ASCII case, white space, host:port, text safe
// to show.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvalent/base/error.hpp"

namespace orvalent {

std::string lowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);
std::string_view trimSpace(std::string_view s);
// A system's message made to start like our own: "Connection refused" gives
// "connection refused", an acronym ("TLS …") stays as it is.
std::string lowerFirst(std::string text);

// host:port with brackets around IPv6 hosts.
std::string joinHostPort(std::string_view host, std::string_view port);
// Splits host:port the standard way (IPv6 hosts in brackets); the parts are
// not checked further.
Expected<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// The same, lenient about brackets; a host without a port gives nullopt.
std::optional<std::pair<std::string, std::string>> splitHostPortLoose(std::string_view hostport);

// Every byte but letters, digits and "-._~" as %XX: safe in any part of a URL.
std::string percentEncode(std::string_view text);
// The same for a query value, with a space as "+".
std::string queryEscape(std::string_view text);

// The length of the valid UTF-8 sequence at the start of s (not overlong, no
// surrogate, at most U+10FFFF), or 0.
std::size_t utf8Length(std::string_view s);

// A text from the network made safe for a terminal or a log: C0 controls, DEL and
// bytes outside valid UTF-8 become \xhh, C1 controls \u00hh (lower-case hex, as
// "\x1b" and "\u009b"); valid printable UTF-8 stays as it is.
std::string displayText(std::string_view text);

// The Content-Type of a served file, by its name's ending.
std::string_view contentTypeFor(std::string_view name);

}  // namespace orvalent
