/*
 * Fetches a server's description over HTTP and decodes it field by field into an Info.
 */
#include "orvalent/client/server_info.hpp"

#include "orvalent/base/json.hpp"
#include "orvalent/client/answers.hpp"

namespace orvalent::client {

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
  // The lambda writes into info in this frame, which stays alive because the request is awaited
  // here.
  ORV_CO_TRY(co_await getJson(ctx, server + "/api/info", [&](const Json& j) { return fromJson(j, info); }));
  co_return info;
}

}  // namespace orvalent::client
