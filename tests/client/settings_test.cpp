/*
 * Checks the client settings: their cleaning by normalize, the values derived from them and their
 * JSON form, plus the JSON of PingStats. The order matters in that normalize rewrites the fields
 * in place, and derived values such as port and wsBase are read after it. Reading JSON checks
 * types but does not apply number defaults, so a missing number stays zero until normalize turns
 * it into its default.
 */
#include <gtest/gtest.h>

#include "orvalent/base/json.hpp"
#include "orvalent/client/ping_stats.hpp"
#include "orvalent/client/settings.hpp"

namespace orvalent::client {
namespace {

const std::string serverMessage = "enter a server address like http://localhost:8080";

Settings withServer(std::string server) {
  Settings s;
  s.server = std::move(server);
  // One test is selected, or normalize would refuse the settings for having none and hide what a
  // case is about.
  s.down = true;
  return s;
}

TEST(Normalize, ServerAddress) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"speed.example.com:8080/", "https://speed.example.com:8080", ""},
      {"  http://speed.example.com:8080///  ", "http://speed.example.com:8080", ""},
      {"HTTPS://Speed.Example.com", "https://Speed.Example.com", ""},
      {"Http://host", "http://host", ""},
      {"http://[::1]:8080", "http://[::1]:8080", ""},
      {"http://127.0.0.1", "http://127.0.0.1", ""},
      {"", "", serverMessage},
      {"   ", "", serverMessage},
      {"http://host/api", "", serverMessage},
      {"http://host/a/", "", serverMessage},
      {"ftp://host", "", serverMessage},
      {"http://:8080", "", serverMessage},
      {"http://exa mple.com", "", serverMessage},
      {"http://host?x=1", "", serverMessage},
      {"http://host#frag", "", serverMessage},
      {"://host", "", serverMessage},
      {"http://speed_test.example.com.", "http://speed_test.example.com.", ""},
      {"http://ex%0D%0Aample.com", "", serverMessage},
      {"http://ex%00ample.com", "", serverMessage},
      {"http://a..b", "", serverMessage},
      {"http://exa%20mple.com", "", serverMessage},
      {"http://[v1.x]", "", serverMessage},
      {"http://" + std::string(64, 'a') + ".com", "", serverMessage},
  };
  for (const auto& c : cases) {
    Settings s = withServer(c.in);
    // A missing scheme becomes https, the scheme is lower-cased and trailing slashes go, but the
    // host keeps its case, as in Speed.Example.com. The last case has a label of 64 letters, one
    // more than DNS allows.
    auto r = s.normalize();
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(s.server, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

TEST(Normalize, NoTestSelectedLeavesTheServerCleaned) {
  Settings s;
  s.server = " host:1/ ";
  auto r = s.normalize();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "select at least one test");
  // The address is rewritten before the missing selection is reported, so it stays cleaned even
  // though the call fails.
  EXPECT_EQ(s.server, "https://host:1");
}

TEST(Normalize, DefaultsAndClamps) {
  struct Case {
    std::int64_t streams, duration, rate, size;
    std::int64_t wantStreams, wantDuration, wantRate, wantSize;
  } cases[] = {
      {0, 0, 0, 0, 8, 10, 50, 200},
      {1, 1, 1, 44, 1, 1, 1, 44},
      {200, 100000, 20000, 9000, 128, 86400, 10000, 1400},
      {-5, -1, -7, 10, 1, 1, 1, 44},
      {128, 86400, 10000, 1400, 128, 86400, 10000, 1400},
  };
  // Zero asks for the default, as in the first row, and other values outside the range are moved
  // to the nearest limit: a negative stream count becomes 1 and not 8, and a packet size of 9000
  // becomes 1400.
  for (const auto& c : cases) {
    Settings s = withServer("http://h");
    s.streams = c.streams, s.duration = c.duration, s.udpRate = c.rate, s.udpSize = c.size;
    ASSERT_TRUE(s.normalize().has_value());
    EXPECT_EQ(s.streams, c.wantStreams);
    EXPECT_EQ(s.duration, c.wantDuration);
    EXPECT_EQ(s.udpRate, c.wantRate);
    EXPECT_EQ(s.udpSize, c.wantSize);
  }
}

// The words are read once, with the settings: anything else reads as the default.
TEST(SettingsJson, ProtoAndModeAreReadExactly) {
  struct Case {
    std::string proto, mode, wantProto, wantMode;
  } cases[] = {
      {"ws", "simultaneous", "ws", "simultaneous"},
      {"WS", "Simultaneous", "http", "sequential"},
      {"", "", "http", "sequential"},
      {"quic", "parallel", "http", "sequential"},
  };
  for (const auto& c : cases) {
    Json j = toJson(withServer("http://h"));
    j["proto"] = c.proto;
    j["mode"] = c.mode;
    Settings s;
    // Reading succeeds even for unknown words, and writing the settings out again gives the
    // default word, not the one read.
    ASSERT_TRUE(fromJson(j, s).has_value());
    EXPECT_EQ(toText(s.proto), c.wantProto);
    EXPECT_EQ(toText(s.mode), c.wantMode);
    EXPECT_EQ(toJson(s)["proto"], c.wantProto);
    EXPECT_EQ(toJson(s)["mode"], c.wantMode);
  }
}

TEST(Normalize, UDPTarget) {
  struct Case {
    std::string in, want;
    bool ok;
  } cases[] = {
      {"   ", "", true},
      {" 10.0.0.1:5201 ", "10.0.0.1:5201", true},
      {"[::1]:5201", "[::1]:5201", true},
      {"host:", "host:", true},  // the parts are not checked further
      {"host", "", false},
      {"::1:5201", "", false},
      {"[::1]", "", false},
      {"[::1:5201", "", false},
      {"[::1]x:5201", "", false},
      {"ho]st:5201", "", false},
  };
  for (const auto& c : cases) {
    Settings s = withServer("http://h");
    s.udpTarget = c.in;
    // An IPv6 host needs its brackets, as in ::1:5201 nothing tells the host from the port. A
    // blank target passes, since one can then be derived from the server.
    auto r = s.normalize();
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(s.udpTarget, c.want);
    } else {
      EXPECT_EQ(r.error().message(), "UDP target must look like host:port");
    }
  }
}

TEST(Normalize, NoteIsTrimmedAndChecked) {
  struct Case {
    std::string in, want;
    bool ok;
  } cases[] = {
      {"  evening, new router \t", "evening, new router", true},
      {"", "", true},
      {std::string(200, 'x'), std::string(200, 'x'), true},
      {std::string(201, 'x'), "", false},
      {"two\nlines", "", false},
  };
  for (const auto& c : cases) {
    Settings s = withServer("http://h");
    s.note = c.in;
    // A note of 200 characters passes and 201 fails. Blanks at the ends are trimmed, but a line
    // break inside is refused and not repaired.
    auto r = s.normalize();
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(s.note, c.want);
    } else {
      EXPECT_EQ(r.error().message(), "a note is at most 200 characters of text on one line");
    }
  }
}

TEST(Settings, DerivedValues) {
  struct Case {
    std::string server;
    std::int64_t port;
    std::string ws, udp;
  } cases[] = {
      {"https://h.example", 443, "wss://h.example", "h.example:5201"},
      {"http://h.example", 80, "ws://h.example", "h.example:5201"},
      {"http://h.example:8080", 8080, "ws://h.example:8080", "h.example:5201"},
      {"HTTPS://h.example:9443", 9443, "wss://h.example:9443", "h.example:5201"},
      {"http://[::1]:8080", 8080, "ws://[::1]:8080", "[::1]:5201"},
  };
  for (const auto& c : cases) {
    Settings s = withServer(c.server);
    // Normalising first gives the derived values a lower-case scheme to start from. The port
    // follows the scheme when none is written, 443 or 80, while the UDP target takes the host and
    // the port passed in, not the web port.
    ASSERT_TRUE(s.normalize().has_value()) << c.server;
    EXPECT_EQ(s.port(), c.port) << c.server;
    EXPECT_EQ(s.wsBase(), c.ws) << c.server;
    EXPECT_EQ(s.udpTargetFor(5201).value(), c.udp) << c.server;
  }
  Settings s = withServer("http://h");
  ASSERT_TRUE(s.normalize().has_value());
  EXPECT_EQ(s.udpTargetFor(0).error().message(), "this server does not offer the packet-loss test");
  s.udpTarget = "other:9";
  // An explicit target wins over the derived one, even with port 0, which is an error without it.
  EXPECT_EQ(s.udpTargetFor(0).value(), "other:9");
  EXPECT_EQ(s.udpTargetFor(5201).value(), "other:9");
}

TEST(Settings, TestsAndMonitor) {
  Settings s;
  s.up = s.ping = s.udp = true;
  EXPECT_EQ(s.tests(), (std::vector<std::string>{"ping", "up", "udp"}));
  EXPECT_FALSE(s.monitorsLatency());
  Settings m;
  m.jitter = true;
  EXPECT_TRUE(m.monitorsLatency());
  m.ping = true;
  EXPECT_TRUE(m.monitorsLatency());
  m.down = true;
  // Monitoring holds for jitter with or without ping, and selecting a transfer switches it off.
  EXPECT_FALSE(m.monitorsLatency());
  EXPECT_EQ(defaultSettings().tests(), (std::vector<std::string>{"ping", "jitter", "down", "up", "udp"}));
}

TEST(SettingsJson, FourteenKeysInOrderAndCaseInsensitiveReading) {
  // Both the names and the order of the keys are compared as text. The note has no key here,
  // unlike the empty udpTarget.
  EXPECT_EQ(encodeJson(toJson(defaultSettings())).value(),
            R"({"server":"http://localhost:8080","ping":true,"jitter":true,"down":true,"up":true,"udp":true,)"
            R"("proto":"http","streams":8,"duration":10,"unlimited":false,"mode":"sequential","udpRate":50,)"
            R"("udpSize":200,"udpTarget":""})");
  Settings s;
  ASSERT_TRUE(fromJson(parseJson(R"({"SERVER":"h","Down":true,"udprate":7,"unknown":1})").value(), s));
  EXPECT_EQ(s.server, "h");
  EXPECT_TRUE(s.down);
  EXPECT_EQ(s.udpRate, 7);
  EXPECT_EQ(s.streams, 0);  // missing keys stay zero
  // Types are not converted: a number in quotes, 1 for a boolean and 2.5 for a whole number each
  // fail, as does a document that is no object.
  for (const char* bad : {R"({"streams":"8"})", R"({"ping":1})", R"({"duration":2.5})", R"([])", R"("x")"}) {
    Settings t;
    EXPECT_FALSE(fromJson(parseJson(bad).value(), t).has_value()) << bad;
  }
  Settings d = defaultSettings();
  Settings back;
  ASSERT_TRUE(fromJson(toJson(d), back));
  EXPECT_EQ(back, d);
}

TEST(PingStatsJson, ZeroFieldsLeftOut) {
  PingStats p{{.median = 0.13, .min = 0, .max = 1, .jitter = 0, .samples = 3}};
  // The first five fields are written even when zero, as min and jitter are here; the later ones
  // appear once they are set.
  EXPECT_EQ(toJson(p).dump(), R"({"median":0.13,"min":0.0,"max":1.0,"jitter":0.0,"samples":3})");
  p.p95 = 2, p.p99 = 3, p.timeouts = 1, p.seconds = 4, p.now = 5, p.elapsed = 4.004, p.series = {{0.5, 1}};
  EXPECT_EQ(toJson(p).dump(),
            R"({"median":0.13,"min":0.0,"max":1.0,"jitter":0.0,"samples":3,"p95":2.0,"p99":3.0,"timeouts":1,)"
            R"("seconds":4.0,"now":5.0,"elapsed":4.004,"series":[[0.5,1.0]]})");
  results::Ping r = p.toPing();
  // The stored ping takes its length from seconds, 4, and not from elapsed, 4.004.
  EXPECT_EQ(r.seconds, 4);
  EXPECT_EQ(r.series, p.series);
}

}  // namespace
}  // namespace orvalent::client
