/*
 * Pins down the text helpers that other code relies on for addresses, URLs and output: ASCII case
 * folding, trimming, splitting and joining host and port, escaping, and the content type for a
 * file name. Most tests are tables of input and expected output. The display test adds a sweep
 * over byte pairs, which checks the rules of the output rather than fixed strings.
 */
#include <gtest/gtest.h>

#include "orvalent/base/text.hpp"

namespace orvalent {
namespace {

TEST(Text, CaseAndSpace) {
  // Only ASCII letters change; the bytes of Ä lie above 0x7F and must come through untouched.
  EXPECT_EQ(lowerAscii("HTTPS://Ä.Example"), "https://Ä.example");
  EXPECT_TRUE(equalFoldAscii("OrValent", "orvalent"));
  EXPECT_FALSE(equalFoldAscii("orvalent", "orvalen"));
  EXPECT_EQ(trimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(lowerFirst("Connection refused"), "connection refused");
  // A first word such as TLS keeps its capitals, while Connection loses its first one.
  EXPECT_EQ(lowerFirst("TLS handshake failed"), "TLS handshake failed");
}

TEST(Text, HostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"example.net:443", "example.net", "443", nullptr},
      {"[::1]:5201", "::1", "5201", nullptr},
      {":8080", "", "8080", nullptr},
      {"example.net", nullptr, nullptr, "address example.net: missing port in address"},
      {"::1:5201", nullptr, nullptr, "address ::1:5201: too many colons in address"},
      {"[::1]5201", nullptr, nullptr, "address [::1]5201: missing port in address"},
      {"[::1:5201", nullptr, nullptr, "address [::1:5201: missing ']' in address"},
      {"a]:1", nullptr, nullptr, "address a]:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.in);
    // Error rows carry null for host and port, so those fields may be read only in the other
    // branch.
    if (c.error) {
      ASSERT_FALSE(hp) << c.in;
      EXPECT_EQ(hp.error().message(), c.error);
    } else {
      ASSERT_TRUE(hp) << c.in;
      EXPECT_EQ(hp->first, c.host);
      EXPECT_EQ(hp->second, c.port);
      // Joining must give back the exact input; for the host ::1 that means restoring the brackets
      // that splitting removed.
      EXPECT_EQ(joinHostPort(hp->first, hp->second), c.in);
    }
  }
  EXPECT_EQ(splitHostPortLoose("example.net"), std::nullopt);
  EXPECT_EQ(splitHostPortLoose("[fe80::1]:80"), (std::pair<std::string, std::string>{"fe80::1", "80"}));
}

TEST(Text, Escaping) {
  EXPECT_EQ(percentEncode("a b&c=d~e.f_g-h/é"), "a%20b%26c%3Dd~e.f_g-h%2F%C3%A9");
  // Here a space becomes +, so a literal + has to become %2B or it would read back as a space.
  EXPECT_EQ(queryEscape("a+b&c d/é"), "a%2Bb%26c+d%2F%C3%A9");
}

TEST(Text, DisplayText) {
  struct Case {
    std::string in, out;
  };
  // Split literals such as "\x9b" "2J" stop the hex escape from taking the digit 2 as well.
  const Case cases[] = {
      {"", ""},
      {"plain words: 100 % ~", "plain words: 100 % ~"},
      {"café · ünïcödé — 日本語 🙂", "café · ünïcödé — 日本語 🙂"},
      {"a\\x1b stays", "a\\x1b stays"},  // a backslash is printable
      // C0 controls and DEL, every one escaped.
      {"boom\x1b]0;title\x07\x1b[2J", "boom\\x1b]0;title\\x07\\x1b[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\t\n\r\b\x0b\x0c\x1f\x7f", "\\x09\\x0a\\x0d\\x08\\x0b\\x0c\\x1f\\x7f"},
      // C1 controls in their UTF-8 form; their neighbours are printable.
      {"\xc2\x80\xc2\x85\xc2\x9b" "31m\xc2\x9f", "\\u0080\\u0085\\u009b31m\\u009f"},
      {"\xc2\xa0\xc2\xbf\x7e", "\xc2\xa0\xc2\xbf~"},
      // Bytes outside valid UTF-8: lone continuation bytes (a raw 8-bit CSI too),
      // bytes that never occur, truncated sequences, overlong forms, surrogates,
      // beyond U+10FFFF.
      {"\x9b" "2J\x80\xbf", "\\x9b2J\\x80\\xbf"},
      {"\xfe\xff\xf5\x80", "\\xfe\\xff\\xf5\\x80"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xe2\x82x", "\\xe2\\x82x"},
      {"\xf0\x9f\x99", "\\xf0\\x9f\\x99"},
      {"\xf0\x9f\x99\xc3\xa9", "\\xf0\\x9f\\x99é"},
      {"\xc0\x80\xc1\xbf", "\\xc0\\x80\\xc1\\xbf"},
      {"\xe0\x80\xaf\xe0\x9f\xbf", "\\xe0\\x80\\xaf\\xe0\\x9f\\xbf"},
      {"\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
      {"\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      // The edges of what is valid pass.
      {"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf", "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayText(c.in), c.out) << ::testing::PrintToString(c.in);

  // Whatever goes in, what comes out is valid UTF-8 without a control.
  std::string all;
  for (int b = 0; b < 256; ++b) {
    // 0x41 breaks off a sequence, while the other three continue one: after 0xc2, 0x80 and 0x9b
    // make C1 controls and 0xbf a printable character.
    for (int next : {0x41, 0x80, 0x9b, 0xbf}) {
      all += static_cast<char>(b);
      all += static_cast<char>(next);
    }
  }
  std::string out = displayText(all);
  for (std::size_t i = 0; i < out.size();) {
    auto b = static_cast<unsigned char>(out[i]);
    ASSERT_TRUE(b >= 0x20 && b != 0x7f) << i;
    if (b < 0x80) {
      ++i;
      continue;
    }
    ASSERT_FALSE(b == 0xc2 && static_cast<unsigned char>(out[i + 1]) < 0xa0) << i;
    // The lead byte gives the length of the character: 0xc3 means two bytes, 0xe2 three and 0xf0
    // four.
    std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
    // Valid printable text passes unchanged, so a character that comes back the same is valid; a
    // stray byte would return as an escape.
    EXPECT_EQ(displayText(out.substr(i, n)), out.substr(i, n)) << i;
    i += n;
  }
}

TEST(Text, ContentTypes) {
  EXPECT_EQ(contentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("desktop.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("chart.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("robots.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(contentTypeFor("blob"), "application/octet-stream");
}

}  // namespace
}  // namespace orvalent
