#include "handlers.hpp"

#include "embedded/web_static.hpp"
#include "orvalent/base/text.hpp"
#include "pages.hpp"
#include "store_queue.hpp"

namespace orvalent::server {

Response storeBusy(const ReplyFor& req) {
  Response res = respond(req, http::status::service_unavailable, "the result store is busy; try again shortly");
  res.set(http::field::retry_after, "1");
  return res;
}

Response info(const ReplyFor& req, const Shared& sh, const std::string& clientIp) {
  Json j = Json::object();
  j["version"] = version;
  j["hostname"] = sh.hostname;
  j["clientIp"] = clientIp;
  j["udpPort"] = sh.udpPort;
  return jsonResponse(req, http::status::ok, j);
}

Response ping(const ReplyFor& req) {
  Response res = respond(req, http::status::ok, "pong");
  res.set(http::field::cache_control, "no-store, no-cache, must-revalidate, max-age=0");
  res.set(http::field::pragma, "no-cache");
  res.set(http::field::expires, "0");
  return res;
}

Response staticFile(const ReplyFor& req, std::string_view path) {
  std::string_view name = path == "/" ? "index.html" : path.substr(1);
  const webfiles::File* f = webfiles::find(name);
  if (f == nullptr) return respond(req, http::status::not_found, "not found");
  Response res = respond(req, http::status::ok, std::string(f->data), contentTypeFor(name));
  res.set(http::field::cache_control, "no-cache");
  if (name.ends_with(".html")) {
    res.set("Content-Security-Policy",
            "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' data:; base-uri 'none'; "
            "frame-ancestors 'none'");
  }
  return res;
}

asio::awaitable<Response> resultPageResponse(const ReplyFor& req, Shared& sh, const std::string& id) {
  if (!results::validResultId(id)) co_return respond(req, http::status::not_found, "result not found");
  auto get = [&] { return sh.store->get(id); };
  auto queuedGet = co_await queued(sh, get);
  if (!queuedGet) co_return storeBusy(req);
  auto& r = *queuedGet;
  if (!r) {
    logError("reading a result", r.error());
    co_return respond(req, http::status::internal_server_error, "cannot read the result");
  }
  if (!r->has_value()) co_return respond(req, http::status::not_found, "result not found");
  Response res = respond(req, http::status::ok, resultPage(**r), "text/html; charset=utf-8");
  res.set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data:; base-uri 'none'; frame-ancestors 'none'");
  co_return res;
}

asio::awaitable<Response> saveResult(const ReplyFor& req, Shared& sh, const std::string& body) {
  auto j = parseJson(body);
  if (!j) co_return respond(req, http::status::bad_request, j.error().message());
  results::Result r;
  if (auto ok = results::fromJson(*j, r); !ok) co_return respond(req, http::status::bad_request, ok.error().message());
  std::string device;
  if (auto ok = jsonread::get(*j, "device", device); !ok) {
    co_return respond(req, http::status::bad_request, ok.error().message());
  }
  if (auto ok = r.validate(); !ok) co_return respond(req, http::status::bad_request, ok.error().message());
  if (!device.empty() && !results::validDevice(device)) {
    co_return respond(req, http::status::bad_request, "invalid device");
  }
  r.id.clear();
  r.created = results::Time::now();
  r.server = sh.publicUrl;
  auto save = [&] { return sh.store->save(r, device); };
  auto queuedSave = co_await queued(sh, save);
  if (!queuedSave) co_return storeBusy(req);
  auto& id = *queuedSave;
  if (!id && id.error().is(Error::Kind::exhausted)) {
    co_return respond(req, http::status::insufficient_storage,
                      "the result store is full: new results cannot be stored; stored results can still be read");
  }
  if (!id) {
    logError("storing a result", id.error());
    co_return respond(req, http::status::internal_server_error, "cannot store the result");
  }
  Json out = Json::object();
  out["id"] = *id;
  co_return jsonResponse(req, http::status::created, out);
}

asio::awaitable<Response> history(const ReplyFor& req, http::verb method, Shared& sh,
                                  const boost::urls::url_view& u) {
  std::string device = param(u, "device").value_or("");
  if (!results::validDevice(device)) co_return respond(req, http::status::bad_request, "invalid device");
  if (method == http::verb::delete_) {
    auto clear = [&] { return sh.store->clearHistory(device); };
    auto queuedClear = co_await queued(sh, clear);
    if (!queuedClear) co_return storeBusy(req);
    auto& ok = *queuedClear;
    if (!ok) {
      logError("clearing a history", ok.error());
      co_return respond(req, http::status::internal_server_error, "cannot clear the history");
    }
    Response res{http::status::no_content, req.version};
    res.set(http::field::server, serverName);
    res.keep_alive(req.keepAlive);
    co_return res;
  }
  auto read = [&] { return sh.store->history(device); };
  auto queuedRead = co_await queued(sh, read);
  if (!queuedRead) co_return storeBusy(req);
  auto& list = *queuedRead;
  if (!list) {
    logError("reading a history", list.error());
    co_return respond(req, http::status::internal_server_error, "cannot read the history");
  }
  Json arr = Json::array();
  for (const auto& r : *list) arr.push_back(results::toJson(r));
  co_return jsonResponse(req, http::status::ok, arr);
}

}  // namespace orvalent::server
