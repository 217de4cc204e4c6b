#pragma once
// A WebSocket peer on loopback for tests: each connection runs a session
// function on a thread of its own with a blocking Beast stream.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace orvalent::testing {

class Waker;

class WsPeer {
 public:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket&>;
  // target: the request target ("/ws?mode=echo"); return false to decline the
  // upgrade with 400, else the session runs until it returns.
  using Session = std::function<void(Stream& ws, const std::string& target)>;
  using Accept = std::function<bool(const std::string& target)>;

  explicit WsPeer(Session session, Accept accept = nullptr);
  ~WsPeer();

  unsigned short port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  std::size_t connections() const { return connections_.load(); }

 private:
  void serve(boost::asio::ip::tcp::socket& sock);

  Session session_;
  Accept accept_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Waker>> wakers_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// Echoes every message back as it came, until the peer goes away.
void echoSession(WsPeer::Stream& ws, const std::string& target);

}  // namespace orvalent::testing
