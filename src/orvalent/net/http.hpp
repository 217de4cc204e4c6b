#pragma once
// Our HTTP/1.1 client: pooled kept-alive connections, TLS with the system's
// certificate store, proxies from the standard variables, cancellation by
// context and request tracing. A response must be used and destroyed on the
// task that sent its request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvalent/base/error.hpp"
#include "orvalent/net/context.hpp"
#include "orvalent/net/delivered.hpp"

namespace orvalent::net {

struct HttpProfile {
  std::chrono::nanoseconds totalTimeout{0};  // whole request including the body; 0: none
  std::chrono::nanoseconds responseHeaderTimeout{0};  // after the request is written; 0: none
  std::chrono::nanoseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
  std::chrono::nanoseconds dialTimeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds idleTimeout{std::chrono::seconds(90)};
  std::size_t maxIdle = 100;
  std::size_t maxIdlePerHost = 2;
  std::size_t readBufferSize = 4096;  // the least a body read takes from the socket
  std::size_t writeBufferSize = 4096;
  bool proxyFromEnvironment = true;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A streamed body of contentLength bytes: each call fills the start of the
  // buffer and returns how many bytes it placed, 0 at the end.
  std::function<std::size_t(std::span<std::uint8_t>)> bodyReader;
  // Instead of bodyReader: the next piece of the body, at most max bytes,
  // sent from where it lies; empty at the end. A piece stays valid until the
  // request is done.
  std::function<std::span<const std::uint8_t>(std::size_t max)> bodyPiece;
  std::int64_t contentLength = 0;
  // Counts the streamed body's bytes as the peer acknowledges them.
  std::shared_ptr<Delivered> delivered;
  std::function<void()> onWritten;    // the whole request has gone out
  std::function<void()> onFirstByte;  // the first byte of the answer arrived
  // With onFirstByte: the kernel's time from the request leaving to the
  // answer's first packet, where the system stamps packets (Linux).
  std::function<void(std::chrono::nanoseconds)> onKernelRoundTrip;
};

class HttpResponse {
 public:
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status() const;
  // Code and reason phrase, such as "404 Not Found".
  std::string statusText() const;
  std::string header(std::string_view name) const;
  // Reads of the body's declared length made from the socket so far.
  std::uint64_t socketReads() const;

  // Reads body bytes into buf; 0 at the end of the body.
  boost::asio::awaitable<Expected<std::size_t>> read(std::span<std::uint8_t> buf);
  // Reads and drops at most max body bytes; 0 at the end of the body.
  boost::asio::awaitable<Expected<std::size_t>> skip(std::size_t max);
  // Reads at most limit bytes of the body.
  boost::asio::awaitable<Expected<std::string>> readAll(std::size_t limit = SIZE_MAX);
  // Gives the connection back to the pool when the body was read to its end,
  // else closes it. Also done by the destructor.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

using HttpResponsePtr = std::unique_ptr<HttpResponse>;

// Where a request to scheme://host:port goes: empty for a direct connection,
// else the proxy's host:port and, when given, its credentials.
struct ProxyChoice {
  std::string hostPort;
  std::string userInfo;
  bool empty() const { return hostPort.empty(); }
};

class ProxyConfig {
 public:
  static ProxyConfig fromEnvironment();
  ProxyConfig(std::string httpProxy, std::string httpsProxy, std::string noProxy);
  ProxyConfig() = default;
  Expected<ProxyChoice> choose(std::string_view scheme, std::string_view host, std::string_view port) const;

 private:
  std::string http_, https_, no_;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  struct Impl;
  static std::shared_ptr<HttpClient> make(HttpProfile profile);
  static std::shared_ptr<HttpClient> make(HttpProfile profile, ProxyConfig proxies);
  explicit HttpClient(std::unique_ptr<Impl> impl);
  ~HttpClient();

  // Sends the request; the response's body is then read through the response.
  boost::asio::awaitable<Expected<HttpResponsePtr>> send(Ctx ctx, HttpRequest req);
  void closeIdleConnections();
  std::size_t idleConnections() const;

 private:
  std::shared_ptr<Impl> impl_;
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

}  // namespace orvalent::net
