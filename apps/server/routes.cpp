/*
 * Matches a request's path against a fixed table and gives either an endpoint or a ready refusal.
 * The first entry whose path fits decides, and the method and the WebSocket conditions are checked
 * after that; a path outside the table is left to the static files.
 */
#include "routes.hpp"

#include <array>

namespace orvalent::server {

namespace {

struct Entry {
  std::string_view path;
  bool prefix;
  Endpoint endpoint;
  std::string_view allow;  // the methods, as the Allow header names them
};

constexpr std::array<Entry, 10> table{{
    {"/api/upload", false, Endpoint::upload, "POST"},
    {"/api/results", false, Endpoint::saveResult, "POST"},
    {"/api/note", false, Endpoint::note, "PUT"},
    {"/ws", false, Endpoint::webSocket, "GET"},
    {"/api/download", false, Endpoint::download, "GET"},
    {"/api/info", false, Endpoint::info, "GET"},
    {"/api/servers", false, Endpoint::servers, "GET"},
    {"/api/ping", false, Endpoint::ping, "GET"},
    {"/api/history", false, Endpoint::history, "GET, DELETE"},
    {"/r/", true, Endpoint::resultPage, "GET"},
}};

// Compares whole names: "GET, DELETE" is cut at the comma into GET and, past the space, DELETE.
bool allows(std::string_view allow, http::verb method) {
  std::string_view name = http::to_string(method);
  for (std::size_t at = 0; at < allow.size();) {
    auto end = allow.find(',', at);
    if (end == std::string_view::npos) end = allow.size();
    if (allow.substr(at, end - at) == name) return true;
    at = end + 1;
    while (at < allow.size() && allow[at] == ' ') ++at;
  }
  return false;
}

// The endpoint keeps its default here, so a caller has to look at refusal first.
Route refuse(Response res) {
  Route r;
  r.refusal = std::move(res);
  return r;
}

}  // namespace

Route route(http::verb method, std::string_view path, const boost::urls::url_view& target, bool upgrade,
            const ReplyFor& to) {
  for (const auto& e : table) {
    // "/r/abc" fits the prefix entry, but "/api/ping/" does not equal "/api/ping" and falls
    // through.
    if (e.prefix ? !path.starts_with(e.path) : path != e.path) continue;
    if (!allows(e.allow, method)) return refuse(methodNotAllowed(to, e.allow));
    Route r;
    r.endpoint = e.endpoint;
    if (e.endpoint == Endpoint::webSocket) {
      r.mode = param(target, "mode").value_or("");
      if (r.mode != "echo" && r.mode != "download" && r.mode != "upload") {
        return refuse(respond(to, http::status::bad_request, "mode must be echo, download or upload"));
      }
      if (!upgrade) return refuse(respond(to, http::status::bad_request, "expected a WebSocket upgrade"));
    }
    return r;
  }
  // A GET may still name a static file; other methods have nothing to reach here.
  if (method != http::verb::get) return refuse(respond(to, http::status::not_found, "not found"));
  return Route{};
}

}  // namespace orvalent::server
