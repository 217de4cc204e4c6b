/*
 * Builds the answers to the server's HTTP requests, from the ping and the embedded files to stored
 * results, histories and notes. Handlers that need the store check their input first, wrap the
 * blocking call in a lambda and await it through queued, so the event loop is not held up. An
 * empty outcome from queued becomes 503, and an error inside it becomes 500 or, for a full store,
 * 507. Two paths can skip that queue: the server list through its shared cache, and result pages
 * through the loop's own PgReader.
 */
#include "handlers.hpp"

#include "embedded/web_static.hpp"
#include "orvalent/base/text.hpp"
#include "pages.hpp"
#include "pg_reader.hpp"
#include "store_queue.hpp"

namespace orvalent::server {

Response storeBusy(const ReplyFor& req) {
  Response res = respond(req, http::status::service_unavailable, "the result store is busy; try again shortly");
  res.set(http::field::retry_after, "1");
  return res;
}

namespace {

Response noContent(const ReplyFor& req) {
  Response res{http::status::no_content, req.version};
  res.set(http::field::server, serverName);
  res.keep_alive(req.keepAlive);
  return res;
}

}  // namespace

Response info(const ReplyFor& req, const Shared& sh, const std::string& clientIp) {
  Json j = Json::object();
  j["version"] = version;
  j["hostname"] = sh.hostname;
  j["clientIp"] = clientIp;
  j["udpPort"] = sh.udpPort;
  j["name"] = sh.self.name;
  j["location"] = sh.self.location;
  return jsonResponse(req, http::status::ok, j);
}

namespace {

// Blocking when the store keeps the list.
ServerListCache::Answer makeServerList(Shared& sh) {
  // Without a list in the store, this server and the configured peers make up the whole answer,
  // and nothing here can fail. Otherwise the store's entries take the place of sh.self.
  if (!sh.store->keepsServerList()) return {true, serverListJson(mergeServerList({sh.self}, sh.config.peers))};
  auto entries = sh.store->listedServers(maxListedServers);
  if (!entries) {
    logError("reading the server list", entries.error());
    return {false, ""};
  }
  return {true, serverListJson(mergeServerList(*entries, sh.config.peers))};
}

ServerListCache::Answer currentServerList(Shared& sh) {
  return sh.serverList.refresh([&sh] { return makeServerList(sh); });
}

Response serverListResponse(const ReplyFor& req, const ServerListCache::Answer& a) {
  if (!a.ok) {
    // The client is told to wait one cache period, the same span for which a good answer may be
    // reused below.
    Response res = respond(req, http::status::service_unavailable, "the server list is unavailable; try again shortly");
    res.set(http::field::retry_after, std::to_string(serverListCachePeriod.count()));
    return res;
  }
  Response res = respond(req, http::status::ok, a.body, "application/json");
  res.set(http::field::cache_control, "max-age=" + std::to_string(serverListCachePeriod.count()));
  return res;
}

// The reader of the loop that runs ex, if the store has them.
std::shared_ptr<PgReader> loopReader(Shared& sh, const asio::any_io_executor& ex) {
  if (sh.pgReaders.empty()) return nullptr;
  // Readers are found by the address of the execution context behind the executor, so a coroutine
  // gets the one that belongs to the loop it runs on. No match gives null, and the caller turns to
  // the store.
  const asio::execution_context* loop = &asio::query(ex, asio::execution::context);
  for (auto& [l, reader] : sh.pgReaders) {
    if (l == loop) return reader;
  }
  return nullptr;
}

}  // namespace

// A fresh cached list is answered at once. After that the way depends on the store: if it keeps
// the list, refreshing may block and goes through queued; if not, the list is built from memory
// and make runs right here.
asio::awaitable<Response> servers(const ReplyFor& req, Shared& sh) {
  if (auto a = sh.serverList.fresh()) co_return serverListResponse(req, *a);
  auto make = [&sh] { return currentServerList(sh); };
  if (!sh.store->keepsServerList()) co_return serverListResponse(req, make());
  auto queuedMake = co_await queued(sh, make);
  if (!queuedMake) co_return storeBusy(req);
  co_return serverListResponse(req, *queuedMake);
}

Response ping(const ReplyFor& req) {
  Response res = respond(req, http::status::ok, "pong");
  res.set(http::field::cache_control, "no-store, no-cache, must-revalidate, max-age=0");
  res.set(http::field::pragma, "no-cache");
  res.set(http::field::expires, "0");
  return res;
}

Response staticFile(const ReplyFor& req, std::string_view path) {
  // path must hold at least its leading slash, as substr(1) throws on an empty view. "/app.js"
  // looks up "app.js" among the embedded files; the file system is not touched.
  std::string_view name = path == "/" ? "index.html" : path.substr(1);
  const webfiles::File* f = webfiles::find(name);
  if (f == nullptr) return respond(req, http::status::not_found, "not found");
  Response res = respond(req, http::status::ok, std::string(f->data), contentTypeFor(name));
  res.set(http::field::cache_control, "no-cache");
  if (name.ends_with(".html")) {
    // The pages may open WebSockets, hence ws: and wss:. base-uri and frame-ancestors do not fall
    // back to default-src, so they are spelled out.
    res.set("Content-Security-Policy",
            "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' data:; base-uri 'none'; "
            "frame-ancestors 'none'");
  }
  return res;
}

asio::awaitable<Response> resultPageResponse(const ReplyFor& req, Shared& sh, const std::string& id) {
  // A malformed id gets the same answer as an unknown one and costs no store call.
  if (!results::validResultId(id)) co_return respond(req, http::status::not_found, "result not found");
  std::optional<results::Result> found;
  PgRead fast;
  if (auto reader = loopReader(sh, co_await asio::this_coro::executor)) fast = co_await readResult(reader, id);
  // An answer without a result is final: found stays empty and the 404 below follows, with no
  // second look in the store. Only a read that was not answered goes on to the queue.
  if (fast.answered) {
    found = std::move(fast.result);
  } else {
    auto get = [&] { return sh.store->get(id); };
    auto queuedGet = co_await queued(sh, get);
    if (!queuedGet) co_return storeBusy(req);
    // Two layers are left here: r holds an error if the store failed, or else an optional that is
    // empty when the id is unknown.
    auto& r = *queuedGet;
    if (!r) {
      logError("reading a result", r.error());
      co_return respond(req, http::status::internal_server_error, "cannot read the result");
    }
    found = std::move(*r);
  }
  if (!found) co_return respond(req, http::status::not_found, "result not found");
  Response res = respond(req, http::status::ok, resultPage(*found), "text/html; charset=utf-8");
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
  // An empty device is allowed and reaches save as it is; only a given one must be valid.
  if (!device.empty() && !results::validDevice(device)) {
    co_return respond(req, http::status::bad_request, "invalid device");
  }
  // Set after parsing so that values sent by the client for these three fields do not count: the
  // server decides the time and its own address, and the id in the answer comes from save.
  r.id.clear();
  r.created = results::Time::now();
  r.server = sh.publicUrl;
  auto save = [&] { return sh.store->save(r, device); };
  auto queuedSave = co_await queued(sh, save);
  if (!queuedSave) co_return storeBusy(req);
  auto& id = *queuedSave;
  // A full store is an expected state with its own status and is not logged, unlike the failures
  // below. This test must come first, or they would catch it as a 500.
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
  out["created"] = results::formatRfc3339(r.created);
  out["server"] = r.server;
  co_return jsonResponse(req, http::status::created, out);
}

namespace {

// The range a history request asks for; none: the newest with their series, as always.
Expected<void> readHistoryQuery(const boost::urls::url_view& u, HistoryQuery& query) {
  auto since = param(u, "since");
  auto limit = param(u, "limit");
  if (!since && !limit) return {};
  // A range asks for long lists: summaries, and all of the range unless limited.
  query.series = false;
  // With only since given, this cap stays in force; "limit=10" alone lowers it to 10 and leaves
  // since unset.
  query.limit = Store::maxHistoryLimit;
  if (since) {
    auto t = results::parseRfc3339(*since);
    if (!t) return fail("invalid since: expected an RFC 3339 time");
    query.since = *t;
  }
  if (limit) {
    // Zero and anything above the maximum are refused, not clamped, so the cast below cannot lose
    // bits.
    auto n = parseBytes(*limit);  // decimal digits only, no overflow
    if (!n || *n < 1 || *n > Store::maxHistoryLimit) {
      return fail("invalid limit: expected 1 to " + std::to_string(Store::maxHistoryLimit));
    }
    query.limit = static_cast<std::size_t>(*n);
  }
  return {};
}

}  // namespace

asio::awaitable<Response> history(const ReplyFor& req, http::verb method, Shared& sh,
                                  const boost::urls::url_view& u) {
  // A missing device becomes an empty one and is judged by validDevice like the rest.
  std::string device = param(u, "device").value_or("");
  if (!results::validDevice(device)) co_return respond(req, http::status::bad_request, "invalid device");
  // Deleting covers the device's history without regard to since and limit, which are read only
  // further down.
  if (method == http::verb::delete_) {
    auto clear = [&] { return sh.store->clearHistory(device); };
    auto queuedClear = co_await queued(sh, clear);
    if (!queuedClear) co_return storeBusy(req);
    auto& ok = *queuedClear;
    if (!ok) {
      logError("clearing a history", ok.error());
      co_return respond(req, http::status::internal_server_error, "cannot clear the history");
    }
    co_return noContent(req);
  }
  HistoryQuery query;
  if (auto ok = readHistoryQuery(u, query); !ok) co_return respond(req, http::status::bad_request, ok.error().message());
  auto read = [&] { return sh.store->history(device, query); };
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

namespace {

struct NoteChange {
  std::string id, device, note;
};

// The body of a note's change, checked; the error is the answer's text.
Expected<NoteChange> readNoteChange(const std::string& body) {
  // The steps return at the first failure, so the shape of the body is settled before the contents
  // are judged, and the client sees one message at a time.
  ORV_TRY_ASSIGN(auto j, parseJson(body));
  ORV_TRY(jsonread::expectObject(j, "note change"));
  NoteChange c;
  ORV_TRY(jsonread::get(j, "id", c.id));
  ORV_TRY(jsonread::get(j, "device", c.device));
  ORV_TRY(jsonread::get(j, "note", c.note));
  if (!results::validResultId(c.id)) return fail("invalid id");
  if (!results::validDevice(c.device)) return fail("invalid device");
  if (!results::validNote(c.note)) return fail("invalid note");
  return c;
}

}  // namespace

asio::awaitable<Response> changeNote(const ReplyFor& req, Shared& sh, const std::string& body) {
  auto c = readNoteChange(body);
  if (!c) co_return respond(req, http::status::bad_request, c.error().message());
  // The lambda borrows c, which lives in this coroutine's frame and so stays in place while the
  // call is awaited.
  auto change = [&] { return sh.store->setNote(c->id, c->device, c->note); };
  auto queuedChange = co_await queued(sh, change);
  if (!queuedChange) co_return storeBusy(req);
  // changed is an error if the store failed; otherwise its value tells whether a note was changed,
  // and false leads to the 404 below.
  auto& changed = *queuedChange;
  if (!changed && changed.error().is(Error::Kind::exhausted)) {
    co_return respond(req, http::status::insufficient_storage, "the result store is full: notes cannot be changed");
  }
  if (!changed) {
    logError("changing a note", changed.error());
    co_return respond(req, http::status::internal_server_error, "cannot change the note");
  }
  // Whether the identifier is unknown or another device's stays unsaid.
  if (!*changed) co_return respond(req, http::status::not_found, "result not found");
  co_return noContent(req);
}

}  // namespace orvalent::server
