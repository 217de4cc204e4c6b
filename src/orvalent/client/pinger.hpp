#pragma once
// One latency probe source: a small timed HTTP request, or a one-byte echo over
// a WebSocket connection that stays open between probes.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "orvalent/client/settings.hpp"
#include "orvalent/net/engine.hpp"
#include "orvalent/net/http.hpp"
#include "orvalent/net/websocket.hpp"

namespace orvalent::client {

// One probe: the round-trip time, or why it failed.
using ProbeFn = std::function<net::Task<Expected<std::chrono::nanoseconds>>(net::Ctx ctx)>;

// Times GET server/api/ping from the request written to the first answer byte,
// so connection set-up and body transfer never count. The body is drained so
// that the connection goes back to the client's pool for the next probe.
ProbeFn httpPinger(std::string server, net::HttpClientPtr client);

// Owned and used by one task. The echo connection is opened by the first
// WebSocket probe and reused until reset.
class Pinger {
 public:
  Pinger(Settings settings, ProbeFn probe);
  ~Pinger();
  Pinger(Pinger&&) = default;
  Pinger& operator=(Pinger&&) = delete;
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  net::Task<Expected<std::chrono::nanoseconds>> once(net::Ctx ctx);
  // Drops the echo connection at once, without the closing handshake.
  void reset();

  bool connected() const { return conn_ != nullptr; }

 private:
  net::Task<Expected<std::chrono::nanoseconds>> echo(net::Ctx ctx);

  Settings settings_;
  ProbeFn probe_;
  std::unique_ptr<net::WebSocket> conn_;
  // The echo connection lives on a context of its own: a probe's context (with
  // its time limit) ends with the probe, the connection must not.
  net::Ctx connCtx_;
};

Pinger newPinger(const Settings& settings, net::HttpClientPtr client);

}  // namespace orvalent::client
