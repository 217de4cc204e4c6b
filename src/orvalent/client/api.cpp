/*
 * Provides the client's shared helpers: random names and payload, HTTP client settings, and
 * bounded JSON requests. A request such as fetchInfo goes through getJson, which takes the shared
 * store client, turns an unexpected status into an error by httpError, and hands the parsed body
 * to a decoder. The store client sits in one slot behind a mutex, while measuring clients are made
 * anew on each call.
 */
#include "orvalent/client/api.hpp"

#include <array>
#include <mutex>
#include <random>

#include "orvalent/base/json.hpp"
#include "orvalent/base/random.hpp"
#include "orvalent/net/netutil.hpp"

namespace orvalent::client {

std::string nonce() {
  // Each thread seeds a generator of its own, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t v = rng();
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // 13 characters hold any 64-bit number, as 36 to the 13th power is above 2 to the 64th.
  std::array<char, 13> buf;
  std::size_t i = buf.size();
  // Digits are filled in from the end: 71 gives "z" (35), then "1", so "1z". The test comes last
  // so that 0 still yields "0".
  do {
    buf[--i] = digits[v % 36];
    v /= 36;
  } while (v != 0);
  return std::string(buf.data() + i, buf.size() - i);
}

std::span<const std::uint8_t> uploadPayload() { return randomBlock(); }

net::HttpProfile storeProfile() {
  net::HttpProfile p;
  p.totalTimeout = std::chrono::seconds(15);
  return p;
}

namespace {
std::mutex storeMu;
// The default client is made on first use. Callers must hold storeMu while they use the returned
// reference.
net::HttpClientPtr& storeSlot() {
  static net::HttpClientPtr client = net::HttpClient::make(storeProfile());
  return client;
}
}  // namespace

// Returns a copy of the pointer, so the lock covers the copy and not the request made with it.
net::HttpClientPtr storeClient() {
  std::lock_guard lock(storeMu);
  return storeSlot();
}

void setStoreClient(net::HttpClientPtr client) {
  std::lock_guard lock(storeMu);
  storeSlot() = std::move(client);
}

net::HttpProfile testProfile() {
  net::HttpProfile p;
  p.tlsHandshakeTimeout = std::chrono::seconds(10);
  p.responseHeaderTimeout = std::chrono::seconds(20);
  p.idleTimeout = std::chrono::seconds(90);
  p.maxIdle = 256;
  // The same figure as maxIdle, so connections to a single server may fill the whole idle pool.
  p.maxIdlePerHost = 256;
  p.readBufferSize = 262144;
  p.writeBufferSize = 262144;
  return p;
}

net::HttpClientPtr newTestClient() { return net::HttpClient::make(testProfile()); }

net::Task<Error> httpError(net::HttpResponse& answer) {
  // What arrived before a read error still says what went wrong.
  std::string body;
  std::array<std::uint8_t, 512> chunk;
  // Stops at 512 bytes, at the end of the body or at a read error, whichever comes first; a long
  // error page is cut there.
  while (body.size() < chunk.size()) {
    auto n = co_await answer.read(std::span(chunk.data(), chunk.size() - body.size()));
    if (!n || *n == 0) break;
    body.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  std::string text(trimSpace(body));
  if (text.empty()) text = answer.statusText();
  auto kind = Error::Kind::plain;
  // The kind lets callers tell these cases apart without parsing the text; any other status stays
  // plain.
  switch (answer.status()) {
    case 404: kind = Error::Kind::notFound; break;
    case 413: kind = Error::Kind::tooLarge; break;
    case 429: case 503: case 507: kind = Error::Kind::exhausted; break;
    default: break;
  }
  co_return Error("server: " + text, kind);
}

net::Task<Expected<std::string>> readAnswer(net::HttpResponse& answer) {
  // Reads up to one byte more than allowed, so that a body of exactly answerLimit bytes passes and
  // a longer one is noticed.
  ORV_CO_TRY_ASSIGN(auto body, co_await answer.readAll(answerLimit + 1));
  if (body.size() > answerLimit) {
    co_return fail("server: answer longer than " + std::to_string(answerLimit >> 20) + " MiB", Error::Kind::tooLarge);
  }
  co_return std::move(body);
}

net::Task<Expected<void>> getJson(net::Ctx ctx, std::string url,
                                  std::function<Expected<void>(const nlohmann::ordered_json&)> decode) {
  // Built apart: g++ 12 destroys braced temporaries inside co_await twice.
  net::HttpRequest req{.url = url};
  ORV_CO_TRY_ASSIGN(auto resp, co_await storeClient()->send(ctx, std::move(req)));
  if (resp->status() != 200) co_return std::unexpected(co_await httpError(*resp));
  ORV_CO_TRY_ASSIGN(auto body, co_await readAnswer(*resp));
  ORV_CO_TRY_ASSIGN(auto value, parseFirstJson(body));
  // An error from decode becomes the result of the whole request.
  co_return decode(value);
}

// Fields are read in turn and the first failure ends the decoding, so info may be partly filled
// when an error is returned.
Expected<void> fromJson(const nlohmann::ordered_json& in, Info& info) {
  ORV_TRY(jsonread::expectObject(in, "server information"));
  ORV_TRY(jsonread::get(in, "version", info.version));
  ORV_TRY(jsonread::get(in, "hostname", info.hostname));
  ORV_TRY(jsonread::get(in, "clientIp", info.clientIp));
  ORV_TRY(jsonread::get(in, "udpPort", info.udpPort));
  return {};
}

net::Task<Expected<Info>> fetchInfo(net::Ctx ctx, std::string server) {
  Info info;
  // The lambda may hold info by reference because this coroutine's frame outlives the awaited
  // call. The path is appended as it is, so server should not end in a slash.
  ORV_CO_TRY(co_await getJson(ctx, server + "/api/info", [&](const Json& j) { return fromJson(j, info); }));
  co_return info;
}

}  // namespace orvalent::client
