/*
 * Runs a Session against a local HTTP peer that answers just the info request, with the measuring
 * runners mostly replaced by fakes. Fixture owns the peer, the session and a Recorder, whose hooks
 * turn each call into a line of text that the tests compare. A timed fake calls onStart and then
 * waits for its signal, its context or its time, so a test steers the run by calling next, finish
 * or cancel from onStart. The runners are set before run is called.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "orvalent/client/session.hpp"
#include "support/http_peer.hpp"

namespace orvalent::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::HttpPeer;
using testing::PeerRequest;
using testing::reply;

// Records every hook call as one line of text.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::string> starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& c : snapshot()) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }
  Hooks hooks() {
    Hooks h;
    // The hooks capture this, so the recorder must outlive the run. Elapsed time is written in
    // nanoseconds and progress with the six decimals of std::to_string, hence 0.25 appears as
    // 0.250000.
    h.phase = [this](const std::string& n, nanoseconds e, double p) {
      add("phase " + n + " " + std::to_string(e.count()) + " " + std::to_string(p));
    };
    h.ping = [this](const PingStats& s, bool final) {
      add(std::string("ping ") + (final ? "final " : "live ") + std::to_string(s.samples));
    };
    h.transferDone = [this](Direction d, const results::Transfer& t) {
      add("done " + std::string(toText(d)) + " " + std::to_string(t.bytes));
    };
    h.udpDone = [this](const results::UDP& u) { add("udpdone " + std::to_string(u.sent)); };
    h.warn = [this](const std::string& m) { add("warn " + m); };
    return h;
  }
};

struct Fixture {
  // The handler reads infoStatus and infoBody when a request comes in, so a test may change them
  // after construction. Both are initialised after the server, which means no request may arrive
  // while the fixture is being built.
  HttpPeer server{[this](const PeerRequest& r) {
    if (r.target == "/api/info") return reply(infoStatus, infoBody);
    return reply(404, "");
  }};
  int infoStatus = 200;
  std::string infoBody = R"({"version":"1","udpPort":0})";
  std::shared_ptr<Session> session = Session::newSession();
  Recorder rec;

  Settings settings() {
    Settings s;
    s.server = server.url();
    s.duration = 10;
    return s;
  }

  RunOutcome run(Settings s, net::Ctx ctx = net::Context::background()) {
    auto f = net::spawn(session->run(ctx, s, "cli", rec.hooks()));
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "run did not end";
      // A run that hangs ends the whole process: leaving this method would let the fixture be
      // destroyed while the live run still points to its recorder.
      std::abort();
    }
    return f.get();
  }
};

// Fake runners that wait for the phase's end like the real ones.
Runners fakes(std::function<void(const std::string&)> onStart = nullptr) {
  // A coroutine lambda keeps its captures in the function object and not in the coroutine frame,
  // so the stored Runners must outlive the tasks they return.
  Runners r;
  // Progress 0.04 is one sample of 25. This fake ends by itself and does not call onStart, so
  // next() plays no part in it.
  r.runPing = [](net::Ctx, net::HttpClientPtr, PingUpdate update, const Settings&) -> net::Task<Expected<PingStats>> {
    PingStats s{{.median = 5, .samples = 1}};
    update(s, 0.04);
    s.samples = 25;
    update(s, 1.0);
    co_return s;
  };
  r.runPingMonitor = [onStart](net::Ctx ctx, net::SignalPtr finish, net::HttpClientPtr, nanoseconds total,
                               MonitorUpdate update, const Settings&) -> net::Task<Expected<PingStats>> {
    update(PingStats{{.samples = 3}, /*now=*/0, /*elapsed=*/2.5});
    // onStart runs before the wait, so a next() made from it comes first and the wait must notice
    // a signal that is already raised.
    if (onStart) onStart("monitor");
    co_await net::waitFor(ctx, finish, total);
    co_return PingStats{{.median = 7, .samples = 9, .seconds = 4.5}, /*now=*/0, /*elapsed=*/4.5};
  };
  r.transfer = [onStart](net::Ctx ctx, net::SignalPtr finish, net::HttpClientPtr, Direction dir, nanoseconds total,
                         TickFn tick, const Settings&, const Hooks& hooks) -> net::Task<Expected<results::Transfer>> {
    // An unlimited phase has a total of zero, where half would be zero too, so a fixed 3s stands
    // in.
    tick(total.count() ? total / 2 : 3s);
    if (onStart) onStart(std::string(toText(dir)));
    auto why = co_await net::waitFor(ctx, finish, total);
    if (why == net::WaitResult::done) co_return std::unexpected(*ctx->err());
    results::Transfer t{.mbps = 100, .bytes = dir == Direction::down ? 1000 : 2000, .seconds = 1};
    // The transfer runner reports its own end, whereas the packet-loss fake ignores its hooks and
    // the udpdone line comes from the session.
    hooks.transferDone(dir, t);
    co_return t;
  };
  r.packetLoss = [onStart](net::Ctx ctx, net::SignalPtr finish, std::int64_t, nanoseconds total, ProgressFn,
                           const Settings&, const Hooks&) -> net::Task<Expected<results::UDP>> {
    if (onStart) onStart("udp");
    // Why the wait ended is ignored, so a cancelled context still gets numbers back; the cancel
    // test needs the session to discard them.
    co_await net::waitFor(ctx, finish, total);
    co_return results::UDP{.sent = 50, .rate = 50, .size = 200};
  };
  return r;
}

TEST(Session, RejectedSettingsAndUnreachableServersCallNoHook) {
  Fixture f;
  auto none = f.run(f.settings());
  ASSERT_TRUE(none.error.has_value());
  EXPECT_EQ(none.error->message(), "select at least one test");
  EXPECT_EQ(none.result, results::Result{});

  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {404, "", "server: 404 Not Found"},
      {500, "  " + std::string(600, 'e') + "  ", "server: " + std::string(510, 'e')},
      {503, " \n\t ", "server: 503 Service Unavailable"},
      {200, "not json", ""},
  };
  for (const auto& c : cases) {
    Fixture g;
    g.infoStatus = c.status;
    g.infoBody = c.body;
    auto s = g.settings();
    s.down = true;
    auto out = g.run(s);
    ASSERT_TRUE(out.error.has_value());
    std::string prefix = "cannot reach " + g.server.url() + ": ";
    ASSERT_TRUE(out.error->message().starts_with(prefix)) << out.error->message();
    if (!c.want.empty()) {
      // For status 500 the body is two spaces, 600 letters and two spaces, and 510 letters are
      // expected: what a cut to 512 characters followed by a trim leaves. A blank body falls back
      // to the status line.
      EXPECT_EQ(out.error->message(), prefix + c.want);
    }
    EXPECT_TRUE(g.rec.snapshot().empty());
  }
}

TEST(Session, MonitorRunsUntilNextAndReportsProgressFromItsElapsedTime) {
  Fixture f;
  f.session->setRunners(fakes([&](const std::string&) { f.session->next(); }));
  auto s = f.settings();
  // With ping and jitter and no other test, the monitor runs in place of the fixed ping, as the 9
  // samples show: the fixed fake would give 25.
  s.ping = s.jitter = true;
  auto out = f.run(s);
  ASSERT_FALSE(out.error.has_value()) << out.error->message();
  ASSERT_TRUE(out.result.ping.has_value());
  EXPECT_EQ(out.result.ping->samples, 9);
  EXPECT_EQ(out.result.ping->seconds, 4.5);
  EXPECT_FALSE(out.result.download.has_value());
  // The second phase line is derived from the 2.5 s the fake reports as elapsed: 2500000000 ns,
  // and 2.5 of 10 s is 0.25.
  EXPECT_EQ(f.rec.snapshot(), (std::vector<std::string>{"phase Ping 0 0.000000", "ping live 3",
                                                         "phase Ping 2500000000 0.250000", "ping final 9"}));
  EXPECT_EQ(out.result.tests, (std::vector<std::string>{"ping", "jitter"}));
  EXPECT_EQ(out.result.client, "cli");
  EXPECT_EQ(out.result.port, f.server.port());
  EXPECT_EQ(out.result.durationSec, 10);
  EXPECT_EQ(out.result.mode, "sequential");
}

TEST(Session, FixedPingIsNotShortenedAndPhasesFollowInOrder) {
  Fixture f;
  std::vector<std::string> started;
  f.session->setRunners(fakes([&](const std::string& what) {
    started.push_back(what);
    f.session->next();  // ends each timed phase at once
  }));
  f.session->next();  // between phases: nothing to end
  auto s = f.settings();
  s.ping = s.down = s.up = s.udp = true;
  s.mode = Mode::simultaneous;  // with both directions: one phase
  s.streams = 4;
  auto out = f.run(s);
  ASSERT_FALSE(out.error.has_value()) << out.error->message();
  EXPECT_EQ(f.rec.starting("phase Ping"),
            (std::vector<std::string>{"phase Ping 0 0.000000", "phase Ping 0 0.040000", "phase Ping 0 1.000000"}));
  // The elapsed 0 in the prefix picks out the start of a phase and leaves out later progress, so
  // one match means both directions shared one phase.
  EXPECT_EQ(f.rec.starting("phase Download + Upload 0 ").size(), 1u);
  ASSERT_TRUE(out.result.download && out.result.upload && out.result.udp && out.result.ping);
  EXPECT_EQ(out.result.mode, "simultaneous");
  EXPECT_EQ(out.result.streams, 4);
  EXPECT_EQ(f.rec.starting("udpdone"), (std::vector<std::string>{"udpdone 50"}));

  Fixture g;
  g.session->setRunners(fakes([&](const std::string&) { g.session->next(); }));
  auto t = g.settings();
  t.down = true;
  t.mode = Mode::simultaneous;
  auto only = g.run(t);
  EXPECT_EQ(only.result.mode, "sequential");
  EXPECT_EQ(g.rec.starting("phase Download 0 "), (std::vector<std::string>{"phase Download 0 0.000000"}));
}

TEST(Session, UnlimitedPhasesEndWithNext) {
  Fixture f;
  f.session->setRunners(fakes([&](const std::string&) { f.session->next(); }));
  auto s = f.settings();
  s.down = s.up = true;
  s.unlimited = true;
  auto out = f.run(s);
  ASSERT_FALSE(out.error.has_value());
  EXPECT_EQ(out.result.durationSec, 0);
  // With no total there is no fraction to give, so progress is -1 from the first line on.
  for (const auto& c : f.rec.starting("phase ")) EXPECT_TRUE(c.ends_with(" -1.000000")) << c;
  EXPECT_EQ(f.rec.starting("done "), (std::vector<std::string>{"done down 1000", "done up 2000"}));
}

TEST(Session, FinishKeepsWhatWasMeasuredAndSkipsTheRest) {
  Fixture f;
  f.session->setRunners(fakes([&](const std::string&) { f.session->finish(); }));
  auto s = f.settings();
  s.down = s.up = s.udp = true;
  auto out = f.run(s);
  ASSERT_FALSE(out.error.has_value());
  // Download runs first and finish() ends it normally, so its numbers stay, and the phases after
  // it are left out without an error.
  EXPECT_TRUE(out.result.download.has_value());
  EXPECT_FALSE(out.result.upload.has_value());
  EXPECT_FALSE(out.result.udp.has_value());

  Fixture g;
  g.session->setRunners(fakes());
  // A finish() before the run is remembered, unlike a next() between phases: the run ends with no
  // phase, no hook and no error.
  g.session->finish();
  auto m = g.settings();
  m.ping = true;
  auto none = g.run(m);
  EXPECT_FALSE(none.error.has_value());
  EXPECT_FALSE(none.result.ping.has_value());
  EXPECT_TRUE(g.rec.snapshot().empty());
}

TEST(Session, FailuresAreWrappedWithTheirPhase) {
  Fixture f;
  auto r = fakes([&](const std::string&) { f.session->next(); });
  auto realTransfer = r.transfer;
  r.transfer = [realTransfer](net::Ctx ctx, net::SignalPtr finish, net::HttpClientPtr c, Direction dir,
                              nanoseconds total, TickFn tick, const Settings& s,
                              const Hooks& h) -> net::Task<Expected<results::Transfer>> {
    if (dir == Direction::up) co_return fail("WebSocket stream 2: refused");
    // Download goes through the saved fake, where next() ends it; its result must survive beside
    // the error of the upload.
    co_return co_await realTransfer(ctx, finish, c, dir, total, tick, s, h);
  };
  f.session->setRunners(r);
  auto s = f.settings();
  s.down = s.up = true;
  s.mode = Mode::simultaneous;
  auto out = f.run(s);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(), "download + upload: WebSocket stream 2: refused");
  EXPECT_TRUE(out.result.download.has_value());
  EXPECT_FALSE(out.result.upload.has_value());

  Fixture g;
  auto p = fakes();
  p.runPing = [](net::Ctx, net::HttpClientPtr, PingUpdate, const Settings&) -> net::Task<Expected<PingStats>> {
    co_return fail("no ping replies");
  };
  g.session->setRunners(p);
  auto t = g.settings();
  t.ping = t.down = true;
  auto failed = g.run(t);
  EXPECT_EQ(failed.error->message(), "ping: no ping replies");
  EXPECT_EQ(g.rec.starting("ping final").size(), 0u);
}

TEST(Session, PacketLossWithoutAPortWarnsAndTheRunGoesOn) {
  Fixture f;
  auto r = fakes();
  // The default packet-loss runner is put back. The peer announced UDP port 0 and no target is
  // set, so the test is skipped with a warning and not an error.
  r.packetLoss = defaultRunners().packetLoss;
  f.session->setRunners(r);
  auto s = f.settings();
  s.udp = true;
  auto out = f.run(s);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_FALSE(out.result.udp.has_value());
  EXPECT_EQ(f.rec.starting("warn"),
            (std::vector<std::string>{"warn Packet loss: this server does not offer the packet-loss test"}));
}

TEST(Session, CancellingTheRunGivesTheContextsError) {
  Fixture f;
  auto ctx = net::Context::background()->withCancel();
  f.session->setRunners(fakes([&](const std::string& what) {
    if (what == "udp") ctx->cancel();
  }));
  auto s = f.settings();
  s.udp = true;
  auto out = f.run(s, ctx);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(), "context canceled");
  EXPECT_FALSE(out.result.udp.has_value());
}

}  // namespace
}  // namespace orvalent::client
