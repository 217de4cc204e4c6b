#pragma once
// The client side of the server's result store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalent/base/error.hpp"
#include "orvalent/net/engine.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::client {

// The result plus "device" (left out when empty), as one flat JSON object.
Expected<std::string> saveRecordJson(const results::Result& result, const std::string& device);

// What the store says of a result it kept. Older servers name only the id:
// created is then the zero time and server empty.
struct StoredResult {
  std::string id;
  results::Time created;
  std::string server;
};

net::Task<Expected<StoredResult>> saveResult(net::Ctx ctx, std::string server, std::string device,
                                             results::Result result);
// Which of a device's results to ask for. Without since and limit: the
// server's newest results with their series, as servers have always answered.
struct HistoryQuery {
  std::optional<results::Time> since;  // only results stored at or after it
  std::int64_t limit = 0;              // at most this many, newest first; 0: the server's default
};

net::Task<Expected<std::vector<results::Result>>> history(net::Ctx ctx, std::string server, std::string device,
                                                          HistoryQuery query = {});
// Sets, changes or (with an empty note) removes the note of a result this device stored.
net::Task<Expected<void>> setNote(net::Ctx ctx, std::string server, std::string device, std::string id,
                                  std::string note);
net::Task<Expected<void>> clearHistory(net::Ctx ctx, std::string server, std::string device);

// The page of a stored result.
std::string resultUrl(std::string_view server, std::string_view id);

}  // namespace orvalent::client
