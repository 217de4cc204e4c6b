#pragma once
// orvalent-server as a library: tests start one in-process on ephemeral ports.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvalent/base/error.hpp"

namespace orvalent::server {

struct Config {
  // host:port, or several separated by commas. Port 0 picks a free one, the
  // same for all. A wildcard IPv6 address serves IPv4 too (dual-stack) unless
  // the list names an IPv4 address. The UDP service answers on each address.
  std::string listen = "127.0.0.1:8080";
  bool udp = true;                        // the packet-loss echo service
  std::uint16_t udpPort = 5201;           // 0 picks a free one
  std::string db = "orvalent.db";
  std::string publicUrl;                  // empty: made from the bound address
  std::string tlsCert;                    // both set: HTTPS and WSS
  std::string tlsKey;
  // How this server is listed to clients choosing one.
  std::string name;                       // empty: the machine's hostname
  std::string location;                   // a place, such as "Frankfurt, DE"
  std::vector<std::string> peers;         // other servers to list, normalised like publicUrl
  // How often a server on a shared store renews its entry in the fleet's list;
  // an entry not renewed for three times this is left out.
  std::chrono::seconds announceEvery{20};
  int maxConnections = 2048;
  int ioThreads = 0;                      // 0: chosen from the machine

  // What one client may take of what all share.
  int maxConnectionsPerIp = 512;          // a 128-stream run in both directions needs 257
  std::chrono::seconds maxTransfer{86460};  // a WebSocket stream or an HTTP transfer: the longest phase and a minute
  int maxSavesPerMinute = 30;             // per address
  std::int64_t maxDbBytes = std::int64_t{1024} << 20;
  // Store calls waiting or running; more get 503. Below the connection cap,
  // so a flood of saves cannot hold every connection in the queue.
  int maxStoreQueue = 1024;

  // Time limits; tests shorten them.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);    // between requests
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(10);  // a whole request head
  // A body slower than slowFloor bytes in every slowWindow is cut off.
  std::chrono::steady_clock::duration slowWindow = std::chrono::seconds(10);
  std::size_t slowFloor = 1024;
  std::chrono::steady_clock::duration saveWindow = std::chrono::minutes(1);  // maxSavesPerMinute per this
};

class Server {
 public:
  // Binds, opens the store and starts serving; returns once it is ready.
  static Expected<std::unique_ptr<Server>> start(Config config);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting and ends every connection; waits for writes to the store
  // already under way. Safe to call more than once.
  void stop();

  std::uint16_t httpPort() const;  // of the first address
  std::string listenAddress() const;  // the bound addresses, host:port, separated by commas
  std::uint16_t udpPort() const;  // 0 when the UDP service is off
  const std::string& publicUrl() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalent::server
