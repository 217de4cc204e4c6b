#pragma once
// What the server's HTTP parts share: Beast's types, the answer helpers and
// the limits more than one part applies.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/url_view.hpp>

#include "orvalent/base/drop_buffer.hpp"
#include "orvalent/base/error.hpp"
#include "orvalent/base/json.hpp"
#include "orvalent/base/turn.hpp"
#include "orvalent/version.hpp"

namespace orvalent::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto ioTimeout = 30s;  // without progress while an answer moves
inline constexpr std::uint64_t maxTransfer = 1ull << 30;  // largest download and upload
inline constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

inline const std::string serverName = std::string("orvalent-server/") + version;

using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

// What an answer needs from its request, whatever the request's body type.
struct ReplyFor {
  unsigned version = 11;
  bool keepAlive = false;

  template <class Body>
  static ReplyFor of(const http::request<Body>& req) {
    return {req.version(), req.keep_alive()};
  }
};

Response respond(const ReplyFor& req, http::status status, std::string body,
                 std::string_view type = "text/plain; charset=utf-8");
Response jsonResponse(const ReplyFor& req, http::status status, const Json& value);
Response methodNotAllowed(const ReplyFor& req, std::string_view allow);
// The value of a query key, decoded ("+" is a space); nullopt when absent.
std::optional<std::string> param(const boost::urls::url_view& u, std::string_view key);
// A whole decimal number and nothing else.
std::optional<std::uint64_t> parseBytes(std::string_view s);
void logError(std::string_view what, const Error& e);

// Bytes read into this thread's drop buffer (orvalent/base/drop_buffer.hpp):
// valid until the caller suspends.
struct Dropped {
  boost::system::error_code ec;
  std::span<std::uint8_t> bytes;
};
// Reads at most want (1 to dropBufferBytes) bytes the moment s has some,
// waiting as long as it takes; the caller bounds the wait by cancelling it.
// A read in flight would hold the buffer, so the socket is only waited on.
boost::asio::awaitable<Dropped> readDropped(tcp::socket& s, std::size_t want);

// Lets what waits on this loop run first (orvalent/base/turn.hpp).
boost::asio::awaitable<void> yieldTurn();

// The largest segment the connection sends; 0 when the system does not say.
std::size_t segmentBytes(tcp::socket& s);

// step cut down to whole segments, or step itself when no segment fits. A
// write that ends inside a segment leaves a short one behind, pushed out on
// its own: on loopback that cost the receiver a quarter more per byte.
inline std::size_t wholeSegments(std::size_t step, std::size_t segment) {
  return segment == 0 || segment > step ? step : step / segment * segment;
}

// Ends a connection so that a peer still sending sees our last bytes: closing
// with unread data would reset the connection and could destroy them in
// flight. Made for beast::tcp_stream and beast::ssl_stream<beast::tcp_stream>.
template <class Stream>
boost::asio::awaitable<void> closeGently(Stream& s);

}  // namespace orvalent::server
