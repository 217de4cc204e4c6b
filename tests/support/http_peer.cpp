/*
 * Accepts loopback connections on one thread and hands each accepted socket to a new thread, which
 * does the TLS handshake if asked and then loops over requests: parse the head, read the body,
 * call the handler, write its raw bytes. The mutex guards the lists of threads and wakers and the
 * closing of sockets, and also backs the wait of stalled connections. Shutdown runs in a fixed
 * order: stop accepting, wake blocked sockets and stalled replies, then join the connection
 * threads.
 */
#include "support/http_peer.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "support/tls_cert.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvalent::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Builds the full response text, so reply(200, "hi") yields a status line, "Content-Length: 2", a
// blank line and "hi". A code outside the table gets the reason "Status".
PeerReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  static const std::map<int, std::string> reasons{{200, "OK"}, {201, "Created"}, {204, "No Content"},
                                                  {400, "Bad Request"}, {404, "Not Found"},
                                                  {500, "Internal Server Error"}, {503, "Service Unavailable"}};
  auto it = reasons.find(status);
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + (it == reasons.end() ? "Status" : it->second) + "\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : headers) {
    raw += k + ": " + v + "\r\n";
    if (k == "Content-Length" || k == "Transfer-Encoding") hasLength = true;
  }
  if (!hasLength && status != 204) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  return PeerReply{std::move(raw)};
}

Waker::Waker(std::shared_ptr<tcp::socket> s) : socket_(std::move(s)) {
#ifndef _WIN32
  // The duplicate refers to the same connection, so a shutdown through it also ends reads blocked
  // on the original descriptor.
  fd_ = ::dup(socket_->native_handle());
#endif
}

Waker::~Waker() { release(); }

void Waker::release() {
#ifndef _WIN32
  if (fd_ >= 0) ::close(fd_);
#endif
  // Called by the connection's thread and again by the destructor; the reset keeps the second call
  // from closing a number the system has since reused.
  fd_ = -1;
}

void Waker::wake() {
#ifdef _WIN32
  boost::system::error_code ec;
  socket_->shutdown(tcp::socket::shutdown_both, ec);
  socket_->close(ec);
#else
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
#endif
}

HttpPeer::HttpPeer(Handler handler, bool tls)
    : handler_(std::move(handler)), tls_(tls), acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  if (tls_) {
    tlsCtx_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    const auto& cert = testCert();
    tlsCtx_->use_certificate_chain(asio::buffer(cert.certPem));
    tlsCtx_->use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpPeer::~HttpPeer() {
  // Set before the wake-up connection, so that acceptLoop sees it and returns instead of serving
  // that connection.
  stopping_ = true;
  boost::system::error_code ec;
  {
    // A blocked accept does not wake up when its socket is closed: connect once.
    tcp::socket wake(ioc_);
    wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
  }
  // After this join neither list can grow, so no connection escapes the wake-up below.
  acceptThread_.join();
  acceptor_.close(ec);
  {
    std::lock_guard lock(mu_);
    for (auto& w : wakers_) w->wake();
  }
  // Taking mu_ above after setting stopping_ means a stalled thread has either seen the flag or is
  // already waiting, so this notification cannot be missed.
  cv_.notify_all();
  // Joined without mu_, which each thread needs for its own close.
  for (auto& t : threads_) t.join();
}

std::string HttpPeer::url() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

void HttpPeer::acceptLoop() {
  for (;;) {
    auto sock = std::make_shared<tcp::socket>(ioc_);
    boost::system::error_code ec;
    acceptor_.accept(*sock, ec);
    if (ec || stopping_) return;
    std::size_t id = ++connections_;
    std::lock_guard lock(mu_);
    // The raw pointer stays valid when the vector grows, since only the unique_ptr moves.
    Waker* waker = wakers_.emplace_back(std::make_unique<Waker>(sock)).get();
    threads_.emplace_back([this, sock, id, waker] {
      if (tls_) {
        asio::ssl::stream<tcp::socket&> s(*sock, *tlsCtx_);
        boost::system::error_code hec;
        s.handshake(asio::ssl::stream_base::server, hec);
        if (!hec) serve(s, id);
      } else {
        serve(*sock, id);
      }
      // Under the lock: on Windows the destructor closes the socket to wake it.
      std::lock_guard closing(mu_);
      boost::system::error_code ignored;
      sock->shutdown(tcp::socket::shutdown_both, ignored);
      sock->close(ignored);
      waker->release();
    });
  }
}

template <class Stream>
void HttpPeer::serve(Stream& s, std::size_t id) {
  asio::streambuf buf;
  for (;;) {
    boost::system::error_code ec;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    auto end = all.find("\r\n\r\n");
    std::string head = all.substr(0, end);
    // read_until may have read past the blank line; whatever follows it stays in buf as the start
    // of the body.
    buf.consume(end + 4);
    PeerRequest req;
    req.connection = id;
    std::size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    // pos stands on the line break before each header; the last header has none after it, so next
    // becomes npos and ends the loop.
    for (std::size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string k = h.substr(0, colon);
        for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers[k] = v;
      }
      pos = next;
    }
    // takeOver needs a plain tcp::socket, so TLS streams leave this branch out.
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (takeOver && takeOver(req, s)) return;
    }
    std::size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoull(it->second);
    // Read the body in pieces so that large uploads are not held in memory.
    constexpr std::size_t keep = 1 << 20;
    std::size_t left = length;
    std::vector<char> chunk(65536);
    auto take = [&](const char* p, std::size_t n) {
      if (req.body.size() < keep) req.body.append(p, std::min(n, keep - req.body.size()));
      req.bodySize += n;
    };
    while (left > 0) {
      // Use up buffered bytes first; both reads stop at left, so a following request already in
      // buf stays there.
      std::size_t fromBuf = std::min(left, buf.size());
      if (fromBuf > 0) {
        std::string part(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + fromBuf);
        take(part.data(), part.size());
        buf.consume(fromBuf);
        left -= fromBuf;
        continue;
      }
      std::size_t n = s.read_some(asio::buffer(chunk.data(), std::min(left, chunk.size())), ec);
      if (ec) return;
      take(chunk.data(), n);
      left -= n;
    }
    PeerReply r = handler_(req);
    if (r.stall) {
      if (!r.raw.empty()) asio::write(s, asio::buffer(r.raw), ec);
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_.load(); });
      return;
    }
    asio::write(s, asio::buffer(r.raw), ec);
    if (ec || r.close) return;
  }
}

}  // namespace orvalent::testing
