#pragma once
// Helpers shared by the measuring code, and the plain server requests.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "orvalent/base/error.hpp"
#include "orvalent/net/engine.hpp"
#include "orvalent/net/http.hpp"

namespace orvalent::client {

// A random 64-bit number in base 36 (digits and small letters, no padding).
std::string nonce();

// 1 MiB from the system's secure random source, made once, only read afterwards.
std::span<const std::uint8_t> uploadPayload();

// The one HTTP client of the program for server information and the result
// store: 15 s per request, otherwise the usual defaults.
net::HttpProfile storeProfile();
net::HttpClientPtr storeClient();
// Replaces the shared client (tests shorten its limits this way).
void setStoreClient(net::HttpClientPtr client);

// The measurement client of one run.
net::HttpProfile testProfile();
net::HttpClientPtr newTestClient();

// GET through the shared store client; status 200 bodies are decoded as one JSON
// value (anything after it is not read) and handed to decode.
net::Task<Expected<void>> getJson(net::Ctx ctx, std::string url,
                                  std::function<Expected<void>(const nlohmann::ordered_json&)> decode);

// The error for an answer with an unexpected status, in the server's own words.
net::Task<Error> httpError(net::HttpResponse& answer);

// The most of an answer (server information, history, the save answer) read
// into memory; a longer one is an error, whatever the server sends.
inline constexpr std::size_t answerLimit = 4 << 20;

// Reads an answer's body whole, at most answerLimit bytes.
net::Task<Expected<std::string>> readAnswer(net::HttpResponse& answer);

struct Info {
  std::string version;
  std::string hostname;
  std::string clientIp;
  std::int64_t udpPort = 0;
};

Expected<void> fromJson(const nlohmann::ordered_json& in, Info& info);

net::Task<Expected<Info>> fetchInfo(net::Ctx ctx, std::string server);

}  // namespace orvalent::client
