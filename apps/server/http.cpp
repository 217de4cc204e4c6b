// HTTP and WebSocket sessions: the one translation unit that includes Beast.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "core.hpp"
#include "embedded/web_static.hpp"
#include "orvalent/base/json.hpp"
#include "orvalent/base/random.hpp"
#include "orvalent/base/text.hpp"
#include "orvalent/version.hpp"
#include "pages.hpp"

namespace orvalent::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto ioTimeout = 30s;         // without progress while an answer moves
constexpr auto handshakeTimeout = 10s;  // TLS
// Set once before the drain and not renewed by each read, so the whole drain gets two seconds,
// however steadily the client sends.
constexpr auto lingerTimeout = 2s;      // draining a body left unread before closing
constexpr std::uint32_t headerLimit = 8 * 1024;
// The most a connection's read buffer holds: request heads, chunk lines and
// trailers must fit; a body is never held whole in it.
constexpr std::size_t readLimit = 128 * 1024;
// 1 << 30 is 1073741824, the number spelled out in the error text of download(); change the two
// together.
constexpr std::uint64_t maxTransfer = 1ull << 30;  // largest download and upload
constexpr std::uint64_t resultLimit = 1ull << 20;
// pump() sends this many bytes from the start of randomBlock() without looking at its length, so
// the block must be at least this long.
constexpr std::size_t blockSize = 1 << 20;         // the random block and a WebSocket download message
constexpr std::size_t echoLimit = 64 * 1024;
constexpr std::size_t lingerLimit = 4 << 20;
constexpr auto reportPeriod = 50ms;                // upload totals on a WebSocket

// With this token an operation hands back its error code as the first element of a tuple instead
// of throwing, which is why the awaits below unpack [ec, n] and test ec by hand.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// A body of N bytes cut from the random block; nothing is allocated per request.
struct RandomBody {
  using value_type = std::uint64_t;
  // prepare_payload() asks for this to write Content-Length; without it the answer would go out
  // chunked.
  static std::uint64_t size(value_type n) { return n; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& n) : left_(n) {}
    void init(beast::error_code& ec) { ec = {}; }
    // Hands the serializer one view into the block at a time, with a flag that says whether more
    // follows. With a block of 1048576 bytes, a body of 2621440 goes out as 1048576, 1048576 and
    // 524288 bytes, flagged true, true and false.
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (left_ == 0) return boost::none;
      auto block = randomBlock();
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, block.size() - off_));
      asio::const_buffer b(block.data() + off_, n);
      // Wraps to the start once the end of the block is reached, so the next piece is never empty
      // while bytes are still owed.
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
    // n is the body value of the message being parsed. Keeping a reference to it is what lets
    // discardBody() read the count from p.get().body() afterwards.
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& n) : n_(n) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t k = asio::buffer_size(buffers);
      n_ += k;
      // Reporting all the bytes as taken makes the parser drop them from its buffer and go on.
      return k;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& n_;
  };
};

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

const std::string serverName = std::string("orvalent-server/") + Version;

Response respond(const ReplyFor& req, http::status status, std::string body,
                 std::string_view type = "text/plain; charset=utf-8") {
  Response res{status, req.version};
  res.set(http::field::server, serverName);
  res.set(http::field::content_type, type);
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keepAlive);
  res.body() = std::move(body);
  // Works out Content-Length from the body, so it has to come after the body is set. Callers may
  // still change other headers on the returned response, since set() replaces a field of the same
  // name.
  res.prepare_payload();
  return res;
}

// A value that cannot be encoded turns into a 500 with the encoder's message as plain text, so the
// status passed in is not kept in that case.
Response jsonResponse(const ReplyFor& req, http::status status, const Json& value) {
  auto text = encodeJSON(value);
  if (!text) return respond(req, http::status::internal_server_error, text.error().message());
  return respond(req, status, *text, "application/json");
}

Response methodNotAllowed(const ReplyFor& req, std::string_view allow) {
  Response res = respond(req, http::status::method_not_allowed, "method not allowed");
  res.set(http::field::allow, allow);
  return res;
}

// The value of a query key, decoded ("+" is a space); nullopt when absent.
std::optional<std::string> param(const boost::urls::url_view& u, std::string_view key) {
  for (auto p : u.params(boost::urls::encoding_opts(true))) {
    // The first match wins: "bytes=5&bytes=9" gives 5. A key that is present without a value gives
    // an empty string, not nullopt, and the callers here treat both alike through value_or("").
    if (p.key == key) return std::string(p.value);
  }
  return std::nullopt;
}

// Takes plain decimal digits and nothing else: "007" is 7, while "", "+5", "-1" and "12x" give
// nullopt. So does 18446744073709551616, one more than 64 bits can hold, which from_chars reports
// as out of range.
std::optional<std::uint64_t> parseBytes(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string ipText(const tcp::endpoint& ep) {
  auto a = ep.address();
  // An IPv4 client of a dual-stack socket shows up as an IPv6 address with the IPv4 one inside;
  // this unwraps it so the client sees its address in the usual dotted form.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

// Runs a blocking store call on the store's thread and resumes the caller on
// its own executor with the call's value. f is called before the caller resumes,
// so it may refer to the caller's locals.
template <class F>
auto offload(Shared& sh, F& f) {
  using R = std::invoke_result_t<F&>;
  // f is captured by reference, so the callable must stay alive until the caller resumes. The
  // coroutines here keep it as a local of their own frame, which is suspended meanwhile.
  auto initiate = [pool = sh.storePool, &f](auto handler) {
    // While the call runs on the store's thread, the caller's executor may have nothing else to
    // do. The guard counts as outstanding work and keeps its context from running dry before the
    // handler is posted back.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(*pool, [&f, handler = std::move(handler), work = std::move(work)]() mutable {
      R value = f();
      auto ex = work.get_executor();
      // Going back through the caller's own executor keeps the rest of the coroutine off the
      // store's thread.
      asio::post(ex, [handler = std::move(handler), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(initiate, asio::use_awaitable);
}

// Takes one back from a counter when it goes. A class of its own: g++ 12
// mishandles classes local to a coroutine.
class CountedOut {
 public:
  explicit CountedOut(std::atomic<int>& n) : n_(n) {}
  ~CountedOut() { n_.fetch_sub(1); }
  CountedOut(const CountedOut&) = delete;
  CountedOut& operator=(const CountedOut&) = delete;

 private:
  std::atomic<int>& n_;
};

// offload behind the bound on waiting store calls: nullopt when it is full.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> queued(Shared& sh, F& f) {
  // fetch_add returns the count before this call, so adding and testing are one step and two
  // callers cannot both take the last place. With a limit of 2, callers that see 0 and 1 go on;
  // one that sees 2 is turned away and takes its 1 back. The call now running counts as well as
  // those waiting.
  if (sh.storeCalls.fetch_add(1) >= sh.config.MaxStoreQueue) {
    sh.storeCalls.fetch_sub(1);
    co_return std::nullopt;
  }
  // Made after the refusal above, which has already given its place back. From here the place is
  // returned when the coroutine ends, by a result or by an exception.
  CountedOut leave(sh.storeCalls);
  co_return co_await offload(sh, f);
}

Response storeBusy(const ReplyFor& req) {
  Response res = respond(req, http::status::service_unavailable, "the result store is busy; try again shortly");
  res.set(http::field::retry_after, "1");
  return res;
}

void logError(std::string_view what, const Error& e) {
  // A string_view need not end in a null byte, so its length is passed along with the pointer.
  std::fprintf(stderr, "orvalent-server: %.*s: %s\n", static_cast<int>(what.size()), what.data(), e.message().c_str());
}

// ---- closing --------------------------------------------------------------

void shutdownSend(beast::tcp_stream& s) {
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> shutdownSend(beast::ssl_stream<beast::tcp_stream>& s) {
  // A TLS shutdown also waits for the peer's closing message, so it needs a deadline of its own
  // against a peer that never sends one.
  beast::get_lowest_layer(s).expires_after(lingerTimeout);
  co_await s.async_shutdown(tuple);
}

// Ends the connection so that a client still sending a body sees our last
// answer: closing with unread data would reset the connection and could
// destroy the answer in flight.
template <class Stream>
asio::awaitable<void> closeGently(Stream& s) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    // Ends our sending side first, so the client sees the end of the answer while we go on reading
    // what it still sends.
    shutdownSend(s);
    std::vector<char> sink(64 * 1024);
    std::size_t drained = 0;
    s.expires_after(lingerTimeout);
    // Tested before each read, so the total may pass the limit by a little less than one 64 KiB
    // buffer. Reaching the limit, the deadline or the client's own close ends the drain.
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

// ---- writing --------------------------------------------------------------

template <class Stream, class Body>
asio::awaitable<bool> send(Stream& s, http::response<Body>& res) {
  // One deadline covers the whole write, which suits answers already built in memory; download()
  // renews its deadline for each piece instead.
  beast::get_lowest_layer(s).expires_after(ioTimeout);
  auto [ec, n] = co_await http::async_write(s, res, tuple);
  // True means the connection can take another request. A failed write and an answer that
  // announces a close both give false, and serveHTTP() then leaves its loop.
  co_return !ec && res.keep_alive();
}

template <class Stream, class Body>
asio::awaitable<bool> sendContinue(Stream& s, const http::request<Body>& req) {
  // True here means that the body may be read, not that something was sent: a client that did not
  // ask for the interim answer is already sending.
  if (!beast::iequals(req[http::field::expect], "100-continue")) co_return true;
  http::response<http::empty_body> res{http::status::continue_, req.version()};
  beast::get_lowest_layer(s).expires_after(ioTimeout);
  auto [ec, n] = co_await http::async_write(s, res, tuple);
  co_return !ec;
}

// ---- endpoints ------------------------------------------------------------

Response info(const ReplyFor& req, const Shared& sh, const std::string& clientIP) {
  Json j = Json::object();
  j["version"] = Version;
  j["hostname"] = sh.hostname;
  j["clientIp"] = clientIP;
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

// path must begin with "/", since its first character is cut off. It is the path as sent, not
// percent-decoded, so "/a%2Ejs" looks for a file named "a%2Ejs". serveHTTP() comes here with any
// GET that matched no endpoint, hence the 404.
Response staticFile(const ReplyFor& req, std::string_view path) {
  std::string_view name = path == "/" ? "index.html" : path.substr(1);
  const webfiles::File* f = webfiles::find(name);
  if (f == nullptr) return respond(req, http::status::not_found, "not found");
  Response res = respond(req, http::status::ok, std::string(f->data), contentTypeFor(name));
  // Replaces the no-store from respond(): a browser may keep the file but must check with the
  // server before using it again.
  res.set(http::field::cache_control, "no-cache");
  if (name.ends_with(".html")) {
    res.set("Content-Security-Policy",
            "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' data:; base-uri 'none'; "
            "frame-ancestors 'none'");
  }
  return res;
}

asio::awaitable<Response> resultPageResponse(const ReplyFor& req, Shared& sh, const std::string& id) {
  // Tested before the store is asked, so a malformed id takes no place in the queue.
  if (!results::ValidResultID(id)) co_return respond(req, http::status::not_found, "result not found");
  auto get = [&] { return sh.store->Get(id); };
  auto queuedGet = co_await queued(sh, get);
  if (!queuedGet) co_return storeBusy(req);
  // The answer comes in three layers: the outer optional was empty if the queue was full, r holds
  // an error if the store failed, and its value is an empty optional if there is no such result.
  // They become 503, 500 and 404 in that order.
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
  auto j = parseJSON(body);
  if (!j) co_return respond(req, http::status::bad_request, j.error().message());
  results::Result r;
  if (auto ok = results::fromJSON(*j, r); !ok) co_return respond(req, http::status::bad_request, ok.error().message());
  std::string device;
  if (auto ok = jsonread::get(*j, "device", device); !ok) {
    co_return respond(req, http::status::bad_request, ok.error().message());
  }
  if (auto ok = r.Validate(); !ok) co_return respond(req, http::status::bad_request, ok.error().message());
  // An empty device is accepted and goes to Save() as it is; any other value must pass the check.
  if (!device.empty() && !results::ValidDevice(device)) {
    co_return respond(req, http::status::bad_request, "invalid device");
  }
  // These three fields are the server's to decide. Overwriting them after parsing means that
  // whatever the client sent for them is not stored.
  r.ID.clear();
  r.Created = results::Time::now();
  r.Server = sh.publicURL;
  // Refers to r and device in this coroutine's frame, which stays put until queued() returns.
  auto save = [&] { return sh.store->Save(r, device); };
  auto queuedSave = co_await queued(sh, save);
  if (!queuedSave) co_return storeBusy(req);
  auto& id = *queuedSave;
  // A full store gets its own status and is not logged; the other errors are logged and shown to
  // the client without detail.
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
  if (!results::ValidDevice(device)) co_return respond(req, http::status::bad_request, "invalid device");
  if (method == http::verb::delete_) {
    auto clear = [&] { return sh.store->ClearHistory(device); };
    auto queuedClear = co_await queued(sh, clear);
    if (!queuedClear) co_return storeBusy(req);
    auto& ok = *queuedClear;
    if (!ok) {
      logError("clearing a history", ok.error());
      co_return respond(req, http::status::internal_server_error, "cannot clear the history");
    }
    // Built by hand and not with respond(), because a 204 has no content and so no content type or
    // length to declare.
    Response res{http::status::no_content, req.version};
    res.set(http::field::server, serverName);
    res.keep_alive(req.keepAlive);
    co_return res;
  }
  auto read = [&] { return sh.store->History(device); };
  auto queuedRead = co_await queued(sh, read);
  if (!queuedRead) co_return storeBusy(req);
  auto& list = *queuedRead;
  if (!list) {
    logError("reading a history", list.error());
    co_return respond(req, http::status::internal_server_error, "cannot read the history");
  }
  Json arr = Json::array();
  for (const auto& r : *list) arr.push_back(results::toJSON(r));
  co_return jsonResponse(req, http::status::ok, arr);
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
      : window_(c.SlowWindow), floor_(c.SlowFloor), mark_(Clock::now()), end_(mark_ + c.MaxTransfer) {}

  // The deadline of the next read.
  Clock::time_point readBy() const { return std::min(mark_ + window_, end_); }
  // The deadline of the next write, which only the transfer's end bounds.
  Clock::time_point writeBy() const { return std::min(Clock::now() + ioTimeout, end_); }

  // Starts a new window once the floor is reached, with the count back at zero and any surplus
  // dropped. With a floor of 1000, reads of 600 and 600 make 1200: the window restarts at the
  // second read and the next one again needs a full 1000. Below the floor the old deadline stays,
  // so small reads do not extend it.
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
  // Must stay declared before end_: members are initialised in the order of declaration, and end_
  // is computed from mark_.
  Clock::time_point mark_;
  Clock::time_point end_;
};

template <class Stream, class Body>
asio::awaitable<BodyEnd> readBody(Stream& s, beast::flat_buffer& buf, http::request_parser<Body>& p,
                                  std::uint64_t limit, Pace& pace) {
  // A declared length over the limit is refused before 100 Continue goes out, so a client that
  // waits for it does not send the body at all.
  if (auto n = p.content_length(); n && *n > limit) co_return BodyEnd::tooLarge;
  // Covers chunked bodies, whose size is not known beforehand; the parser then stops with
  // body_limit partway through, which the loop reports as tooLarge.
  p.body_limit(limit);
  if (!p.is_done()) {
    bool sent = co_await sendContinue(s, p.get());
    if (!sent) co_return BodyEnd::failed;
  }
  buf.reserve(64 * 1024);  // the parser reads what fits in the buffer's spare room
  while (!p.is_done()) {
    // Missing this deadline makes the read fail, so a client that is too slow ends as
    // BodyEnd::failed, like one that has gone.
    beast::get_lowest_layer(s).expires_at(pace.readBy());
    auto [ec, n] = co_await http::async_read_some(s, buf, p, tuple);
    if (ec == http::error::body_limit) co_return BodyEnd::tooLarge;
    if (ec) co_return BodyEnd::failed;
    pace.got(n);
  }
  co_return BodyEnd::done;
}

// Counts and drops an upload body. One of declared length is read straight
// from the connection in large pieces: the parser reads at most a few
// kilobytes at a time, which costs ten times the processor time. The parser
// still handles chunked bodies.
template <class Stream>
asio::awaitable<BodyEnd> discardBody(Stream& s, beast::flat_buffer& buf, http::request_parser<http::empty_body>& hp,
                                     std::uint64_t& received, Pace& pace) {
  auto length = hp.content_length();
  if (!length || hp.chunked()) {
    // Takes over the parsed header under another body type. Beast allows this as long as no body
    // has been parsed, which holds because only the header has been read. A request with neither a
    // length nor chunks is already done and counts as 0 bytes.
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
  // Reading the header may have pulled in the start of the body. With a length of 1000 and 300
  // bytes buffered, 300 are counted here and 700 are left to read. With a length of 100 and the
  // same 300, just 100 are taken and the other 200 stay in buf for the next request.
  auto early = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
  buf.consume(early);
  left -= early;
  received = early;
  std::vector<char> chunk(256 * 1024);
  while (left > 0) {
    beast::get_lowest_layer(s).expires_at(pace.readBy());
    // Asking for no more than the rest of the body matters: chunk is thrown away, so bytes of a
    // following request read into it would be lost.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk.data(), want), tuple);
    if (ec) co_return BodyEnd::failed;
    left -= n;
    received += n;
    pace.got(n);
  }
  co_return BodyEnd::done;
}

template <class Stream>
asio::awaitable<bool> download(Stream& s, const ReplyFor& req, const boost::urls::url_view& u, const Pace& pace) {
  // A missing key becomes "", which parseBytes() refuses, so it gets the same 400 as a bad number.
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
  // The body's value is just its length; RandomBody::writer produces the bytes as the serializer
  // asks for them.
  res.body() = *n;
  res.prepare_payload();
  http::response_serializer<RandomBody> sr{res};
  while (!sr.is_done()) {
    // A deadline per piece, not per response: a gigabyte may take long, a stall may not.
    beast::get_lowest_layer(s).expires_at(pace.writeBy());
    auto [ec, k] = co_await http::async_write_some(s, sr, tuple);
    if (ec) co_return false;
  }
  co_return res.keep_alive();
}

// ---- WebSocket ------------------------------------------------------------

template <class WS>
asio::awaitable<void> echo(WS& ws) {
  ws.read_message_max(echoLimit);
  beast::flat_buffer b;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(b, tuple);
    if (ec) co_return;
    // Answers in the kind it was asked in, text for text and binary for binary.
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(b.data(), tuple);
    if (wec) co_return;
    // Emptied after the write, which still reads from b; without this the next message would be
    // appended and the old one echoed again.
    b.consume(b.size());
  }
}

// Reads and drops whatever the peer sends, so control frames are answered
// and a vanished peer is noticed.
template <class WS>
asio::awaitable<void> drain(WS& ws) {
  ws.read_message_max(echoLimit);
  beast::flat_buffer b;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(b, tuple);
    if (ec) co_return;
    b.consume(b.size());
  }
}

template <class WS>
asio::awaitable<void> pump(WS& ws) {
  auto block = randomBlock();
  ws.binary(true);
  // One frame per message: fragments of a few kilobytes would cost a write each.
  ws.auto_fragment(false);
  for (;;) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(block.data(), blockSize), tuple);
    if (ec) co_return;
  }
}

template <class WS>
asio::awaitable<void> countUpload(WS& ws, std::uint64_t& total) {
  ws.read_message_max(0);  // counted piece by piece, never held whole
  std::vector<std::uint8_t> chunk(128 * 1024);
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(asio::buffer(chunk), tuple);
    if (ec) co_return;
    total += n;
  }
}

template <class WS>
asio::awaitable<void> reportUpload(WS& ws, const std::uint64_t& total) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t reported = 0;
  std::string msg;
  for (;;) {
    // Armed again after the last report has been written, so a slow peer makes reports rarer
    // instead of letting them pile up.
    timer.expires_after(reportPeriod);
    auto [ec] = co_await timer.async_wait(tuple);
    if (ec) co_return;
    if (total == reported) continue;
    // Copied because total may grow while the write is under way. Reports carry the running total,
    // not the increase: if the timer sees 0, 100, 100 and 250, the peer gets 100 and 250.
    reported = total;
    msg = "{\"b\":" + std::to_string(reported) + "}";
    ws.text(true);
    auto [wec, n] = co_await ws.async_write(asio::buffer(msg), tuple);
    if (wec) co_return;
  }
}

// Closes the connection at the end of the transfer, whatever the peer does:
// pings keep a WebSocket from idling out but must not keep it for ever.
template <class WS>
asio::awaitable<void> endAt(WS& ws, std::chrono::steady_clock::time_point end) {
  asio::steady_timer timer(co_await asio::this_coro::executor, end);
  auto [ec] = co_await timer.async_wait(tuple);
  // The wait was cancelled because the transfer ended first; serveWebSocket() closes the socket
  // itself then.
  if (ec) co_return;
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

template <class WS>
asio::awaitable<void> runMode(WS& ws, const std::string& mode) {
  if (mode == "echo") {
    co_await echo(ws);
  } else if (mode == "download") {
    // The || finishes when either side returns, cancels the other and waits for it. Both sides
    // return normally on an error, so a failed read also stops the sending. Beast allows one read
    // and one write at a time on a WebSocket, which is why each side does one kind.
    co_await (drain(ws) || pump(ws));
  } else {
    std::uint64_t total = 0;  // both halves run on this connection's strand
    co_await (countUpload(ws, total) || reportUpload(ws, total));
  }
}

template <class Stream>
asio::awaitable<void> serveWebSocket(Stream stream, Request req, std::string mode, const Config& config) {
  // Taken before the handshake, so the time spent on the upgrade counts towards the transfer's
  // limit.
  const auto end = std::chrono::steady_clock::now() + config.MaxTransfer;
  beast::get_lowest_layer(stream).expires_never();  // the WebSocket keeps its own time
  websocket::stream<Stream> ws(std::move(stream));
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.handshake_timeout = config.HeaderTimeout;
  timeouts.idle_timeout = config.IdleTimeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, serverName); }));
  // The request has already been read by serveHTTP(), so it is passed in and the handshake is
  // answered without reading another.
  auto [ec] = co_await ws.async_accept(req, tuple);
  if (ec) co_return;
  co_await (runMode(ws, mode) || endAt(ws, end));
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// ---- the request loop -----------------------------------------------------

template <class Stream>
asio::awaitable<void> serveHTTP(Stream stream, Shared& sh, std::string clientIP, AddressKey client) {
  auto& lowest = beast::get_lowest_layer(stream);
  beast::flat_buffer buf(readLimit);
  for (;;) {
    // Waiting for a next request and reading its header have separate limits: the first bytes may
    // take IdleTimeout, and from then on the header must be complete within HeaderTimeout. Bytes
    // left over from the previous request skip the idle wait.
    if (buf.size() == 0) {
      lowest.expires_after(sh.config.IdleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), tuple);
      if (ec) co_return;
      buf.commit(n);
    }
    http::request_parser<http::empty_body> hp;
    hp.header_limit(headerLimit);
    // Beast's default limit would otherwise refuse a large declared length while the header is
    // read, before an endpoint is chosen.
    hp.body_limit(boost::none);  // each endpoint sets its own
    lowest.expires_after(sh.config.HeaderTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buf, hp, tuple);
    if (ec) {
      // Any HTTP error code would do here, as it is the category that is compared. Malformed
      // requests get an answer; timeouts and socket errors belong to other categories and end the
      // connection without one.
      if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        ReplyFor bad{11, false};
        auto status = ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                      : http::status::bad_request;
        auto res = respond(bad, status, ec == http::error::header_limit ? "request header too large" : "bad request");
        co_await send(stream, res);
        co_await closeGently(stream);
      }
      co_return;
    }

    ReplyFor to = ReplyFor::of(hp.get());
    const auto method = hp.get().method();
    // A body nobody reads leaves the connection unusable for a next request.
    const bool unreadBody = !hp.is_done();
    if (unreadBody) to.keepAlive = false;
    // u is a view into the target held by hp, so it must not be used once hp has been moved from
    // or released.
    auto u = boost::urls::parse_origin_form(hp.get().target());
    if (!u) {
      Response res = respond({to.version, false}, http::status::bad_request, "bad request target");
      co_await send(stream, res);
      co_await closeGently(stream);
      co_return;
    }
    std::string path(u->encoded_path());

    // Stays empty when download() has already sent its own answer, and nothing more is sent below.
    std::optional<Response> res;
    bool keep = true;
    if (path == "/api/upload") {
      if (method != http::verb::post) {
        res = methodNotAllowed(to, "POST");
      } else {
        // This endpoint reads the body, so the client's own wish about keep-alive, switched off
        // above for unread bodies, applies again.
        to = ReplyFor::of(hp.get());
        std::uint64_t received = 0;
        Pace pace(sh.config);
        switch (co_await discardBody(stream, buf, hp, received, pace)) {
          case BodyEnd::failed: co_return;
          // The rest of the body is still on its way and would be taken for a next request, so the
          // connection is closed after this answer.
          case BodyEnd::tooLarge: res = respond({to.version, false}, http::status::payload_too_large, "body too large");
                                  break;
          case BodyEnd::done: {
            Json j = Json::object();
            j["bytes"] = received;
            res = jsonResponse(to, http::status::ok, j);
          }
        }
      }
    } else if (path == "/api/results") {
      if (method != http::verb::post) {
        // A value from take() means refusal and says how long to wait. The body is still unread at
        // this point, so the answer goes out with keep-alive off.
        res = methodNotAllowed(to, "POST");
      } else if (auto wait = sh.saves.take(client, sh.config.MaxSavesPerMinute, sh.config.SaveWindow,
                                           std::chrono::steady_clock::now())) {
        // Refused before the body is read: a flood costs no parsing.
        res = respond(to, http::status::too_many_requests, "too many results saved from this address; try again later");
        res->set(http::field::retry_after, std::to_string(wait->count()));
      } else {
        http::request_parser<http::string_body> p{std::move(hp)};
        to = ReplyFor::of(p.get());
        Pace pace(sh.config);
        switch (co_await readBody(stream, buf, p, resultLimit, pace)) {
          case BodyEnd::failed: co_return;
          case BodyEnd::tooLarge: res = respond({to.version, false}, http::status::payload_too_large, "body too large");
                                  break;
          case BodyEnd::done: res = co_await saveResult(to, sh, p.get().body());
        }
      }
    } else if (path == "/ws") {
      // param() returns a string of its own, so mode stays valid after hp.release() below.
      auto mode = param(*u, "mode").value_or("");
      if (method != http::verb::get) {
        res = methodNotAllowed(to, "GET");
      } else if (mode != "echo" && mode != "download" && mode != "upload") {
        res = respond(to, http::status::bad_request, "mode must be echo, download or upload");
      } else if (!websocket::is_upgrade(hp.get())) {
        res = respond(to, http::status::bad_request, "expected a WebSocket upgrade");
      } else {
        // The stream moves into the WebSocket session, which also closes it; returning straight
        // afterwards keeps the loop and closeGently() from touching a moved-from stream.
        co_await serveWebSocket(std::move(stream), hp.release(), std::move(mode), sh.config);
        co_return;
      }
    } else if (path == "/api/download") {
      if (method != http::verb::get) {
        res = methodNotAllowed(to, "GET");
      } else {
        Pace pace(sh.config);
        keep = co_await download(stream, to, *u, pace);
      }
    } else if (path == "/api/info") {
      res = method == http::verb::get ? info(to, sh, clientIP) : methodNotAllowed(to, "GET");
    } else if (path == "/api/ping") {
      res = method == http::verb::get ? ping(to) : methodNotAllowed(to, "GET");
    } else if (path == "/api/history") {
      if (method == http::verb::get || method == http::verb::delete_) {
        res = co_await history(to, method, sh, *u);
      } else {
        res = methodNotAllowed(to, "GET, DELETE");
      }
    } else if (path.starts_with("/r/")) {
      if (method == http::verb::get) {
        // Kept out of a conditional expression: g++ 12 mishandles co_await inside one.
        std::string id = path.substr(3);
        res = co_await resultPageResponse(to, sh, id);
      } else {
        res = methodNotAllowed(to, "GET");
      }
    } else if (method == http::verb::get) {
      // Comes after the fixed paths, so a file with the same name as an endpoint would not be
      // reached.
      res = staticFile(to, path);
    } else {
      res = respond(to, http::status::not_found, "not found");
    }

    if (res) {
      keep = co_await send(stream, *res);
    }
    if (!keep) break;
  }
  co_await closeGently(stream);
}

// One of an address's connections, held for as long as this lives.
class AddressShare {
 public:
  AddressShare(Shared& sh, std::optional<asio::ip::address> peer) : shares_(sh.perAddress) {
    // Without a peer address nothing is counted and held() stays false, so serveConnection() ends
    // the connection just as it does for one over its share.
    if (!peer) return;
    key_ = limitKey(*peer);
    held_ = shares_.tryAdd(key_, sh.config.MaxConnectionsPerIP);
  }
  ~AddressShare() {
    // A refused connection took no place, so it must not give one back.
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

asio::awaitable<void> serveConnection(tcp::socket socket, Shared& sh) {
  // Gives back one from sh.connections on each way out, including the early returns. Nothing here
  // adds to that count, so the caller must have done so before starting this coroutine.
  struct Release {
    std::atomic<int>& n;
    ~Release() { n.fetch_sub(1); }
  } release{sh.connections};

  beast::error_code ec;
  // Read while the socket is still held here, before it moves into the stream; a client that has
  // already gone gives an error instead of an address.
  auto peer = socket.remote_endpoint(ec);
  AddressShare share(sh, ec ? std::nullopt : std::optional(peer.address()));
  if (!share.held()) co_return;  // gone already, or over its address's share
  AddressKey client = share.key();

  socket.set_option(tcp::no_delay(true), ec);  // latency probes are tiny
  std::string clientIP = ipText(peer);

  beast::tcp_stream plain(std::move(socket));
  if (sh.tls == nullptr) {
    co_await serveHTTP(std::move(plain), sh, std::move(clientIP), client);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> secure(std::move(plain), *sh.tls);
  // Limits the handshake alone; serveHTTP() sets its own deadlines on the same stream before it
  // reads.
  beast::get_lowest_layer(secure).expires_after(handshakeTimeout);
  auto [hec] = co_await secure.async_handshake(asio::ssl::stream_base::server, tuple);
  if (hec) co_return;
  co_await serveHTTP(std::move(secure), sh, std::move(clientIP), client);
}

}  // namespace orvalent::server
