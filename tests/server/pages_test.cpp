/*
 * Checks the HTML rendering of a result and the parsing of the command line. The page tests fill
 * in a Result, render it with resultPage and search the returned string, both for text that must
 * appear and for raw markup that must not. The flag tests pass argument lists to parseFlags and
 * compare the resulting configuration, or expect no value for bad input. No server or database is
 * started.
 */
#include <gtest/gtest.h>

#include "flags.hpp"
#include "pages.hpp"

namespace orvalent::server {
namespace {

// The server URL is one query value, so its own colons, slashes and brackets must be encoded too.
// A space becomes %20, not a plus, and the characters ~ . _ - pass unchanged.
TEST(Pages, OpenInAppLinkPercentEncodesTheServer) {
  EXPECT_EQ(openInAppLink("http://localhost:8080"), "orvalent://open?server=http%3A%2F%2Flocalhost%3A8080");
  EXPECT_EQ(openInAppLink("https://[::1]:8443"), "orvalent://open?server=https%3A%2F%2F%5B%3A%3A1%5D%3A8443");
  EXPECT_EQ(percentEncode("a b&c=d~e.f_g-h"), "a%20b%26c%3Dd~e.f_g-h");
}

TEST(Pages, ResultPageEscapesEveryValue) {
  results::Result r;
  r.id = "abcDEF1234";
  r.client = "<script>alert(1)</script>";
  // The leading quote and bracket would end an attribute and its tag if the value were written
  // raw.
  r.tests = {"down", "\"><img src=x onerror=alert(2)>"};
  r.proto = "http";
  r.mode = "sequential";
  r.streams = 4;
  r.download = results::Transfer{940.5, 1175000000, 10, {{1, 940.5}}};
  r.server = "http://x\"><script>alert(3)</script>";
  std::string page = resultPage(r);
  // Searching for the tag together with alert keeps a script element of the page's own from
  // matching.
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("940.5"), std::string::npos);
  // Inside the link the same kind of text is percent-encoded instead of turned into HTML entities.
  EXPECT_NE(page.find("orvalent://open?server=http%3A%2F%2Fx%22%3E%3Cscript%3E"), std::string::npos);
  // Absent measurements show a dash rather than a number.
  EXPECT_NE(page.find("id=\"c-udp\" data-state=\"skipped\""), std::string::npos);
}

TEST(Pages, ResultPageShowsTheNoteEscaped) {
  results::Result r;
  r.id = "abcDEF1234";
  r.tests = {"down"};
  r.download = results::Transfer{50, 1000, 10, {}};
  // Must run before the note is set, since the same Result is rendered again below.
  EXPECT_EQ(resultPage(r).find("id=\"note\""), std::string::npos);  // none without a note
  r.note = "</p><script>alert(\"x\")</script> & 'y'";
  std::string page = resultPage(r);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  // The exact text also catches double escaping: replacing & after < would turn &lt; into
  // &amp;lt;.
  EXPECT_NE(page.find("<p class=\"view-note\" id=\"note\">&lt;/p&gt;&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; "
                      "&amp; &#39;y&#39;</p>"),
            std::string::npos)
      << page;
}

TEST(Pages, ResultPageShowsALossNotMeasuredAsADash) {
  results::Result r;
  r.id = "abcDEF1234";
  r.tests = {"udp"};
  // With nothing sent there is no loss to compute, and -1 stands for that in all three fields; it
  // must never reach the reader as a percentage.
  r.udp = results::UDP{.sent = 0, .lossPct = -1, .upLossPct = -1, .downLossPct = -1, .rate = 50, .size = 200};
  std::string page = resultPage(r);
  auto at = page.find("id=\"c-udp\"");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the UDP card alone, so that a "-1" elsewhere in the page cannot fail the last check.
  std::string card = page.substr(at, page.find("</div>\n", at) - at);
  EXPECT_NE(card.find("<span>\u2013</span><small class=\"unit\"></small>"), std::string::npos) << card;
  EXPECT_NE(card.find("not measured"), std::string::npos) << card;
  EXPECT_EQ(card.find("-1"), std::string::npos) << card;
}

// The line gives the loaded median and its signed distance from the idle one: 47.12 - 5.07 =
// +42.05, and 9 - 9.5 = -0.5, written with a true minus sign. Without an idle ping the difference
// is left out, and when no sample came back the count of time-outs replaces the number.
TEST(Pages, ResultPageShowsLatencyUnderLoadBesideTheIdleMedian) {
  struct Case {
    const char* name;
    std::optional<results::Ping> idle;
    results::Latency loaded;
    std::string want;  // in the download card
  };
  const Case cases[] = {
      {"over idle", results::Ping{.median = 5.07, .samples = 25}, {47.12, 60, 3, 98, 0},
       "latency under load 47.12 ms \u00b7 +42.05"},
      {"below idle", results::Ping{.median = 9.5, .samples = 25}, {9, 12, 1, 98, 0},
       "latency under load 9 ms \u00b7 \u22120.5"},
      {"no ping ran", std::nullopt, {120.4, 200, 3, 98, 2}, "latency under load 120.4 ms"},
      {"nothing answered", results::Ping{.median = 5, .samples = 25}, {0, 0, 0, 0, 20},
       "latency under load: 20 time-outs"},
  };
  for (const auto& c : cases) {
    results::Result r;
    r.id = "abcDEF1234";
    r.proto = "http";
    r.mode = "sequential";
    r.ping = c.idle;
    r.download = results::Transfer{.mbps = 940.5, .bytes = 1, .seconds = 10, .latency = c.loaded};
    r.upload = results::Transfer{.mbps = 40, .bytes = 1, .seconds = 10};
    std::string page = resultPage(r);
    auto down = page.find("id=\"c-down\"");
    auto up = page.find("id=\"c-up\"");
    // The closing tag makes the match exact: the two time-outs in the "no ping ran" case must not
    // be appended.
    auto at = page.find("<div class=\"sub loaded\">" + c.want + "</div>");
    // A missing line gives npos, the largest value, which fails the comparison with up.
    EXPECT_TRUE(at > down && at < up) << c.name;
    EXPECT_EQ(page.find("sub loaded", up), std::string::npos) << c.name << ": the upload has none";
  }
}

TEST(Flags, Defaults) {
  auto c = parseFlags({});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->action, Command::Action::run);
  EXPECT_EQ(c->config.listen, "127.0.0.1:8080");
  EXPECT_TRUE(c->config.udp);
  EXPECT_EQ(c->config.udpPort, 5201);
  EXPECT_EQ(c->config.db, "orvalent.db");
  EXPECT_EQ(c->config.maxConnections, 2048);
  EXPECT_EQ(c->config.maxConnectionsPerIp, 512);
  // One day and one minute: 86400 + 60 seconds.
  EXPECT_EQ(c->config.maxTransfer, std::chrono::seconds(86460));
  EXPECT_EQ(c->config.maxSavesPerMinute, 30);
  // The flag counts in MiB and the config in bytes: 1024 << 20 is 1073741824.
  EXPECT_EQ(c->config.maxDbBytes, std::int64_t{1024} << 20);
  EXPECT_TRUE(c->config.publicUrl.empty());
}

// Mixes "--flag value" with "--flag=value" in one call, so each form has to consume exactly its
// own arguments.
TEST(Flags, ValuesInBothForms) {
  auto c = parseFlags({"--listen", "0.0.0.0:9000", "--udp-port=0", "--db", "x.db", "--public-url",
                       "HTTPS://speed.example:8443/", "--tls-cert", "c.pem", "--tls-key=k.pem",
                       "--max-connections", "10", "--max-connections-per-ip=3", "--max-transfer-seconds", "60",
                       "--max-saves-per-minute", "5", "--max-db-mb", "16"});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->config.listen, "0.0.0.0:9000");
  // Port 0 switches UDP off rather than asking the system for a free port.
  EXPECT_FALSE(c->config.udp);
  EXPECT_EQ(c->config.db, "x.db");
  // The scheme is lowered and the trailing slash dropped.
  EXPECT_EQ(c->config.publicUrl, "https://speed.example:8443");
  EXPECT_EQ(c->config.tlsCert, "c.pem");
  EXPECT_EQ(c->config.tlsKey, "k.pem");
  EXPECT_EQ(c->config.maxConnections, 10);
  EXPECT_EQ(c->config.maxConnectionsPerIp, 3);
  EXPECT_EQ(c->config.maxTransfer, std::chrono::seconds(60));
  EXPECT_EQ(c->config.maxSavesPerMinute, 5);
  EXPECT_EQ(c->config.maxDbBytes, std::int64_t{16} << 20);
  EXPECT_EQ(parseFlags({"--help"})->action, Command::Action::help);
  EXPECT_EQ(parseFlags({"--version"})->action, Command::Action::version);
}

// Repeating the flag appends with a comma, so the last two cases give the same string; a later
// value does not replace an earlier one.
TEST(Flags, ListenTakesSeveralAddresses) {
  struct Case {
    std::vector<std::string_view> args;
    std::string listen;
  } cases[] = {
      {{"--listen", "[::]:8080"}, "[::]:8080"},
      {{"--listen", "0.0.0.0:8080,[::]:8080"}, "0.0.0.0:8080,[::]:8080"},
      {{"--listen", "0.0.0.0:8080", "--listen=[::]:8080"}, "0.0.0.0:8080,[::]:8080"},
  };
  for (const auto& c : cases) {
    auto f = parseFlags(c.args);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->config.listen, c.listen);
  }
}

TEST(Flags, Rejected) {
  // Covers values just outside their range (65536 is one past the largest port), a flag lacking
  // its value, unknown words, and a public URL with a wrong scheme or a path.
  const std::vector<std::vector<std::string_view>> bad = {
      {"--udp-port", "65536"},
      {"--udp-port", "x"},
      {"--max-connections", "0"},
      {"--max-connections-per-ip", "0"},
      {"--max-transfer-seconds", "-1"},
      {"--max-db-mb", "0"},
      {"--listen"},
      {"--bogus"},
      {"stray"},
      {"--public-url", "ftp://host"},
      {"--public-url", "https://host/path"},
      {"--tls-cert", "c.pem"},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(parseFlags(args)) << args[0];
  }
  // The table has the certificate without its key; this is the reverse, and checks the message
  // too.
  EXPECT_EQ(parseFlags({"--tls-key", "k.pem"}).error().message(), "--tls-cert and --tls-key go together");
}

}  // namespace
}  // namespace orvalent::server
