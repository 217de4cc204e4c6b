#pragma once
// The WebSocket modes: echo for latency, download and upload for throughput.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http_common.hpp"
#include "server.hpp"

namespace orvalent::server {

// Takes over a connection whose request asked for a WebSocket in one of the
// modes and serves it to its end; made for beast::tcp_stream and
// beast::ssl_stream<beast::tcp_stream>.
template <class Stream>
boost::asio::awaitable<void> serveWebSocket(Stream stream, Request req, std::string mode, const Config& config);

}  // namespace orvalent::server
