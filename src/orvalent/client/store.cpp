#include "orvalent/client/store.hpp"

#include "orvalent/base/json.hpp"
#include "orvalent/base/text.hpp"
#include "orvalent/client/answers.hpp"
#include "orvalent/client/http_clients.hpp"
#include "orvalent/results/export.hpp"

namespace orvalent::client {

std::string resultUrl(std::string_view server, std::string_view id) { return results::resultUrl(server, id); }

Expected<std::string> saveRecordJson(const results::Result& result, const std::string& device) {
  Json j = results::toJson(result);
  if (!device.empty()) j["device"] = device;
  return encodeJson(j);
}

net::Task<Expected<std::string>> saveResult(net::Ctx ctx, std::string server, std::string device,
                                            results::Result result) {
  ORV_CO_TRY_ASSIGN(auto body, saveRecordJson(result, device));
  net::HttpRequest req{.method = "POST", .url = server + "/api/results",
                       .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  ORV_CO_TRY_ASSIGN(auto resp, co_await storeClient()->send(ctx, std::move(req)));
  if (resp->status() != 201) co_return std::unexpected(co_await httpError(*resp));
  ORV_CO_TRY_ASSIGN(auto text, co_await readAnswer(*resp));
  // Read as every other answer is: the first JSON value, so that a stored
  // result is not reported as a failed save over what trails it.
  ORV_CO_TRY_ASSIGN(auto j, parseFirstJson(text));
  ORV_CO_TRY(jsonread::expectObject(j, "save answer"));
  std::string id;
  ORV_CO_TRY(jsonread::get(j, "id", id));
  co_return id;
}

net::Task<Expected<std::vector<results::Result>>> history(net::Ctx ctx, std::string server, std::string device,
                                                          HistoryQuery) {
  std::vector<results::Result> list;
  auto r = co_await getJson(ctx, server + "/api/history?device=" + queryEscape(device), [&](const Json& j) -> Expected<void> {
    if (j.is_null()) return {};
    if (!j.is_array()) return fail("json: cannot read history: not a list");
    for (const auto& item : j) {
      results::Result res;
      if (!item.is_null()) ORV_TRY(results::fromJson(item, res));
      list.push_back(std::move(res));
    }
    return {};
  });
  if (!r) co_return std::unexpected(r.error());
  co_return list;
}

net::Task<Expected<void>> clearHistory(net::Ctx ctx, std::string server, std::string device) {
  net::HttpRequest req{.method = "DELETE", .url = server + "/api/history?device=" + queryEscape(device)};
  ORV_CO_TRY_ASSIGN(auto resp, co_await storeClient()->send(ctx, std::move(req)));
  if (resp->status() != 204) co_return std::unexpected(co_await httpError(*resp));
  co_return Expected<void>{};
}

net::Task<Expected<void>> setNote(net::Ctx, std::string, std::string, std::string, std::string) {
  co_return fail("changing a note is not built yet");
}

}  // namespace orvalent::client
