/*
 * Holds small text helpers for ASCII case, white space, host and port addresses, URL escaping,
 * UTF-8 and file types. Case changes touch only A to Z, whatever the locale, so UTF-8 text passes
 * through them intact. Of the two address splitters, one says what is wrong with an address and
 * the other only that it gives no pair. displayText relies on utf8Length to tell whole characters
 * from stray bytes. trimSpace returns a view into its argument, so the text behind it must outlive
 * the result.
 */
#include "orvalent/base/text.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace orvalent {

namespace {
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerChar(c);
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  // Without this, text made only of white space would leave b at npos, and substr would throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string lowerFirst(std::string text) {
  // Two capitals in front are left alone, as in an abbreviation: "Timeout" gives "timeout", but
  // "DNS error" stays as it is.
  if (!text.empty() && isUpper(text[0]) && !(text.size() > 1 && isUpper(text[1]))) text[0] = lowerChar(text[0]);
  return text;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
  // the port's: "::1" and "80" give "[::1]:80". The host must come without brackets, or it gets a
  // second pair.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Expected<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto err = [&](std::string_view why) { return fail("address " + std::string(hp) + ": " + std::string(why)); };
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return err("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, so the host is "::1". In
  // "[::1]:80:90" the last colon is at 8, not 5, which means too many colons.
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == hp.size()) return err("missing port in address");
    if (end + 1 != i) return err(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return err("too many colons in address");
  }
  // j and k start these searches past the pair already matched; without one both are 0, and no
  // bracket may appear at all. The port itself is not checked and may be empty.
  if (hp.substr(j).find('[') != std::string_view::npos) return err("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return err("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

std::optional<std::pair<std::string, std::string>> splitHostPortLoose(std::string_view hp) {
  if (hp.starts_with("[")) {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 < hp.size() && hp[end + 1] == ':') {
      return std::pair{std::string(hp.substr(1, end - 1)), std::string(hp.substr(end + 2))};
    }
    return std::nullopt;
  }
  auto colon = hp.rfind(':');
  // Without brackets there must be exactly one colon, so a bare "::1" gives no pair.
  if (colon == std::string_view::npos || hp.find(':') != colon) return std::nullopt;
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

// Letters, digits and - . _ ~ stay; the rest is escaped, so "a b/c" gives "a%20b%2Fc".
std::string percentEncode(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

std::string queryEscape(std::string_view text) {
  boost::urls::encoding_opts opts;
  // A space becomes "+", and a real plus sign is escaped so the two stay apart: "a b+c" gives
  // "a+b%2Bc".
  opts.space_as_plus = true;
  return boost::urls::encode(text, boost::urls::unreserved_chars, opts);
}

// Length of the valid character at the start of s, or 0 when there is none. s must not be empty,
// as its first byte is read at once.
std::size_t utf8Length(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = at(0);
  if (b < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  // C0 and C1 could only start overlong forms, so they fall through to 0. The narrowed second byte
  // rules out overlong forms after E0 and F0, surrogates after ED, and values past U+10FFFF after
  // F4.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || at(1) < lo || at(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
  }
  return n;
}

namespace {

void appendEscape(std::string& out, const char* prefix, unsigned char b) {
  static constexpr char hex[] = "0123456789abcdef";
  out += prefix;
  out += hex[b >> 4];
  out += hex[b & 0xF];
}

}  // namespace

std::string displayText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = utf8Length(text.substr(i));
    if (n == 0 || b < 0x20 || b == 0x7F) {
      // A byte that starts no valid character is escaped alone; what follows
      // may start one.
      appendEscape(out, "\\x", b);
      ++i;
    } else if (b == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      appendEscape(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string_view contentTypeFor(std::string_view name) {
  // Only what follows the last dot counts, in its exact case: "app.min.js" is JavaScript, while
  // "LOGO.PNG" and a name without a dot get the general binary type.
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace orvalent
