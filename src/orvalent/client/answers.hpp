#pragma once
// Reading the server's answers: bounded bodies, JSON, and errors in the
// server's own words.
#include <cstddef>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "orvalent/base/error.hpp"
#include "orvalent/net/engine.hpp"
#include "orvalent/net/http.hpp"

namespace orvalent::client {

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

}  // namespace orvalent::client
