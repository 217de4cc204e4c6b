/*
 * Builds error values that can carry the error they were made from, and writes outside text in a
 * quoted form fit for messages. A wrapped error holds a shared copy of its cause, and the test for
 * a kind follows these links to the end. Quoting decodes one character at a time, keeps the
 * printable ones and escapes the rest, so bytes that are not UTF-8 still come out readable.
 */
#include "orvalent/base/error.hpp"

#include <cstdint>

namespace orvalent {

Error::Error(std::string message, Kind kind) : message_(std::move(message)), kind_(kind) {}

// The new error's own kind is plain: is() still finds the cause's kind, kind() does not. The cause
// is copied, so the caller's error need not live on.
Error Error::wrap(std::string prefix, const Error& cause) {
  Error e(std::move(prefix) + cause.message());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::canceled() { return Error("context canceled", Kind::canceled); }
Error Error::deadlineExceeded() { return Error("context deadline exceeded", Kind::deadlineExceeded); }

bool Error::is(Kind k) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == k) return true;
  }
  return false;
}

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Decodes one UTF-8 sequence; returns its length, or 0 when the bytes are not valid UTF-8.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& out) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // C3 A9 starts with 3, and 3 << 6 | 0x29 gives U+00E9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // min turns away overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values past
  // U+10FFFF are refused as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Code points written as they are; the rest is escaped. Close to Go's notion of
// printable: controls, separators other than space, and format characters are not.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return false;
  if (c == 0xAD || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
      c == 0x1680 || c == 0x180E || (c >= 0xE0000 && c <= 0xE007F))
    return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;  // private use
  if ((c & 0xFFFE) == 0xFFFE) return false;                          // noncharacters
  return true;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hexDigits[(v >> shift) & 0xF]);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t n = decodeUtf8(text, i, c);
    // Escapes one byte and tries again at the next, so a broken sequence does not swallow the
    // quote mark or letter after it.
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(c)) {
          out.append(text.substr(i, n));
        } else if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          appendHex(out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          appendHex(out, c, 4);
        } else {
          out += "\\U";
          appendHex(out, c, 8);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string quoteExcerpt(std::string_view text, std::size_t max) {
  if (text.size() <= max) return quote(text);
  // text[n] is the first byte left out; while it is a continuation byte, the cut lies inside a
  // character and moves back. With max 40 and a two-byte character at bytes 39 and 40, n ends at
  // 39.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return quote(text.substr(0, n)) + "…";
}

}  // namespace orvalent
