#pragma once
// The client side of the server's result store.
#include <string>
#include <string_view>
#include <vector>

#include "orvalent/base/error.hpp"
#include "orvalent/net/engine.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::client {

// The result plus "device" (left out when empty), as one flat JSON object.
Expected<std::string> saveRecordJson(const results::Result& result, const std::string& device);

net::Task<Expected<std::string>> saveResult(net::Ctx ctx, std::string server, std::string device,
                                            results::Result result);
net::Task<Expected<std::vector<results::Result>>> history(net::Ctx ctx, std::string server, std::string device);
net::Task<Expected<void>> clearHistory(net::Ctx ctx, std::string server, std::string device);

// The page of a stored result.
std::string resultUrl(std::string_view server, std::string_view id);

}  // namespace orvalent::client
