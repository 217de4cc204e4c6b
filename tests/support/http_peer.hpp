#pragma once
// A small HTTP/1.1 peer on loopback for tests: each connection runs on a thread
// of its own, reads requests and answers them through a handler that may also
// misbehave (stall, close, send raw bytes).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

namespace orvalent::testing {

// Wakes a thread blocked on an accepted socket once its peer stops. On Linux a
// shutdown through a descriptor of its own does it, and leaves the socket
// object to the thread, which may be closing it just then; Windows wakes the
// thread only when the socket itself is closed.
class Waker {
 public:
  explicit Waker(std::shared_ptr<boost::asio::ip::tcp::socket> s);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void wake();
  // Called by the socket's thread as it ends, after its own close: the
  // connection ends only once no descriptor of it is left.
  void release();

 private:
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  int fd_ = -1;
};

struct PeerRequest {
  std::string method, target, version;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;           // kept up to 1 MiB
  std::size_t bodySize = 0;   // bytes of the body received
  std::size_t connection = 0;  // which accepted connection it came on, from 1
};

// What the peer does with a request.
struct PeerReply {
  std::string raw;           // bytes to send as they are
  bool close = false;        // close the connection after sending
  bool stall = false;        // after sending raw, hold the connection until the peer stops
};

PeerReply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});

class HttpPeer {
 public:
  using Handler = std::function<PeerReply(const PeerRequest&)>;
  // tls: serve HTTPS with the test certificate.
  explicit HttpPeer(Handler handler, bool tls = false);
  ~HttpPeer();

  unsigned short port() const { return port_; }
  std::string url() const;
  std::size_t connections() const { return connections_.load(); }
  // Raw access for tests that speak something else (CONNECT proxies): the
  // handler is then called with the request head only and may take the socket.
  std::function<bool(const PeerRequest&, boost::asio::ip::tcp::socket&)> takeOver;

 private:
  void acceptLoop();
  template <class Stream>
  void serve(Stream& s, std::size_t id);

  Handler handler_;
  bool tls_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::ssl::context> tlsCtx_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Waker>> wakers_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace orvalent::testing
