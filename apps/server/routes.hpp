#pragma once
// The route table: which endpoint a request goes to, or the answer that
// refuses it (wrong method, bad WebSocket request, no such path).
#include <optional>
#include <string>
#include <string_view>

#include "http_common.hpp"

namespace orvalent::server {

enum class Endpoint { upload, saveResult, note, webSocket, download, info, servers, ping, history, resultPage, staticFile };

struct Route {
  Endpoint endpoint = Endpoint::staticFile;
  std::optional<Response> refusal;  // set: send this instead
  std::string mode;                 // the WebSocket mode
};

// upgrade: the request asks for a WebSocket.
Route route(http::verb method, std::string_view path, const boost::urls::url_view& target, bool upgrade,
            const ReplyFor& to);

}  // namespace orvalent::server
