/*
 * Serves WebSocket sessions on a loopback port the system picks. One thread accepts connections
 * and gives each its own thread, which reads the upgrade request and then declines it or runs the
 * session function. The destructor ends them in order: the accept loop first, then the open
 * sessions.
 */
#include "support/ws_peer.hpp"

#include "support/http_peer.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace orvalent::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

void echoSession(WsPeer::Stream& ws, const std::string&) {
  beast::flat_buffer buf;
  for (;;) {
    boost::system::error_code ec;
    ws.read(buf, ec);
    if (ec) return;
    ws.binary(ws.got_binary());
    ws.write(buf.data(), ec);
    if (ec) return;
    // Beast appends to the buffer, so without this the next echo would carry the last message too.
    buf.clear();
  }
}

WsPeer::WsPeer(Session session, Accept accept)
    : session_(std::move(session)),
      accept_(std::move(accept)),
      acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      port_(acceptor_.local_endpoint().port()) {
  acceptThread_ = std::thread([this] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) return;
      ++connections_;
      std::lock_guard lock(mu_);
      // Held by pointer, so the address the session thread keeps stays valid when the vector
      // grows.
      Waker* waker = wakers_.emplace_back(std::make_unique<Waker>(sock)).get();
      threads_.emplace_back([this, sock, waker] {
        serve(*sock);
        std::lock_guard ending(mu_);
        waker->release();
      });
    }
  });
}

void WsPeer::serve(tcp::socket& sock) {
  boost::system::error_code ec;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(sock, buf, req, ec);
  if (ec) return;
  std::string target(req.target());
  if ((accept_ && !accept_(target)) || !beast::websocket::is_upgrade(req)) {
    http::response<http::string_body> res{http::status::bad_request, 11};
    res.body() = "unknown mode";
    res.prepare_payload();
    http::write(sock, res, ec);
    return;
  }
  Stream ws(sock);
  ws.accept(req, ec);
  if (ec) return;
  session_(ws, target);
}

WsPeer::~WsPeer() {
  stopping_ = true;
  boost::system::error_code ec;
  {
    // accept() blocks; this connection makes it return and see stopping_.
    tcp::socket wake(ioc_);
    wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
  }
  acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& w : wakers_) w->wake();
  }
  // Joined without mu_, which an ending session must take; holding it here would deadlock.
  for (auto& t : threads_) t.join();
}

}  // namespace orvalent::testing
