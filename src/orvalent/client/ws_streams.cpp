#include "orvalent/client/ws_streams.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "orvalent/base/json.hpp"
#include "orvalent/client/payload.hpp"

namespace orvalent::client {

namespace {

// What the dial tasks of one set share with the task waiting for them. Each
// dial task writes only its own slots; the waiter reads them after the last
// task has returned.
struct DialSet {
  explicit DialSet(std::size_t n) : conns(n), errors(n) {}

  std::vector<net::WebSocketPtr> conns;
  std::vector<std::optional<Error>> errors;
  std::atomic<std::int64_t> connected{0};
};

net::Task<void> dialOne(net::Ctx ctx, std::string url, std::int64_t stream, std::int64_t n,
                        std::shared_ptr<DialSet> set, ConnectedFn connected, Dialer dial) {
  auto i = static_cast<std::size_t>(stream - 1);
  Expected<std::unique_ptr<net::WebSocket>> ws = fail("not dialled");
  if (dial) {
    ws = co_await dial(ctx, url, stream);
  } else {
    ws = co_await net::WebSocket::dial(ctx, url);
  }
  if (!ws) {
    set->errors[i] = ws.error();
  } else {
    set->conns[i] = std::move(*ws);
    if (connected) connected(set->connected.fetch_add(1) + 1, n);
  }
}

net::Task<void> downloadReader(net::WebSocketPtr ws, std::shared_ptr<Counter> count) {
  ws->setReadLimit(downloadMessageLimit);
  // Text and binary messages alike; an oversized message or a closed
  // connection ends this stream only.
  for (;;) {
    auto got = co_await ws->skipSome();
    if (!got) break;
    count->fetch_add(static_cast<std::int64_t>(*got), std::memory_order_relaxed);
  }
}

// A report counts at most what this connection has sent, and never less
// than the report before: a server cannot make a rate absurd or negative.
std::int64_t trustedReport(std::int64_t reported, std::int64_t before, std::int64_t sent) {
  return std::max(before, std::clamp<std::int64_t>(reported, 0, sent));
}

net::Task<void> reportReader(net::WebSocketPtr ws, std::shared_ptr<Counter[]> totals,
                             std::shared_ptr<Counter[]> sent, std::size_t i) {
  for (;;) {
    auto m = co_await ws->read();
    if (!m) break;
    if (auto b = uploadReport(m->binary, m->data)) {
      auto before = totals[i].load(std::memory_order_relaxed);
      totals[i].store(trustedReport(*b, before, sent[i].load(std::memory_order_relaxed)), std::memory_order_relaxed);
    }
  }
}

net::Task<void> uploadWriter(net::Ctx ctx, net::WebSocketPtr ws, std::shared_ptr<Counter[]> sent, std::size_t i) {
  auto piece = uploadPayload().first(uploadMessageBytes);
  while (!ctx->done()) {
    // Counted before it goes: the server may report part of a message still being written.
    sent[i].fetch_add(static_cast<std::int64_t>(piece.size()), std::memory_order_relaxed);
    auto done = co_await ws->write(piece, true);
    if (!done) break;
  }
}

}  // namespace

std::optional<std::int64_t> uploadReport(bool binary, std::span<const std::uint8_t> data) {
  if (binary) return std::nullopt;
  auto v = parseJson(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!v) return std::nullopt;
  std::int64_t b = 0;
  if (v->is_null()) return b;  // decodes to an empty record
  if (!jsonread::expectObject(*v, "upload report")) return std::nullopt;
  if (!jsonread::get(*v, "b", b)) return std::nullopt;
  return b;
}

net::Task<Expected<std::vector<net::WebSocketPtr>>> dialAll(net::Ctx ctx, std::string url, std::int64_t n,
                                                            ConnectedFn connected, Dialer dial) {
  auto set = std::make_shared<DialSet>(static_cast<std::size_t>(n));
  // The dials watch ctx, not the scope's own: the connections outlive the scope.
  auto dials = net::TaskScope::make(ctx);
  for (std::int64_t stream = 1; stream <= n; ++stream) dials->spawn(dialOne(ctx, url, stream, n, set, connected, dial));
  co_await dials->end();
  for (std::size_t i = 0; i < set->errors.size(); ++i) {
    if (set->errors[i]) {
      closeAll(std::move(set->conns));
      co_return std::unexpected(Error::wrap("WebSocket stream " + std::to_string(i + 1) + ": ", *set->errors[i]));
    }
  }
  // Each connection closes itself when ctx ends: it was dialled bound to it.
  co_return std::move(set->conns);
}

void closeAll(std::vector<net::WebSocketPtr> conns) {
  for (auto& ws : conns) {
    if (!ws) continue;
    auto ex = ws->executor();
    net::asio::post(ex, [ws = std::move(ws)]() mutable {
      ws->close();
      ws.reset();
    });
  }
}

net::Task<Expected<ByteCount>> wsDownload(net::TaskScopePtr scope, std::string base, std::int64_t n,
                                          ConnectedFn connected) {
  std::string url = base + "/ws?mode=download";
  ORV_CO_TRY_ASSIGN(auto conns, co_await dialAll(scope->ctx(), std::move(url), n, std::move(connected)));
  auto count = std::make_shared<Counter>(0);
  for (auto& ws : conns) {
    auto ex = ws->executor();
    scope->spawnOn(ex, downloadReader(std::move(ws), count));
  }
  co_return ByteCount([count] { return count->load(std::memory_order_relaxed); });
}

net::Task<Expected<ByteCount>> wsUpload(net::TaskScopePtr scope, std::string base, std::int64_t n,
                                        ConnectedFn connected) {
  std::string url = base + "/ws?mode=upload";
  ORV_CO_TRY_ASSIGN(auto conns, co_await dialAll(scope->ctx(), std::move(url), n, std::move(connected)));
  std::size_t k = conns.size();
  std::shared_ptr<Counter[]> totals(new Counter[k]());
  std::shared_ptr<Counter[]> sent(new Counter[k]());
  for (std::size_t i = 0; i < k; ++i) {
    auto ws = std::move(conns[i]);
    auto ex = ws->executor();
    scope->spawnOn(ex, reportReader(ws, totals, sent, i));
    scope->spawnOn(ex, uploadWriter(scope->ctx(), std::move(ws), sent, i));
  }
  co_return ByteCount([totals, k] {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < k; ++i) sum += totals[i].load(std::memory_order_relaxed);
    return sum;
  });
}

}  // namespace orvalent::client
