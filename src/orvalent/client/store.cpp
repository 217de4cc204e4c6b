/*
 * Talks to the server's result store over HTTP: it saves a result, reads a device's history,
 * changes a note and clears the history. The calls that change something accept one status as
 * success, 201 for a save and 204 for the others, and turn any other into an error. Saving and
 * changing a note encode the body first, so an encoding failure sends nothing. The server text is
 * joined to the paths as it stands, so it must not end in a slash.
 */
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

namespace {

// The server's public address is an address: anything longer is not one.
constexpr std::size_t serverTextLimit = 2048;

// The save answer's "created" and "server", when the server sent them as they
// should be: the result is stored either way, so anything else is left out.
void readStoredDetails(const Json& j, StoredResult& out) {
  std::string created, server;
  // A time that does not parse leaves created at its initial value and does not fail the save.
  if (jsonread::get(j, "created", created) && !created.empty()) {
    if (auto t = results::parseRfc3339(created)) out.created = *t;
  }
  if (jsonread::get(j, "server", server) && server.size() <= serverTextLimit) out.server = std::move(server);
}

// since and limit are added independently; with neither, only the device is sent. A limit of 0 or
// below is left out, which leaves the number to the server.
std::string historyUrl(const std::string& server, const std::string& device, const HistoryQuery& query) {
  std::string url = server + "/api/history?device=" + queryEscape(device);
  // An RFC 3339 offset can hold a plus sign, which a query may read as a space unless escaped.
  if (query.since) url += "&since=" + queryEscape(results::formatRfc3339(*query.since));
  if (query.limit > 0) url += "&limit=" + std::to_string(query.limit);
  return url;
}

// An empty note is still written as a member, unlike an empty device in saveRecordJson, because
// sending it empty is how a note is removed.
Expected<std::string> noteChangeJson(const std::string& id, const std::string& device, const std::string& note) {
  Json j = Json::object();
  j["id"] = id;
  j["device"] = device;
  j["note"] = note;
  return encodeJson(j);
}

}  // namespace

net::Task<Expected<StoredResult>> saveResult(net::Ctx ctx, std::string server, std::string device,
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
  StoredResult stored;
  // A failure to read the id fails the call, while faults in the details read after it do not.
  ORV_CO_TRY(jsonread::get(j, "id", stored.id));
  readStoredDetails(j, stored);
  co_return stored;
}

net::Task<Expected<std::vector<results::Result>>> history(net::Ctx ctx, std::string server, std::string device,
                                                          HistoryQuery query) {
  std::vector<results::Result> list;
  // A range is answered with summaries, up to a few thousand of them.
  std::size_t limit = query.since || query.limit > 0 ? longHistoryLimit : answerLimit;
  // Captures list by reference, which holds because this coroutine's frame stays in place while
  // getJson is awaited.
  auto decode = [&](const Json& j) -> Expected<void> {
    // A JSON null stands for an empty history, and a null item below for a default Result that
    // keeps its place in the list.
    if (j.is_null()) return {};
    if (!j.is_array()) return fail("json: cannot read history: not a list");
    for (const auto& item : j) {
      results::Result res;
      if (!item.is_null()) ORV_TRY(results::fromJson(item, res));
      list.push_back(std::move(res));
    }
    return {};
  };
  auto r = co_await getJson(ctx, historyUrl(server, device, query), decode, limit);
  // Results decoded before a failure are dropped: the caller gets the whole list or an error.
  if (!r) co_return std::unexpected(r.error());
  co_return list;
}

net::Task<Expected<void>> clearHistory(net::Ctx ctx, std::string server, std::string device) {
  net::HttpRequest req{.method = "DELETE", .url = server + "/api/history?device=" + queryEscape(device)};
  ORV_CO_TRY_ASSIGN(auto resp, co_await storeClient()->send(ctx, std::move(req)));
  if (resp->status() != 204) co_return std::unexpected(co_await httpError(*resp));
  co_return Expected<void>{};
}

net::Task<Expected<void>> setNote(net::Ctx ctx, std::string server, std::string device, std::string id,
                                  std::string note) {
  ORV_CO_TRY_ASSIGN(auto body, noteChangeJson(id, device, note));
  net::HttpRequest req{.method = "PUT", .url = server + "/api/note",
                       .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  ORV_CO_TRY_ASSIGN(auto resp, co_await storeClient()->send(ctx, std::move(req)));
  if (resp->status() != 204) co_return std::unexpected(co_await httpError(*resp));
  co_return Expected<void>{};
}

}  // namespace orvalent::client
