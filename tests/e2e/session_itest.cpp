// Sessions against orvalent-server itself, in-process on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvalent/client/http_clients.hpp"
#include "orvalent/client/session.hpp"
#include "orvalent/client/store.hpp"
#include "server.hpp"
#include "support/await.hpp"
#include "support/env.hpp"
#include "support/recorders.hpp"
#include "support/tls_cert.hpp"

namespace orvalent::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using orvalent::testing::await;
using orvalent::testing::PingRecord;
using orvalent::testing::Recorder;
using orvalent::testing::Tick;

// orvalent-server on an ephemeral port, with its store in a temporary folder
// and, unless asked for, without the UDP service.
class LiveServer {
 public:
  // tls: HTTPS and WSS with the test certificate, for "localhost".
  explicit LiveServer(bool tls = false, std::string listen = "127.0.0.1:0", bool udp = false) : tls_(tls) {
    // mkdtemp writes the folder's real name over the X's, so it needs a string it may change;
    // afterwards tmpl holds the path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvalent-e2e-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      // A constructor cannot return an error, so a failed setup leaves server null. Tests assert
      // on that before they call url(), which dereferences it.
      return;
    }
    dir_ = tmpl;
    server::Config c;
    c.listen = std::move(listen);
    c.udp = udp;
    // Port 0 lets the system choose a free port; the HTTP port picked the same way is read back in
    // url().
    c.udpPort = 0;
    c.db = (dir_ / "results.db").string();
    c.ioThreads = 2;
    if (tls) {
      c.tlsCert = orvalent::testing::testCert().certFile;
      c.tlsKey = (dir_ / "key.pem").string();
      // The configuration takes a path, not the key itself. The temporary stream is closed at the
      // end of this statement, so the key is whole on disk before the server starts.
      std::ofstream(c.tlsKey) << orvalent::testing::testCert().keyPem;
    }
    auto s = server::Server::start(c);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    server = std::move(*s);
  }
  ~LiveServer() {
    // The server goes first because its database lies in the folder removed next. The error code
    // keeps remove_all from throwing out of a destructor, and dir_ is empty when mkdtemp failed.
    server.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return server != nullptr; }
  std::string url() const {
    // The test certificate is for the name "localhost", so the TLS address must use that name and
    // not the number.
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(server->httpPort());
  }
  // The plain address through a host: "127.0.0.1", "[::1]".
  std::string url(const std::string& host) const { return "http://" + host + ":" + std::to_string(server->httpPort()); }

  // Public so that a test can end the server early, while clients may still be closing.
  std::unique_ptr<server::Server> server;

 private:
  bool tls_;
  std::filesystem::path dir_;
};

// A ping test; beside another test (UDP here) it is the fixed 25-probe one.
Settings pingSettings(const std::string& server, const std::string& proto, bool besideAnother) {
  Settings s;
  s.server = server;
  s.ping = true;
  s.udp = besideAnother;
  s.proto = protoFrom(proto);
  // A failure here marks the test as failed but does not stop it: the settings are returned all
  // the same.
  EXPECT_TRUE(s.normalize().has_value());
  return s;
}

// A run against the real server whose every phase is ended by Next once each
// of its directions has had a few ticks with bytes moving.
struct E2E {
  std::shared_ptr<Session> session = Session::newSession();
  Recorder rec;
  std::set<std::string> phases;
  // The phase last announced. The hooks change it, phases and moving under rec.mu.
  std::string phase;
  std::map<Direction, int> moving;  // ticks with bytes, per direction, in this phase

  RunOutcome run(const Settings& s, net::Ctx ctx = net::Context::background(),
                 std::function<void(const std::string&)> warn = {}) {
    Hooks h = rec.hooks();
    if (warn) h.warn = warn;
    // The recorder's own hook is kept and called from the new one, so that ticks are still
    // recorded. That call comes before rec.mu is taken, which leaves the recorder free to lock it.
    auto throughput = h.throughput;
    h.phase = [this](const std::string& name, nanoseconds, double) {
      std::lock_guard lock(rec.mu);
      // The hook can be called again with the same name to report progress. Only a new name clears
      // the counts, or each report would throw away the ticks gathered so far.
      if (name != phase) moving.clear();
      phase = name;
      phases.insert(name);
    };
    h.throughput = [this, throughput](Direction d, double mbps, nanoseconds e,
                                      const std::optional<results::Latency>& latency) {
      throughput(d, mbps, e, latency);
      std::lock_guard lock(rec.mu);
      if (mbps > 0) ++moving[d];
      int want = phase == "Download + Upload" ? 2 : 1;
      int ready = 0;
      // Counts the directions that have at least two ticks with bytes. In "Download + Upload",
      // three download ticks and one upload tick give ready 1 against want 2, so the phase goes
      // on; the second upload tick ends it.
      for (auto& [dir, n] : moving) ready += n >= 2;
      if (ready == want) session->next();
    };
    return await(session->run(std::move(ctx), s, "cli", h));
  }
};

TEST(AgainstTheServer, EveryThroughputPhase) {
  LiveServer live;
  ASSERT_NE(live.server, nullptr);
  struct Case {
    std::string proto, mode;
    std::set<std::string> phases;
  } cases[] = {
      {"http", "sequential", {"Download", "Upload"}},
      {"ws", "sequential", {"Download", "Upload"}},
      {"http", "simultaneous", {"Download + Upload"}},
      {"ws", "simultaneous", {"Download + Upload"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proto + " " + c.mode);
    Settings s;
    s.server = live.url();
    s.down = s.up = true;
    s.proto = protoFrom(c.proto);
    s.mode = modeFrom(c.mode);
    s.streams = 4;
    // A ceiling that should not be reached: E2E::run ends each phase once bytes have been seen
    // moving.
    s.duration = 30;
    E2E e;
    auto out = e.run(s);
    ASSERT_FALSE(out.error.has_value()) << out.error->message();
    // Comparing whole sets also catches a phase that should not have run, such as a separate
    // upload in simultaneous mode.
    EXPECT_EQ(e.phases, c.phases);
    ASSERT_TRUE(out.result.download.has_value());
    ASSERT_TRUE(out.result.upload.has_value());
    for (const auto* t : {&*out.result.download, &*out.result.upload}) {
      EXPECT_GT(t->bytes, 0);
      EXPECT_GT(t->mbps, 0);
      EXPECT_FALSE(t->series.empty());
    }
    std::lock_guard lock(e.rec.mu);
    // One finished result for each direction, even when both ran in a single phase.
    EXPECT_EQ(e.rec.done.size(), 2u);
    // Four streams in each of two directions make 8 WebSocket connections reported; over HTTP none
    // is.
    EXPECT_EQ(e.rec.connecting.size(), c.proto == "ws" ? 8u : 0u);
  }
}

// Over TLS, the client's own frames and Beast's answers to the server's
// control frames share the TLS stream beneath the frame writer's gate.
// The WebSocket client makes its TLS context once per process, with the trust
// of that moment: the test certificate must be trusted before any test dials.
class TrustTestCert : public ::testing::Environment {
 public:
  // OpenSSL reads this variable when it loads its default trust store, so it must be set before
  // the client makes its context.
  void SetUp() override { orvalent::testing::setEnv("SSL_CERT_FILE", orvalent::testing::testCert().certFile); }
};
// Initialised before main, so the environment is registered by the time the tests run, and its
// SetUp comes before the first of them. GoogleTest owns the object and deletes it.
[[maybe_unused]] const auto* const trustTestCert = ::testing::AddGlobalTestEnvironment(new TrustTestCert);

TEST(AgainstTheServer, WebSocketPhasesOverTls) {
  LiveServer live(true);
  ASSERT_NE(live.server, nullptr);
  Settings s;
  s.server = live.url();
  s.ping = s.down = s.up = true;
  s.proto = Proto::ws;
  s.streams = 2;
  s.duration = 2;
  auto session = Session::newSession();
  Recorder rec;
  // No Next is sent here: the recorder's plain hooks are used, so the throughput phases end by
  // their two-second duration.
  auto out = await(session->run(net::Context::background(), s, "cli", rec.hooks()));
  ASSERT_FALSE(out.error.has_value()) << out.error->message();
  ASSERT_TRUE(out.result.ping.has_value());
  EXPECT_GT(out.result.ping->samples, 0);
  for (const auto* t : {&out.result.download, &out.result.upload}) {
    ASSERT_TRUE(t->has_value());
    EXPECT_GT((*t)->bytes, 0);
    EXPECT_GT((*t)->mbps, 0);
  }
}

// The address is taken by value because a coroutine keeps its parameters in its own frame; a
// reference to the caller's temporary could dangle after a suspension.
net::Task<Expected<std::string>> fetchPage(std::string url) {
  auto http = newTestClient();
  net::HttpRequest req;
  req.url = std::move(url);
  auto answer = co_await http->send(net::Context::background(), std::move(req));
  // Only a failed request is an error here. The status is not examined, so an error page comes
  // back as text and the caller has to look for what it expects.
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await (*answer)->readAll(1 << 20);
  co_return body;
}

// The whole way of latency under load: measured in both phases, accepted and
// stored by the server, listed in the device's history and shown on the
// result page beside the idle median.
TEST(AgainstTheServer, LatencyUnderLoadIsMeasuredStoredAndShown) {
  LiveServer live;
  ASSERT_NE(live.server, nullptr);
  // Both rounds save under the same device, so in the second one the history should hold the first
  // record too, and front() has to be the newest.
  const std::string device = "e2eLoadedLatency01";
  for (std::string proto : {"http", "ws"}) {
    SCOPED_TRACE(proto);
    Settings s;
    s.server = live.url();
    s.ping = s.down = s.up = true;
    s.proto = protoFrom(proto);
    s.streams = 2;
    s.duration = 2;  // 0.4 s of warm-up, then a probe every 100 ms
    auto session = Session::newSession();
    Recorder rec;
    auto out = await(session->run(net::Context::background(), s, "cli", rec.hooks()));
    ASSERT_FALSE(out.error.has_value()) << out.error->message();
    for (const auto* t : {&out.result.download, &out.result.upload}) {
      ASSERT_TRUE(t->has_value());
      // With 1.6 s left after the warm-up there is room for about 16 probes in a phase, but the
      // test asks for just one, so a slow machine does not fail it.
      ASSERT_TRUE((*t)->latency.has_value());
      EXPECT_GT((*t)->latency->samples, 0);
      EXPECT_GT((*t)->latency->median, 0);
    }
    auto stored = await(saveResult(net::Context::background(), live.url(), device, out.result));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    const std::string id = stored->id;

    auto listed = await(history(net::Context::background(), live.url(), device));
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    ASSERT_FALSE(listed->empty());
    EXPECT_EQ(listed->front().id, id);
    // The save answer names the record as the store keeps it.
    EXPECT_EQ(listed->front().created, stored->created);
    EXPECT_EQ(listed->front().server, stored->server);
    EXPECT_FALSE(stored->server.empty());
    // Compared exactly, so saving and listing must not round or drop any part of the latency.
    EXPECT_EQ(listed->front().download->latency, out.result.download->latency);
    EXPECT_EQ(listed->front().upload->latency, out.result.upload->latency);

    auto page = await(fetchPage(resultUrl(live.url(), id)));
    ASSERT_TRUE(page.has_value()) << page.error().message();
    // Only the fixed start of the line is searched for, since the figures after it differ from run
    // to run.
    EXPECT_NE(page->find("<div class=\"sub loaded\">latency under load "), std::string::npos);
  }
}

TEST(AgainstTheServer, StoppingARunInTheMiddleOfAPhase) {
  LiveServer live;
  ASSERT_NE(live.server, nullptr);
  for (std::string proto : {"http", "ws"}) {
    SCOPED_TRACE(proto);
    Settings s;
    s.server = live.url();
    s.down = s.up = true;
    s.proto = protoFrom(proto);
    s.mode = Mode::simultaneous;
    s.streams = 16;
    // Long enough that the cancellation ends the phase, not the clock.
    s.duration = 30;
    auto ctx = net::Context::background()->withCancel();
    E2E e;
    e.rec.decide = [ctx](const std::vector<Tick>& t) {
      // Next cannot end the phase before this: it needs two ticks with bytes in each of two
      // directions, 2 + 2 = 4.
      if (t.size() == 4) ctx->cancel();
    };
    auto out = e.run(s, ctx);
    ASSERT_TRUE(out.error.has_value());
    // The error names the phase that was cut off, in lower case, and then the cause.
    EXPECT_EQ(out.error->message(), "download + upload: context canceled");
    // A phase stopped halfway leaves no partial figures, and no direction is reported as done.
    EXPECT_FALSE(out.result.download.has_value());
    std::lock_guard lock(e.rec.mu);
    EXPECT_TRUE(e.rec.done.empty());
  }
  // The server goes away while the streams of the last run may still be closing.
  live.server.reset();
}


TEST(AgainstTheServer, APingBesideAnotherTest) {
  LiveServer live;
  ASSERT_TRUE(live.ok());
  for (std::string proto : {"http", "ws"}) {
    SCOPED_TRACE(proto);
    auto session = Session::newSession();
    PingRecord rec;
    auto out = await(session->run(net::Context::background(), pingSettings(live.url(), proto, true), "cli", rec.hooks()));
    // This server runs without its UDP service, so the UDP test beside the ping has nothing to
    // answer it. That must not turn into an error of the whole run.
    ASSERT_FALSE(out.error.has_value()) << out.error->message();
    ASSERT_TRUE(out.result.ping.has_value());
    EXPECT_EQ(out.result.ping->samples, 25);
    EXPECT_GT(out.result.ping->median, 0);
    // The 95th percentile, the duration and the series belong to the monitor run tested below; the
    // fixed ping leaves them unset.
    EXPECT_FALSE(out.result.ping->p95 || out.result.ping->seconds || !out.result.ping->series.empty());
    EXPECT_EQ(rec.live.size(), 25u);
    ASSERT_EQ(rec.final.size(), 1u);
    EXPECT_EQ(rec.final[0].samples, 25);
    // One report at the start with progress 0, then one for each of the 25 probes, the last at
    // exactly 1.0.
    ASSERT_EQ(rec.phases.size(), 26u);
    EXPECT_EQ(rec.phases.front().second, 0);
    EXPECT_EQ(rec.phases.back().second, 1.0);
  }
}

TEST(AgainstTheServer, AMonitorOnlyRun) {
  LiveServer live;
  ASSERT_TRUE(live.ok());
  for (std::string proto : {"http", "ws"}) {
    SCOPED_TRACE(proto);
    auto session = Session::newSession();
    // The hooks may run on another thread than the test's. The checks below read without the lock
    // because the run has ended by then.
    std::mutex mu;
    std::vector<std::pair<nanoseconds, double>> phases;
    std::vector<PingStats> finals;
    Hooks h;
    h.phase = [&](const std::string& name, nanoseconds e, double p) {
      std::lock_guard lock(mu);
      if (name == "Ping") phases.emplace_back(e, p);
    };
    h.ping = [&](const PingStats& s, bool f) {
      std::lock_guard lock(mu);
      if (f) finals.push_back(s);
    };
    Settings s;
    s.server = live.url();
    s.ping = true;
    s.jitter = true;
    s.proto = protoFrom(proto);
    ASSERT_TRUE(s.normalize());
    // Set after normalize(), so that the run gets exactly one second whatever normalize() does
    // with durations.
    s.duration = 1;
    auto out = await(session->run(net::Context::background(), s, "cli", h));
    ASSERT_FALSE(out.error.has_value()) << out.error->message();
    ASSERT_TRUE(out.result.ping.has_value());
    EXPECT_GE(out.result.ping->seconds, 1);
    EXPECT_FALSE(out.result.ping->series.empty());
    EXPECT_GT(out.result.ping->p95, 0);
    EXPECT_EQ(out.result.ping->timeouts, 0);
    ASSERT_EQ(finals.size(), 1u);
    ASSERT_GE(phases.size(), 2u);  // the start and at least one report
    EXPECT_EQ(phases.front(), (std::pair<nanoseconds, double>{0ns, 0.0}));
    // A monitor reports by time and not by probe, so the last report need only lie about halfway
    // or later, not at exactly 1.
    EXPECT_GT(phases.back().second, 0.49);
    EXPECT_LE(phases.back().second, 1.0);
  }
}

bool hasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Opening the socket can succeed on a machine where ::1 is not configured; binding to the
  // address shows that it is there. The port stays 0, so no port in use can get in the way.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One server on [::], its UDP echo included: clients of both families run
// every test, latency over HTTP and over WebSocket.
TEST(AgainstTheServer, OneTestPointServesBothFamilies) {
  if (!hasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  LiveServer live(false, "[::]:0", true);
  ASSERT_TRUE(live.ok());
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    for (std::string proto : {"http", "ws"}) {
      SCOPED_TRACE(host + " " + proto);
      Settings s;
      s.server = live.url(host);
      s.ping = s.down = s.up = true;
      s.udp = proto == "http";  // once per family
      s.proto = protoFrom(proto);
      s.streams = 2;
      s.duration = 1;
      E2E e;
      std::vector<std::string> warnings;  // a failed packet-loss test is only a warning
      // This hook takes the place of the recorder's. It refers to the local vector, which outlives
      // the run because e.run() waits for its end.
      auto out = e.run(s, net::Context::background(), [&](const std::string& w) { warnings.push_back(w); });
      ASSERT_FALSE(out.error.has_value()) << out.error->message();
      // The message is built only when the check fails, so front() is never called on an empty
      // vector.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      ASSERT_TRUE(out.result.ping.has_value());
      // The ping has other tests beside it in every round, so it is the fixed one with 25 probes,
      // not a monitor.
      EXPECT_EQ(out.result.ping->samples, 25);
      for (const auto* t : {&out.result.download, &out.result.upload}) {
        ASSERT_TRUE(t->has_value());
        EXPECT_GT((*t)->bytes, 0);
      }
      if (s.udp) {
        ASSERT_TRUE(out.result.udp.has_value());
        EXPECT_GT(out.result.udp->sent, 0);
        // Nothing should get lost on loopback, so every packet sent must come back.
        EXPECT_EQ(out.result.udp->received, out.result.udp->sent);
        EXPECT_EQ(out.result.udp->upLossPct, 0);
      }
    }
  }
}

}  // namespace
}  // namespace orvalent::client
