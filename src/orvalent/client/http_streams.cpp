#include "orvalent/client/http_streams.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "orvalent/client/payload.hpp"

namespace orvalent::client {

namespace {

net::Task<void> downloadStream(net::Ctx ctx, net::HttpClientPtr client, std::string server,
                               std::shared_ptr<Counter> n) {
  while (!ctx->done()) {
    net::HttpRequest req;
    req.url = server + "/api/download?bytes=" + std::to_string(downloadRequestBytes) + "&r=" + nonce();
    auto res = co_await client->send(ctx, std::move(req));
    if (!res) {
      co_await net::sleepCtx(ctx, retryPause);
      continue;
    }
    // Any status: whatever body arrives is counted, up to the read that ends
    // it or fails.
    for (;;) {
      auto got = co_await (*res)->skip(streamBufferBytes);
      if (!got || *got == 0) break;
      n->fetch_add(static_cast<std::int64_t>(*got), std::memory_order_relaxed);
    }
  }
}

net::Task<void> uploadStream(net::Ctx ctx, net::HttpClientPtr client, std::string server,
                             net::DeliveredPtr delivered) {
  std::array<std::uint8_t, 4096> sink;
  while (!ctx->done()) {
    auto body = std::make_shared<UploadBody>();
    net::HttpRequest req;
    req.method = "POST";
    req.url = server + "/api/upload?r=" + nonce();
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    req.contentLength = uploadRequestBytes;
    // Sent from the shared block where it lies: copying it into the
    // connection's buffer first cost about a sixth of the upload's CPU time.
    req.bodyPiece = [body](std::size_t max) { return body->next(max); };
    req.delivered = delivered;
    auto res = co_await client->send(ctx, std::move(req));
    if (!res) {
      co_await net::sleepCtx(ctx, retryPause);
      continue;
    }
    for (;;) {
      auto got = co_await (*res)->read(sink);
      if (!got || *got == 0) break;
    }
    // A refusal, often given before the body was taken: ask again later, not at once.
    int status = (*res)->status();
    if (status < 200 || status > 299) {
      res->reset();
      co_await net::sleepCtx(ctx, retryPause);
    }
  }
}



}  // namespace

std::span<const std::uint8_t> UploadBody::next(std::size_t max) {
  if (left <= 0) return {};
  auto block = uploadPayload();
  auto k = std::min({static_cast<std::int64_t>(max), left, static_cast<std::int64_t>(block.size()) - off});
  auto piece = block.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(k));
  off = (off + k) % static_cast<std::int64_t>(block.size());
  left -= k;
  if (n) n->fetch_add(k, std::memory_order_relaxed);
  return piece;
}

std::size_t UploadBody::read(std::span<std::uint8_t> p) {
  auto piece = next(p.size());
  if (!piece.empty()) std::memcpy(p.data(), piece.data(), piece.size());
  return piece.size();
}

ByteCount httpDownload(net::TaskScope& scope, net::HttpClientPtr client, std::string server, std::int64_t streams) {
  auto n = std::make_shared<Counter>(0);
  for (std::int64_t i = 0; i < streams; ++i) scope.spawn(downloadStream(scope.ctx(), client, server, n));
  return [n] { return n->load(std::memory_order_relaxed); };
}

ByteCount httpUpload(net::TaskScope& scope, net::HttpClientPtr client, std::string server, std::int64_t streams) {
  // What the bodies hand out runs ahead of the link by whatever the send
  // buffers hold: the count is what the server has acknowledged.
  auto delivered = net::Delivered::make();
  for (std::int64_t i = 0; i < streams; ++i) scope.spawn(uploadStream(scope.ctx(), client, server, delivered));
  return [delivered] { return delivered->total(); };
}

}  // namespace orvalent::client
