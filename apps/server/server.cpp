#include "server.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core.hpp"
#include "orvalent/base/text.hpp"
#include "limits.hpp"
#include "pg_reader.hpp"
#include "probe_table.hpp"

namespace orvalent::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr int udpBufferBytes = 4 << 20;

std::string hostName() {
  std::array<char, 256> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return buf.data();
}

// One per processor the process may run on, at most four: a server pinned
// to one core otherwise makes its threads take turns and wake each other.
int networkThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                              : std::thread::hardware_concurrency();
  return cpus == 0 ? 2 : static_cast<int>(std::min(cpus, 4u));
}

Expected<asio::ip::address> resolveHost(asio::io_context& ioc, const std::string& host) {
  if (host.empty()) return asio::ip::address(asio::ip::address_v4::any());
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return peerAddress(addr);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) return fail("--listen: cannot resolve " + quote(host) + ": " + ec.message());
  return peerAddress(results.begin()->endpoint().address());
}

// One address of --listen.
struct Listener {
  std::string text;  // as written
  std::string host;
  asio::ip::address address;
  std::uint16_t port = 0;
};

Expected<std::vector<Listener>> parseListen(asio::io_context& ioc, std::string_view list) {
  std::vector<Listener> out;
  for (;;) {
    auto comma = list.find(',');
    std::string_view item = trimSpace(list.substr(0, comma));
    auto hostport = splitHostPort(item);
    if (!hostport) return fail("--listen: " + quote(item) + " is not host:port");
    auto& [host, portText] = *hostport;
    unsigned port = 0;
    auto [end, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (pec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
      return fail("--listen: " + quote(portText) + " is not a port");
    }
    ORV_TRY_ASSIGN(auto addr, resolveHost(ioc, host));
    out.push_back({std::string(item), host, addr, static_cast<std::uint16_t>(port)});
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

// Opens a socket for ep. An IPv6 socket is dual-stack when asked and the
// system allows it, and IPv6 only otherwise, so that an IPv4 socket may share
// its port.
template <class Socket, class Endpoint>
void openFor(Socket& s, const Endpoint& ep, bool dualStack, boost::system::error_code& ec) {
  s.open(ep.protocol(), ec);
  if (ec || !ep.address().is_v6()) return;
  if (dualStack) {
    boost::system::error_code ignored;
    s.set_option(asio::ip::v6_only(false), ignored);
  } else {
    s.set_option(asio::ip::v6_only(true), ec);
  }
}

std::string hostForUrl(const asio::ip::address& a, const std::string& typed) {
  if (a.is_unspecified()) {
    std::string h = hostName();
    return h.empty() ? "localhost" : h;
  }
  std::string h = typed.empty() ? a.to_string() : typed;
  return h.find(':') != std::string::npos ? "[" + h + "]" : h;
}

// A wildcard IPv6 address serves IPv4 as well, unless IPv4 has an address of its own.
bool dualStack(const asio::ip::address& a, const std::vector<Listener>& listens) {
  return a.is_unspecified() && std::ranges::none_of(listens, [](const Listener& l) { return l.address.is_v4(); });
}

// The addresses of the UDP service: the listed ones, each once, and then the
// loopbacks they lack.
struct UdpAddresses {
  std::vector<asio::ip::address> all;
  std::size_t listed = 0;  // the first of all that were listed
};

UdpAddresses udpAddresses(const std::vector<Listener>& listens) {
  std::vector<asio::ip::address> addrs;
  for (const Listener& l : listens) {
    if (std::ranges::find(addrs, l.address) == addrs.end()) addrs.push_back(l.address);
  }
  const std::size_t listed = addrs.size();
  // "localhost" may resolve to either loopback on a client, and a datagram
  // has no fallback the way a TCP connect has, so loopback serves on both.
  for (std::size_t i = 0; i < listed; ++i) {
    if (!addrs[i].is_loopback()) continue;
    asio::ip::address other = addrs[i].is_v4() ? asio::ip::address(asio::ip::address_v6::loopback())
                                                : asio::ip::address(asio::ip::address_v4::loopback());
    if (std::ranges::find(addrs, other) == addrs.end()) addrs.push_back(other);
  }
  return {std::move(addrs), listed};
}

// The packet-loss test's socket buffers hold bursts; its answers never block.
void tuneUdp(udp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::receive_buffer_size(udpBufferBytes), ignored);
  s.set_option(asio::socket_base::send_buffer_size(udpBufferBytes), ignored);
  s.non_blocking(true, ignored);
}

// The answers of the packet-loss test; one coroutine per socket, all on one strand.
asio::awaitable<void> udpLoop(udp::socket& socket, ProbeTable& table) {
  std::array<std::uint8_t, 2048> buf{};
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, tuple);
    if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
    if (ec) continue;  // e.g. a port-unreachable report for an earlier answer
    std::size_t len = table.answer(exactKey(from.address()), buf, n, ProbeTable::Clock::now());
    if (len == 0) continue;
    boost::system::error_code sec;
    socket.send_to(asio::buffer(buf.data(), len), from, 0, sec);  // non-blocking: a full buffer drops the answer
  }
}

}  // namespace

struct Server::Impl {
  Config config;
  std::unique_ptr<Store> store;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<asio::thread_pool> storePool;  // as many threads as the store can use
  Shared shared;
  ProbeTable probes;
  // One loop per network thread, each run by its thread alone: a connection
  // stays on the loop that accepted it, so a ping is read and answered
  // without waking another thread. The first also listens.
  std::vector<std::unique_ptr<asio::io_context>> loops = oneLoop();
  asio::io_context& ioc = *loops.front();
  std::size_t nextLoop = 0;  // only the listening loop's thread touches it
  std::vector<tcp::acceptor> acceptors;
  std::vector<udp::socket> udpSockets;
  std::vector<std::thread> threads;
  std::uint16_t httpPort = 0;
  std::string listenAddress;
  std::uint16_t udpPort = 0;
  std::once_flag stopped;
  // This process's entry in a shared store's server list.
  std::string instance;  // empty: the store keeps no list
  std::unique_ptr<asio::steady_timer> announceTimer;
  bool announceFailing = false;  // logged once per streak of failures

  Expected<void> open();
  Expected<void> loadTls();
  Expected<void> listenHttp(const std::vector<Listener>& listens);
  Expected<void> bindUdp(const std::vector<Listener>& listens);
  std::string defaultPublicUrl(const Listener& first) const;
  Expected<void> openStore();
  void share(std::string publicUrl);
  Expected<void> joinServerList();
  void announce();
  void scheduleAnnounce();
  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor);
  asio::io_context& loopForNext();
  static std::vector<std::unique_ptr<asio::io_context>> oneLoop();
  void stop();
};

Expected<void> Server::Impl::open() {
  ORV_TRY_ASSIGN(auto listens, parseListen(ioc, config.listen));
  ORV_TRY(loadTls());
  ORV_TRY(listenHttp(listens));
  if (config.udp) ORV_TRY(bindUdp(listens));
  std::string publicUrl = config.publicUrl.empty() ? defaultPublicUrl(listens.front()) : config.publicUrl;
  ORV_TRY(openStore());
  share(std::move(publicUrl));
  ORV_TRY(joinServerList());
  (void)randomBlock();  // made now rather than on the first download
  return {};
}

Expected<void> Server::Impl::loadTls() {
  if (config.tlsCert.empty()) return {};
  tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                   asio::ssl::context::single_dh_use);
  boost::system::error_code ec;
  tls->use_certificate_chain_file(config.tlsCert, ec);
  if (ec) return fail("--tls-cert " + quote(config.tlsCert) + ": " + ec.message());
  tls->use_private_key_file(config.tlsKey, asio::ssl::context::pem, ec);
  if (ec) return fail("--tls-key " + quote(config.tlsKey) + ": " + ec.message());
  return {};
}

Expected<void> Server::Impl::listenHttp(const std::vector<Listener>& listens) {
  boost::system::error_code ec;
  for (const Listener& l : listens) {
    // A port 0 after the first takes the first's, so that one port serves every address.
    tcp::endpoint ep(l.address, l.port == 0 && !acceptors.empty() ? httpPort : l.port);
    tcp::acceptor& acceptor = acceptors.emplace_back(ioc);
    openFor(acceptor, ep, dualStack(l.address, listens), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listening on " + l.text + ": " + ec.message());
    auto bound = acceptor.local_endpoint();
    if (acceptors.size() == 1) httpPort = bound.port();
    if (!listenAddress.empty()) listenAddress += ",";
    listenAddress += l.address.is_unspecified() ? (l.address.is_v6() ? "[::]" : "0.0.0.0")
                                                : hostForUrl(bound.address(), "");
    listenAddress += ":" + std::to_string(bound.port());
  }
  return {};
}

Expected<void> Server::Impl::bindUdp(const std::vector<Listener>& listens) {
  auto [addrs, listed] = udpAddresses(listens);
  boost::system::error_code ec;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    udp::socket s(ioc);
    udp::endpoint uep(addrs[i], i == 0 ? config.udpPort : udpPort);
    openFor(s, uep, dualStack(addrs[i], listens), ec);
    if (!ec) s.bind(uep, ec);
    if (ec) {
      if (i < listed) return fail("UDP port " + std::to_string(uep.port()) + ": " + ec.message());
      continue;  // the other loopback is a convenience
    }
    tuneUdp(s);
    if (i == 0) udpPort = s.local_endpoint().port();
    udpSockets.push_back(std::move(s));
  }
  return {};
}

std::string Server::Impl::defaultPublicUrl(const Listener& first) const {
  return std::string(tls ? "https://" : "http://") + hostForUrl(first.address, first.host) + ":" +
         std::to_string(httpPort);
}

Expected<void> Server::Impl::openStore() {
  auto st = Store::open(config.db, config.maxDbBytes);
  if (!st) return fail(Error::wrap("result store: ", st.error()));
  store = std::move(*st);
  storePool = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(store->concurrency()));
  return {};
}

void Server::Impl::share(std::string publicUrl) {
  shared.config = config;
  shared.store = store.get();
  shared.tls = tls.get();
  shared.publicUrl = std::move(publicUrl);
  shared.hostname = hostName();
  shared.self = {shared.publicUrl, config.name.empty() ? shared.hostname : config.name, config.location};
  shared.udpPort = udpPort;
  shared.storePool = storePool.get();
}

Expected<void> Server::Impl::joinServerList() {
  if (!store->keepsServerList()) return {};
  ORV_TRY_ASSIGN(instance, randomId(16));
  announceTimer = std::make_unique<asio::steady_timer>(ioc);
  announce();
  return {};
}

// Blocking: runs at the start and then on the store's threads. A failure is
// tried again on the next round and never stops the server.
void Server::Impl::announce() {
  auto ok = store->announce(instance, shared.self, 3 * config.announceEvery);
  if (!ok && !announceFailing) {
    std::fprintf(stderr, "orvalent-server: listing this server: %s (tried again every %lld s)\n",
                 ok.error().message().c_str(), static_cast<long long>(config.announceEvery.count()));
  }
  if (ok && announceFailing) std::fprintf(stderr, "orvalent-server: listing this server works again\n");
  announceFailing = !ok;
}

void Server::Impl::scheduleAnnounce() {
  announceTimer->expires_after(config.announceEvery);
  announceTimer->async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    asio::post(*storePool, [this] {
      announce();
      scheduleAnnounce();
    });
  });
}

asio::awaitable<void> Server::Impl::acceptLoop(tcp::acceptor& acceptor) {
  asio::steady_timer backoff(ioc);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(loopForNext(), tuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory: give connections time to finish.
      backoff.expires_after(100ms);
      co_await backoff.async_wait(tuple);
      continue;
    }
    if (shared.connections.load() >= config.maxConnections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    shared.connections.fetch_add(1);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serveConnection(std::move(socket), shared), asio::detached);
  }
}

std::vector<std::unique_ptr<asio::io_context>> Server::Impl::oneLoop() {
  std::vector<std::unique_ptr<asio::io_context>> v;
  v.push_back(std::make_unique<asio::io_context>(1));
  return v;
}

asio::io_context& Server::Impl::loopForNext() {
  asio::io_context& loop = *loops[nextLoop];
  nextLoop = (nextLoop + 1) % loops.size();
  return loop;
}

void Server::Impl::stop() {
  std::call_once(stopped, [this] {
    asio::post(ioc, [this] {
      boost::system::error_code ignored;
      for (auto& a : acceptors) a.close(ignored);
      for (auto& s : udpSockets) s.close(ignored);
    });
    for (auto& loop : loops) loop->stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    // Store calls already under way finish, so an acknowledged save is never cut off.
    if (storePool) storePool->join();
    // Renewals have ended with the pool; a killed server's entry runs out instead.
    if (!instance.empty()) {
      if (auto ok = store->withdraw(instance); !ok) {
        std::fprintf(stderr, "orvalent-server: leaving the server list: %s\n", ok.error().message().c_str());
      }
    }
    announceTimer.reset();
    shared.pgReaders.clear();  // each ends with the last of its waits
    // Destroying the loops destroys every suspended session with its socket.
    // The listening loop goes first: an accept it still holds owns a socket
    // of another loop.
    acceptors.clear();
    udpSockets.clear();
    for (auto& loop : loops) loop.reset();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

void Server::stop() { impl_->stop(); }

std::uint16_t Server::httpPort() const { return impl_->httpPort; }
std::string Server::listenAddress() const { return impl_->listenAddress; }
std::uint16_t Server::udpPort() const { return impl_->udpPort; }
const std::string& Server::publicUrl() const { return impl_->shared.publicUrl; }

Expected<std::unique_ptr<Server>> Server::start(Config config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  ORV_TRY(impl->open());

  Impl& s = *impl;
  for (auto& a : s.acceptors) asio::co_spawn(s.ioc, s.acceptLoop(a), asio::detached);
  if (s.announceTimer) s.scheduleAnnounce();
  auto udpStrand = asio::make_strand(s.ioc);
  for (auto& sock : s.udpSockets) asio::co_spawn(udpStrand, udpLoop(sock, s.probes), asio::detached);

  int n = s.config.ioThreads;
  if (n <= 0) n = networkThreads();
  while (s.loops.size() < static_cast<std::size_t>(n)) s.loops.push_back(std::make_unique<asio::io_context>(1));
  if (isPostgresAddress(s.config.db)) {
    // A connection each, on a database that a fleet shares: loops past these
    // read through the store's threads.
    constexpr std::size_t maxPgReaders = 4;
    for (std::size_t i = 0; i < std::min(s.loops.size(), maxPgReaders); ++i) {
      s.shared.pgReaders.emplace_back(s.loops[i].get(),
                                      makePgReader(*s.loops[i], s.storePool->get_executor(), s.config.db));
    }
  }
  for (auto& loop : s.loops) {
    s.threads.emplace_back([&l = *loop] {
      auto work = asio::make_work_guard(l);  // a loop without connections waits for them
      l.run();
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace orvalent::server
