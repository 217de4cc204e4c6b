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


// The error for an answer with an unexpected status, in the server's own words.
net::Task<Error> httpError(net::HttpResponse& answer);

// The most of an answer (server information, history, the save answer) read
// into memory; a longer one is an error, whatever the server sends.
inline constexpr std::size_t answerLimit = 4 << 20;

// A history of a range or with a limit: up to 5000 summaries.
inline constexpr std::size_t longHistoryLimit = 16 << 20;

// Reads an answer's body whole, at most limit bytes.
net::Task<Expected<std::string>> readAnswer(net::HttpResponse& answer, std::size_t limit = answerLimit);

// GET through the shared store client; status 200 bodies (at most limit bytes)
// are decoded as one JSON value (anything after it is not read) and handed to decode.
net::Task<Expected<void>> getJson(net::Ctx ctx, std::string url,
                                  std::function<Expected<void>(const nlohmann::ordered_json&)> decode,
                                  std::size_t limit = answerLimit);

}  // namespace orvalent::client
