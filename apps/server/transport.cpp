// The server's transport: accepting (TLS included), per-address shares, the
// request loop that reads heads and bodies and writes answers, and closing.
// What each request gets is decided by the route table and the handlers.
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include "core.hpp"
#include "handlers.hpp"
#include "http_common.hpp"
#include "orvalent/base/random.hpp"
#include "routes.hpp"
#include "ws_modes.hpp"

namespace orvalent::server {

namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto handshakeTimeout = 10s;  // TLS
constexpr auto lingerTimeout = 2s;      // draining a body left unread before closing
constexpr std::uint32_t headerLimit = 8 * 1024;
// The most a connection's read buffer holds: request heads, chunk lines and
// trailers must fit; a body is never held whole in it.
constexpr std::size_t readLimit = 128 * 1024;
constexpr std::uint64_t resultLimit = 1ull << 20;
constexpr std::size_t lingerLimit = 4 << 20;
constexpr std::size_t downloadStepBytes = 1 << 20;  // the most one write of a download hands over

// A body of N bytes cut from the random block; nothing is allocated per request.
struct RandomBody {
  using value_type = std::uint64_t;
  static std::uint64_t size(value_type n) { return n; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& n) : left_(n) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (left_ == 0) return boost::none;
      auto block = randomBlock();
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, block.size() - off_));
      asio::const_buffer b(block.data() + off_, n);
      off_ = (off_ + n) % block.size();
      left_ -= n;
      return std::make_pair(b, left_ > 0);
    }

   private:
    std::uint64_t left_;
    std::size_t off_ = 0;
  };
};

// Counts the bytes of a body and keeps none of them.
struct DiscardBody {
  using value_type = std::uint64_t;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& n) : n_(n) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t k = asio::buffer_size(buffers);
      n_ += k;
      return k;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& n_;
  };
};

// ---- closing --------------------------------------------------------------

void shutdownSend(beast::tcp_stream& s) {
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> shutdownSend(beast::ssl_stream<beast::tcp_stream>& s) {
  beast::get_lowest_layer(s).expires_after(lingerTimeout);
  co_await s.async_shutdown(tuple);
}

// ---- writing --------------------------------------------------------------

// Hands the socket what the serializer has next and fits, at most most
// bytes, without waiting.
template <class Body>
void writeNext(http::response_serializer<Body>& sr, tcp::socket& sock, beast::error_code& ec,
               std::size_t most = std::numeric_limits<std::size_t>::max()) {
  std::size_t n = 0;
  sr.next(ec, [&](beast::error_code& e, const auto& buffers) {
    n = sock.write_some(beast::buffers_prefix(most, buffers), e);
  });
  turnMoved(n);
  if (!ec) sr.consume(n);
}

template <class Stream, class Body>
asio::awaitable<bool> send(Stream& s, http::response<Body>& res) {
  const auto by = std::chrono::steady_clock::now() + ioTimeout;
  http::response_serializer<Body> sr{res};
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    // What the socket takes at once is written here, which is all of most
    // answers: an operation would arm a timer before the write and hand its
    // end to the scheduler after it.
    auto& sock = s.socket();
    beast::error_code ec;
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    while (!ec && !sr.is_done()) writeNext(sr, sock, ec);
    if (!ec) co_return res.keep_alive();
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  }
  beast::get_lowest_layer(s).expires_at(by);
  auto [ec, n] = co_await http::async_write(s, sr, tuple);
  co_return !ec && res.keep_alive();
}

template <class Stream, class Body>
asio::awaitable<bool> sendContinue(Stream& s, const http::request<Body>& req) {
  if (!beast::iequals(req[http::field::expect], "100-continue")) co_return true;
  http::response<http::empty_body> res{http::status::continue_, req.version()};
  beast::get_lowest_layer(s).expires_after(ioTimeout);
  auto [ec, n] = co_await http::async_write(s, res, tuple);
  co_return !ec;
}

// ---- bodies ---------------------------------------------------------------

enum class BodyEnd { done, tooLarge, failed };

// The time limits of one transfer: a body must bring at least floor bytes in
// every window (a trickle would hold the connection for ever), and no
// transfer outlasts its end.
class Pace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pace(const Config& c)
      : window_(c.slowWindow), floor_(c.slowFloor), mark_(Clock::now()), end_(mark_ + c.maxTransfer) {}

  // The deadline of the next read.
  Clock::time_point readBy() const { return std::min(mark_ + window_, end_); }
  // The deadline of the next write, which only the transfer's end bounds.
  Clock::time_point writeBy() const { return std::min(Clock::now() + ioTimeout, end_); }

  // A wait for room to write begins or ends; one that lasts ioTimeout is a stall.
  void waitBegins() {
    waitingSince_ = Clock::now();
    waiting_ = true;
  }
  void waitEnds() { waiting_ = false; }
  // The deadline of the wait under way, or of one beginning now.
  Clock::time_point waitBy() const { return std::min((waiting_ ? waitingSince_ : Clock::now()) + ioTimeout, end_); }

  void got(std::size_t n) {
    since_ += n;
    if (since_ >= floor_) {
      mark_ = Clock::now();
      since_ = 0;
    }
  }

 private:
  Clock::duration window_;
  std::size_t floor_;
  std::size_t since_ = 0;
  Clock::time_point mark_;
  Clock::time_point end_;
  Clock::time_point waitingSince_;
  bool waiting_ = false;
};

template <class Stream, class Body>
asio::awaitable<BodyEnd> readBody(Stream& s, beast::flat_buffer& buf, http::request_parser<Body>& p,
                                  std::uint64_t limit, Pace& pace) {
  if (auto n = p.content_length(); n && *n > limit) co_return BodyEnd::tooLarge;
  p.body_limit(limit);
  if (!p.is_done()) {
    bool sent = co_await sendContinue(s, p.get());
    if (!sent) co_return BodyEnd::failed;
  }
  buf.reserve(64 * 1024);  // the parser reads what fits in the buffer's spare room
  while (!p.is_done()) {
    beast::get_lowest_layer(s).expires_at(pace.readBy());
    auto [ec, n] = co_await http::async_read_some(s, buf, p, tuple);
    if (ec == http::error::body_limit) co_return BodyEnd::tooLarge;
    if (ec) co_return BodyEnd::failed;
    pace.got(n);
  }
  co_return BodyEnd::done;
}

constexpr std::size_t uploadChunkBytes = 256 * 1024;

// Reads and counts the left bytes of a body on a plain connection, each read
// into the thread's drop buffer.
asio::awaitable<BodyEnd> dropBody(tcp::socket& s, std::uint64_t left, std::uint64_t& received, Pace& pace) {
  while (left > 0) {
    auto got = co_await readDropped(s, static_cast<std::size_t>(std::min<std::uint64_t>(left, dropBufferBytes)));
    if (got.ec) co_return BodyEnd::failed;
    left -= got.bytes.size();
    received += got.bytes.size();
    pace.got(got.bytes.size());
  }
  co_return BodyEnd::done;
}

// Ends once the deadline that by gives has passed: the read or write beside
// it is late. One timer per body, where Beast's deadline per read or write
// costs a timer each.
asio::awaitable<void> deadline(const Pace& pace, Pace::Clock::time_point (Pace::*by)() const) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at((pace.*by)());
    auto [ec] = co_await timer.async_wait(tuple);
    if (ec || Pace::Clock::now() >= (pace.*by)()) co_return;
  }
}

// Counts and drops an upload body. One of declared length is read straight
// from the connection in large pieces: the parser reads at most a few
// kilobytes at a time, which costs ten times the processor time. The parser
// still handles chunked bodies.
template <class Stream>
asio::awaitable<BodyEnd> discardBody(Stream& s, beast::flat_buffer& buf, http::request_parser<http::empty_body>& hp,
                                     std::unique_ptr<char[]>& chunk, std::uint64_t& received, Pace& pace) {
  auto length = hp.content_length();
  if (!length || hp.chunked()) {
    http::request_parser<DiscardBody> p{std::move(hp)};
    auto end = co_await readBody(s, buf, p, maxTransfer, pace);
    received = p.get().body();
    co_return end;
  }
  if (*length > maxTransfer) co_return BodyEnd::tooLarge;
  if (*length == 0) co_return BodyEnd::done;
  bool sent = co_await sendContinue(s, hp.get());
  if (!sent) co_return BodyEnd::failed;
  std::uint64_t left = *length;
  auto early = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
  buf.consume(early);
  left -= early;
  received = early;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    auto end = co_await (dropBody(s.socket(), left, received, pace) || deadline(pace, &Pace::readBy));
    co_return end.index() == 0 ? std::get<0>(end) : BodyEnd::failed;
  }
  // Kept for the connection's next upload: a fresh one cost a mapping, page
  // faults and zeroing per request.
  if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(uploadChunkBytes);
  while (left > 0) {
    beast::get_lowest_layer(s).expires_at(pace.readBy());
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, uploadChunkBytes));
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk.get(), want), tuple);
    if (ec) co_return BodyEnd::failed;
    left -= n;
    received += n;
    pace.got(n);
  }
  co_return BodyEnd::done;
}

// Sends a download on a plain connection. A write that fits is made at once,
// not as an operation through the scheduler with a timer of its own; only a
// wait for room suspends, and the caller bounds it (Pace::waitBy).
asio::awaitable<bool> sendPlain(tcp::socket& sock, http::response_serializer<RandomBody>& sr, Pace& pace) {
  beast::error_code ec;
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  const std::size_t step = wholeSegments(downloadStepBytes, segmentBytes(sock));
  while (!ec && !sr.is_done()) {
    if (turnSpent()) co_await yieldTurn();
    writeNext(sr, sock, ec, step);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      turnWaited();
      pace.waitBegins();
      auto [waited] = co_await sock.async_wait(tcp::socket::wait_write, tuple);
      pace.waitEnds();
      ec = waited;
    }
  }
  co_return !ec;
}

template <class Stream>
asio::awaitable<bool> download(Stream& s, const ReplyFor& req, const boost::urls::url_view& u, Pace& pace) {
  auto n = parseBytes(param(u, "bytes").value_or(""));
  if (!n || *n < 1 || *n > maxTransfer) {
    auto res = respond(req, http::status::bad_request, "bytes must be a whole number from 1 to 1073741824");
    co_return co_await send(s, res);
  }
  http::response<RandomBody> res{http::status::ok, req.version};
  res.set(http::field::server, serverName);
  res.set(http::field::content_type, "application/octet-stream");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keepAlive);
  res.body() = *n;
  res.prepare_payload();
  http::response_serializer<RandomBody> sr{res};
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    auto sent = co_await (sendPlain(s.socket(), sr, pace) || deadline(pace, &Pace::waitBy));
    co_return sent.index() == 0 && std::get<0>(sent) && res.keep_alive();
  }
  while (!sr.is_done()) {
    // A deadline per piece, not per response: a gigabyte may take long, a stall may not.
    beast::get_lowest_layer(s).expires_at(pace.writeBy());
    auto [ec, k] = co_await http::async_write_some(s, sr, tuple);
    if (ec) co_return false;
  }
  co_return res.keep_alive();
}

// ---- the request loop -----------------------------------------------------

// What a request leaves its connection to do.
enum class After {
  next,   // read the next request
  close,  // close gently
  end,    // end at once: the connection failed or is handed on
};

// The time limit of the wait under way on a plain connection, kept by one
// timer for the connection. Beast's limit per operation arms a timer for each
// and cancels it as the operation ends, and that cancel wakes a second thread
// while the request waits for its answer; this timer is moved only when it
// fires, once per limit at most for a connection that keeps asking.
class WaitLimit : public std::enable_shared_from_this<WaitLimit> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WaitLimit(tcp::socket& s) : socket_(&s), timer_(s.get_executor()) {}

  // A wait begins that must be over by t; the socket is closed if it is not.
  void begin(Clock::time_point t) {
    by_ = t;
    if (t < armed_) arm(t);
  }
  // No wait is under way.
  void end() { by_ = Clock::time_point::max(); }
  // The connection ends: the socket is left alone from now on.
  void release() {
    socket_ = nullptr;
    timer_.cancel();
  }

 private:
  void arm(Clock::time_point t) {
    armed_ = t;
    timer_.expires_at(t);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->fired(ec); });
  }
  void fired(boost::system::error_code ec) {
    if (ec || socket_ == nullptr) return;  // moved earlier, or the connection is gone
    armed_ = Clock::time_point::max();
    if (by_ == Clock::time_point::max()) return;  // the next wait arms it
    if (Clock::now() < by_) {
      arm(by_);
      return;
    }
    beast::error_code ignored;
    socket_->close(ignored);
  }

  tcp::socket* socket_;
  asio::steady_timer timer_;
  Clock::time_point by_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
};

using WaitLimitPtr = std::shared_ptr<WaitLimit>;

// Made here, not in the coroutine that holds it: g++ 12 mishandles classes
// local to a coroutine.
WaitLimitPtr waitLimitFor(beast::tcp_stream& s) { return std::make_shared<WaitLimit>(s.socket()); }
WaitLimitPtr waitLimitFor(beast::ssl_stream<beast::tcp_stream>&) { return nullptr; }
auto releaseOnExit(const WaitLimitPtr& limit) {
  return ScopeExit([limit] {
    if (limit) limit->release();
  });
}

// Waits for a request's first bytes, unless some are buffered already; false:
// the connection stayed idle too long or ended. A plain connection waits on
// its socket under the connection's limit.
template <class Stream>
asio::awaitable<bool> awaitRequest(Stream& stream, beast::flat_buffer& buf, const Config& config, WaitLimit* limit) {
  if (buf.size() != 0) co_return true;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    limit->begin(WaitLimit::Clock::now() + config.idleTimeout);
    auto [ec, n] = co_await stream.socket().async_read_some(buf.prepare(4096), tuple);
    limit->end();
    if (ec) co_return false;
    buf.commit(n);
    co_return true;
  }
  beast::get_lowest_layer(stream).expires_after(config.idleTimeout);
  auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), tuple);
  if (ec) co_return false;
  buf.commit(n);
  co_return true;
}

// Reads a request's head into hp; one the parser refuses is answered.
template <class Stream>
asio::awaitable<After> readHead(Stream& stream, beast::flat_buffer& buf, http::request_parser<http::empty_body>& hp,
                                const Config& config) {
  hp.header_limit(headerLimit);
  hp.body_limit(boost::none);  // each endpoint sets its own
  // A head that came whole is parsed here, as the operation below would parse
  // it first: that operation hands its end to the scheduler.
  beast::error_code ec = http::error::need_more;
  if (buf.size() != 0) buf.consume(hp.put(buf.data(), ec));
  if (ec == http::error::need_more) {
    beast::get_lowest_layer(stream).expires_after(config.headerTimeout);
    auto [rec, n] = co_await http::async_read_header(stream, buf, hp, tuple);
    ec = rec;
  }
  if (!ec) co_return After::next;
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) co_return After::end;
  ReplyFor bad{11, false};
  auto status =
      ec == http::error::header_limit ? http::status::request_header_fields_too_large : http::status::bad_request;
  auto res = respond(bad, status, ec == http::error::header_limit ? "request header too large" : "bad request");
  co_await send(stream, res);
  co_return After::close;
}

// Counts and drops an upload's body and answers with its size; none: the
// connection failed.
template <class Stream>
asio::awaitable<std::optional<Response>> uploadResponse(Stream& stream, beast::flat_buffer& buf,
                                                        http::request_parser<http::empty_body>& hp,
                                                        std::unique_ptr<char[]>& chunk, const Config& config) {
  ReplyFor to = ReplyFor::of(hp.get());
  std::uint64_t received = 0;
  Pace pace(config);
  switch (co_await discardBody(stream, buf, hp, chunk, received, pace)) {
    case BodyEnd::failed: co_return std::nullopt;
    case BodyEnd::tooLarge:
      co_return respond({to.version, false}, http::status::payload_too_large, "body too large");
    case BodyEnd::done: break;
  }
  Json j = Json::object();
  j["bytes"] = received;
  co_return jsonResponse(to, http::status::ok, j);
}

// A write to the store with its body read: a save or a note's change.
using StoreWrite = asio::awaitable<Response> (*)(const ReplyFor&, Shared&, const std::string&);

// Reads a body and hands it to write, unless its address has written too many
// of late; none: the connection failed. Saves and notes share one budget, so
// that neither can be used to hammer the store.
template <class Stream>
asio::awaitable<std::optional<Response>> saveResponse(Stream& stream, beast::flat_buffer& buf,
                                                      http::request_parser<http::empty_body>& hp, ReplyFor to,
                                                      Shared& sh, const AddressKey& client, StoreWrite write) {
  if (auto wait = sh.saves.take(client, sh.config.maxSavesPerMinute, sh.config.saveWindow,
                                std::chrono::steady_clock::now())) {
    // Refused before the body is read: a flood costs no parsing.
    std::optional<Response> res =
        respond(to, http::status::too_many_requests,
                write == &saveResult ? "too many results saved from this address; try again later"
                                     : "too many changes from this address; try again later");
    res->set(http::field::retry_after, std::to_string(wait->count()));
    co_return std::move(res);
  }
  http::request_parser<http::string_body> p{std::move(hp)};
  to = ReplyFor::of(p.get());
  Pace pace(sh.config);
  switch (co_await readBody(stream, buf, p, resultLimit, pace)) {
    case BodyEnd::failed: co_return std::nullopt;
    case BodyEnd::tooLarge:
      co_return respond({to.version, false}, http::status::payload_too_large, "body too large");
    case BodyEnd::done: break;
  }
  co_return co_await write(to, sh, p.get().body());
}

// Answers the request whose head hp holds.
template <class Stream>
asio::awaitable<After> serveRequest(Stream& stream, beast::flat_buffer& buf, http::request_parser<http::empty_body>& hp,
                                    std::unique_ptr<char[]>& uploadChunk, Shared& sh, const std::string& clientIp,
                                    const AddressKey& client) {
  ReplyFor to = ReplyFor::of(hp.get());
  const auto method = hp.get().method();
  // A body nobody reads leaves the connection unusable for a next request.
  const bool unreadBody = !hp.is_done();
  if (unreadBody) to.keepAlive = false;
  auto u = boost::urls::parse_origin_form(hp.get().target());
  if (!u) {
    Response res = respond({to.version, false}, http::status::bad_request, "bad request target");
    co_await send(stream, res);
    co_return After::close;
  }
  std::string path(u->encoded_path());

  std::optional<Response> res;
  bool keep = true;
  Route r = route(method, path, *u, websocket::is_upgrade(hp.get()), to);
  if (r.refusal) {
    res = std::move(r.refusal);
  } else {
    switch (r.endpoint) {
      case Endpoint::upload:
        res = co_await uploadResponse(stream, buf, hp, uploadChunk, sh.config);
        if (!res) co_return After::end;
        break;
      case Endpoint::saveResult:
        res = co_await saveResponse(stream, buf, hp, to, sh, client, &saveResult);
        if (!res) co_return After::end;
        break;
      case Endpoint::note:
        res = co_await saveResponse(stream, buf, hp, to, sh, client, &changeNote);
        if (!res) co_return After::end;
        break;
      case Endpoint::webSocket:
        co_await serveWebSocket(std::move(stream), hp.release(), std::move(r.mode), sh.config);
        co_return After::end;
      case Endpoint::download: {
        Pace pace(sh.config);
        keep = co_await download(stream, to, *u, pace);
        break;
      }
      case Endpoint::info: res = info(to, sh, clientIp); break;
      case Endpoint::servers: res = co_await servers(to, sh); break;
      case Endpoint::ping: res = ping(to); break;
      case Endpoint::history: res = co_await history(to, method, sh, *u); break;
      case Endpoint::resultPage: {
        std::string id = path.substr(3);
        res = co_await resultPageResponse(to, sh, id);
        break;
      }
      case Endpoint::staticFile: res = staticFile(to, path); break;
    }
  }

  if (res) {
    keep = co_await send(stream, *res);
  }
  co_return keep ? After::next : After::close;
}

template <class Stream>
asio::awaitable<void> serveHttp(Stream stream, Shared& sh, std::string clientIp, AddressKey client) {
  beast::flat_buffer buf(readLimit);
  std::unique_ptr<char[]> uploadChunk;  // an upload's body is read into it and dropped
  WaitLimitPtr limit = waitLimitFor(stream);
  auto releaseLimit = releaseOnExit(limit);
  for (;;) {
    bool more = co_await awaitRequest(stream, buf, sh.config, limit.get());
    if (!more) co_return;
    http::request_parser<http::empty_body> hp;
    After after = co_await readHead(stream, buf, hp, sh.config);
    if (after == After::next) after = co_await serveRequest(stream, buf, hp, uploadChunk, sh, clientIp, client);
    if (after == After::end) co_return;
    if (after == After::close) break;
  }
  co_await closeGently(stream);
}

// One of an address's connections, held for as long as this lives.
class AddressShare {
 public:
  AddressShare(Shared& sh, std::optional<asio::ip::address> peer) : shares_(sh.perAddress) {
    if (!peer) return;
    key_ = limitKey(*peer);
    held_ = shares_.tryAdd(key_, sh.config.maxConnectionsPerIp);
  }
  ~AddressShare() {
    if (held_) shares_.release(key_);
  }
  AddressShare(const AddressShare&) = delete;
  AddressShare& operator=(const AddressShare&) = delete;

  bool held() const { return held_; }
  const AddressKey& key() const { return key_; }

 private:
  ConnectionShares& shares_;
  AddressKey key_{};
  bool held_ = false;
};

}  // namespace

template <class Stream>
asio::awaitable<void> closeGently(Stream& s) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    shutdownSend(s);
    std::vector<char> sink(64 * 1024);
    std::size_t drained = 0;
    s.expires_after(lingerTimeout);
    while (drained < lingerLimit) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), tuple);
      if (ec) break;
      drained += n;
    }
  } else {
    co_await shutdownSend(s);
  }
  beast::error_code ec;
  beast::get_lowest_layer(s).socket().close(ec);
}

template asio::awaitable<void> closeGently(beast::tcp_stream&);
template asio::awaitable<void> closeGently(beast::ssl_stream<beast::tcp_stream>&);

asio::awaitable<void> serveConnection(tcp::socket socket, Shared& sh) {
  auto release = takeBackOnExit(sh.connections);

  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  AddressShare share(sh, ec ? std::nullopt : std::optional(peer.address()));
  if (!share.held()) co_return;  // gone already, or over its address's share
  AddressKey client = share.key();

  socket.set_option(tcp::no_delay(true), ec);  // latency probes are tiny
  std::string clientIp = peerAddress(peer.address()).to_string();

  beast::tcp_stream plain(std::move(socket));
  if (sh.tls == nullptr) {
    co_await serveHttp(std::move(plain), sh, std::move(clientIp), client);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> secure(std::move(plain), *sh.tls);
  beast::get_lowest_layer(secure).expires_after(handshakeTimeout);
  auto [hec] = co_await secure.async_handshake(asio::ssl::stream_base::server, tuple);
  if (hec) co_return;
  co_await serveHttp(std::move(secure), sh, std::move(clientIp), client);
}

}  // namespace orvalent::server
