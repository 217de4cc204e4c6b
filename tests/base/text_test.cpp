#include <gtest/gtest.h>

#include "orvalent/base/text.hpp"

namespace orvalent {
namespace {

TEST(Text, CaseAndSpace) {
  EXPECT_EQ(lowerASCII("HTTPS://Ä.Example"), "https://Ä.example");
  EXPECT_TRUE(equalFoldASCII("OrValent", "orvalent"));
  EXPECT_FALSE(equalFoldASCII("orvalent", "orvalen"));
  EXPECT_EQ(trimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(lowerFirst("Connection refused"), "connection refused");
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
    auto hp = SplitHostPort(c.in);
    if (c.error) {
      ASSERT_FALSE(hp) << c.in;
      EXPECT_EQ(hp.error().message(), c.error);
    } else {
      ASSERT_TRUE(hp) << c.in;
      EXPECT_EQ(hp->first, c.host);
      EXPECT_EQ(hp->second, c.port);
      EXPECT_EQ(joinHostPort(hp->first, hp->second), c.in);
    }
  }
  EXPECT_EQ(splitHostPortLoose("example.net"), std::nullopt);
  EXPECT_EQ(splitHostPortLoose("[fe80::1]:80"), (std::pair<std::string, std::string>{"fe80::1", "80"}));
}

TEST(Text, Escaping) {
  EXPECT_EQ(percentEncode("a b&c=d~e.f_g-h/é"), "a%20b%26c%3Dd~e.f_g-h%2F%C3%A9");
  EXPECT_EQ(queryEscape("a+b&c d/é"), "a%2Bb%26c+d%2F%C3%A9");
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
