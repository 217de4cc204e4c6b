#pragma once
// What the listener and the HTTP/WebSocket sessions share. This header needs
// only Asio; Beast stays in the HTTP parts.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "limits.hpp"
#include "orvalent/base/random.hpp"
#include "orvalent/base/scope_exit.hpp"
#include "server.hpp"
#include "server_list.hpp"
#include "store.hpp"

namespace boost::asio::ssl {
class context;
}

namespace orvalent::server {

class PgReader;

struct Shared {
  Config config;  // its limits and time limits
  Store* store = nullptr;
  boost::asio::ssl::context* tls = nullptr;  // null: plain HTTP
  std::string publicUrl;
  std::string hostname;
  ListedServer self;  // this server in the fleet's list
  ServerListCache serverList;
  std::uint16_t udpPort = 0;  // 0: no UDP service
  boost::asio::thread_pool* storePool = nullptr;  // runs the blocking store calls
  // With a PostgreSQL store: each loop's reader of result pages, used on that loop only.
  std::vector<std::pair<const boost::asio::execution_context*, std::shared_ptr<PgReader>>> pgReaders;
  std::atomic<int> connections{0};
  std::atomic<int> storeCalls{0};  // waiting for or running on storePool
  ConnectionShares perAddress;
  SaveBudget saves;
};

// Takes one back from a counter on every way out. Built here, not in the
// coroutines that hold it: g++ 12 mishandles classes local to a coroutine.
inline auto takeBackOnExit(std::atomic<int>& n) {
  return ScopeExit([&n] { n.fetch_sub(1); });
}

// Serves one accepted connection until it ends; the caller has counted it in
// Shared::connections and this gives it back. A connection over its address's
// share is closed at once.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, Shared& shared);

}  // namespace orvalent::server
