#pragma once
// The endpoints that answer from what the request says and the server knows,
// without touching a socket: each takes the request's parts and gives the
// response, so they are tested without the network.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core.hpp"
#include "http_common.hpp"

namespace orvalent::server {

// GET /api/info
Response info(const ReplyFor& req, const Shared& sh, const std::string& clientIp);
// GET /api/servers
boost::asio::awaitable<Response> servers(const ReplyFor& req, Shared& sh);
// GET /api/ping
Response ping(const ReplyFor& req);
// GET of a file of the browser page; "/" is index.html.
Response staticFile(const ReplyFor& req, std::string_view path);
// GET /r/<id>
boost::asio::awaitable<Response> resultPageResponse(const ReplyFor& req, Shared& sh, const std::string& id);
// POST /api/results with its body read
boost::asio::awaitable<Response> saveResult(const ReplyFor& req, Shared& sh, const std::string& body);
// GET and DELETE /api/history
boost::asio::awaitable<Response> history(const ReplyFor& req, http::verb method, Shared& sh,
                                         const boost::urls::url_view& u);
// PUT /api/note with its body read
boost::asio::awaitable<Response> changeNote(const ReplyFor& req, Shared& sh, const std::string& body);

}  // namespace orvalent::server
