/*
 * Turns HTTP responses into values or errors. getJson sends the request, passes any status but 200
 * to httpError, and otherwise runs the body through readAnswer, the JSON parser and the caller's
 * decode, stopping at the first failure. Body reads are bounded on both paths.
 */
#include "orvalent/client/answers.hpp"

#include <array>

#include "orvalent/base/json.hpp"
#include "orvalent/client/http_clients.hpp"
#include "orvalent/net/netutil.hpp"

namespace orvalent::client {

net::Task<Error> httpError(net::HttpResponse& answer) {
  // What arrived before a read error still says what went wrong.
  std::string body;
  std::array<std::uint8_t, 512> chunk;
  while (body.size() < chunk.size()) {
    // The room offered shrinks as body grows, so at most 512 bytes are kept: after 200, the next
    // read may bring 312.
    auto n = co_await answer.read(std::span(chunk.data(), chunk.size() - body.size()));
    if (!n || *n == 0) break;
    body.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  std::string text(trimSpace(body));
  // A blank body says nothing, so the status text stands in for it.
  if (text.empty()) text = answer.statusText();
  auto kind = Error::Kind::plain;
  switch (answer.status()) {
    case 404: kind = Error::Kind::notFound; break;
    case 413: kind = Error::Kind::tooLarge; break;
    case 429: case 503: case 507: kind = Error::Kind::exhausted; break;
    default: break;
  }
  co_return Error("server: " + text, kind);
}

net::Task<Expected<std::string>> readAnswer(net::HttpResponse& answer, std::size_t limit) {
  // One byte past the limit is asked for, which tells a body that is too long from one that fits
  // exactly.
  ORV_CO_TRY_ASSIGN(auto body, co_await answer.readAll(limit + 1));
  if (body.size() > limit) {
    // The limit is shown in whole units: 4194304 gives "4 MiB", 65536 gives "64 KiB".
    std::string most = limit >= (1 << 20) ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit >> 10) + " KiB";
    co_return fail("server: answer longer than " + most, Error::Kind::tooLarge);
  }
  co_return std::move(body);
}

net::Task<Expected<void>> getJson(net::Ctx ctx, std::string url,
                                  std::function<Expected<void>(const nlohmann::ordered_json&)> decode,
                                  std::size_t limit) {
  // Built apart: g++ 12 destroys braced temporaries inside co_await twice.
  net::HttpRequest req{.url = url};
  ORV_CO_TRY_ASSIGN(auto resp, co_await storeClient()->send(ctx, std::move(req)));
  if (resp->status() != 200) co_return std::unexpected(co_await httpError(*resp));
  ORV_CO_TRY_ASSIGN(auto body, co_await readAnswer(*resp, limit));
  ORV_CO_TRY_ASSIGN(auto value, parseFirstJson(body));
  co_return decode(value);
}

}  // namespace orvalent::client
