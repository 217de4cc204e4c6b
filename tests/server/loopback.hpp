#pragma once
// Blocking loopback clients for the server tests, on plain sockets so that a
// test can send exactly the bytes it wants, malformed ones included.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace orvalent::server::testing {

inline constexpr int ioTimeoutMs = 20000;  // a hang fails the test instead of blocking it

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket address from a literal: "127.0.0.1", "::1", "::ffff:127.0.0.1".
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t size = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline SockAddr sockAddr(const char* host, std::uint16_t port) {
  SockAddr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.size = sizeof *v4;
  } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.size = sizeof *v6;
  } else {
    throw std::runtime_error(std::string("not an address: ") + host);
  }
  return a;
}

// A socket of the destination's family, from a given source address if any;
// an IPv6 socket may then reach IPv4 through mapped addresses.
inline int socketTo(const SockAddr& to, int type, const char* from) {
  int fd = socket(to.family(), type, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (to.family() == AF_INET6) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (from != nullptr) {
    auto src = sockAddr(from, 0);
    if (bind(fd, src.get(), src.size) != 0) {
      close(fd);
      throw std::runtime_error(std::string("bind to ") + from + " failed");
    }
  }
  return fd;
}

using orvalent::testing::TempDir;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// from: a loopback source address other than 127.0.0.1, so that a test can be
// several clients; null leaves the choice to the system. to: the server's
// address, of either family.
class Conn {
 public:
  explicit Conn(std::uint16_t port, const char* from = nullptr, const char* to = "127.0.0.1") {
    auto a = sockAddr(to, port);
    fd_ = socketTo(a, SOCK_STREAM, from);
    if (connect(fd_, a.get(), a.size) != 0) throw std::runtime_error(std::string("connect to ") + to + " failed");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A server that stops reading fails the send instead of blocking the test.
    timeval tv{ioTimeoutMs / 1000, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // False when the peer stopped taking bytes (reset or closed).
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads at least one more byte into the buffer; false at the end or on error.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ioTimeoutMs) != 1) throw std::runtime_error("read timed out");
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  std::string take(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) throw std::runtime_error("connection ended early");
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Reads one response; nullopt when the connection ended before a status line.
  std::optional<Reply> read(bool headOnly = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Reply r;
    r.status = std::stoi(head.substr(9, 3));
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
      pos = next;
    }
    if (headOnly || r.status == 204 || r.status / 100 == 1) return r;
    if (auto cl = r.header("content-length"); !cl.empty()) {
      r.body = take(std::stoull(cl));
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extraHeaders = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!send(req)) throw std::runtime_error("send failed");
    auto r = read();
    if (!r) throw std::runtime_error("no response");
    return *r;
  }

  // True once the server has closed the connection (after any bytes it still sent).
  bool closedByPeer() {
    try {
      while (fill()) {
      }
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  int fd() const { return fd_; }
  std::string& buffered() { return buf_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

// One request on a connection of its own.
inline Reply httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                         const std::string& body = "", const std::string& extraHeaders = "") {
  Conn c(port);
  return c.request(method, target, body, extraHeaders);
}

struct WsMessage {
  int opcode = 0;  // 1 text, 2 binary, 8 close
  std::string data;
};

// A WebSocket client that masks its frames, as clients must.
class WsClient {
 public:
  WsClient(std::uint16_t port, const std::string& target, const char* from = nullptr) : conn_(port, from) {
    conn_.send("GET " + target +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    auto r = conn_.read(true);
    if (!r) throw std::runtime_error("no handshake response");
    handshake_ = *r;
  }

  const Reply& handshake() const { return handshake_; }
  bool upgraded() const { return handshake_.status == 101; }

  bool send(int opcode, std::string_view payload, bool fin = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    std::size_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i)));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return conn_.send(f);
  }

  // The next frame as it came, control frames included; a server never masks.
  struct Frame {
    int opcode = 0;
    bool fin = false;
    std::string payload;
  };
  Frame readFrame() {
    Frame f;
    auto h = conn_.take(2);
    f.opcode = h[0] & 0x0F;
    f.fin = (h[0] & 0x80) != 0;
    if ((h[1] & 0x80) != 0) throw std::runtime_error("a server frame came masked");
    std::uint64_t n = static_cast<unsigned char>(h[1]) & 0x7F;
    if (n == 126) {
      auto e = conn_.take(2);
      n = (std::uint64_t{static_cast<unsigned char>(e[0])} << 8) | static_cast<unsigned char>(e[1]);
    } else if (n == 127) {
      auto e = conn_.take(8);
      n = 0;
      for (char c : e) n = (n << 8) | static_cast<unsigned char>(c);
    }
    f.payload = conn_.take(static_cast<std::size_t>(n));
    return f;
  }

  // The next data or close message, whole; pings are answered on the way.
  WsMessage read() {
    WsMessage msg;
    for (;;) {
      auto f = readFrame();
      if (f.opcode == 9) {
        send(10, f.payload);
        continue;
      }
      if (f.opcode == 10) continue;
      if (f.opcode != 0) msg.opcode = f.opcode;
      msg.data += f.payload;
      if (f.fin) return msg;
    }
  }

  Conn& conn() { return conn_; }

 private:
  Conn conn_;
  Reply handshake_;
};

class UdpClient {
 public:
  explicit UdpClient(std::uint16_t port, const char* from = nullptr, const char* to = "127.0.0.1") {
    auto a = sockAddr(to, port);
    fd_ = socketTo(a, SOCK_DGRAM, from);
    if (connect(fd_, a.get(), a.size) != 0) throw std::runtime_error("udp connect failed");
  }
  ~UdpClient() {
    if (fd_ >= 0) close(fd_);
  }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  void send(const std::vector<std::uint8_t>& d) { ::send(fd_, d.data(), d.size(), 0); }

  // The next datagram, or nullopt after timeoutMs.
  std::optional<std::vector<std::uint8_t>> receive(int timeoutMs = ioTimeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    std::vector<std::uint8_t> buf(4096);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
};

}  // namespace orvalent::server::testing
