// libFuzzer target: the server's connection handler. Each input is what a
// client sends on a fresh loopback connection before it half-closes; the
// answer is read up to a cap and dropped. The handler must end soon after,
// give back what it counted, and never let an exception out.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core.hpp"
#include "limits.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace srv = orvalent::server;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t readCap = 1 << 20;  // a download may be a gigabyte
constexpr auto bound = 30s;               // after the client's last byte; the server's own limits are shorter
constexpr int inputsPerStore = 5000;      // saved results pile up on disk

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The client side in plain sockets: Asio's blocking calls take no time limit.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) broken("connecting on loopback");
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  // A reset rather than a close: no TIME_WAIT left behind per input.
  ~Client() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
  }

  // False when the deadline passed; a peer that stopped reading ends the write early.
  bool send(const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return true;
      } else if (!wait(POLLOUT, deadline)) {
        return false;
      }
    }
    ::shutdown(fd_, SHUT_WR);
    return true;
  }

  // Reads the answer until the server ends it or the cap; false when the deadline passed.
  bool drain(std::string& head, Clock::time_point deadline) {
    char buf[64 * 1024];
    std::size_t total = 0;
    while (total < readCap) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
      if (n > 0) {
        if (head.size() < 16) head.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), 16 - head.size()));
        total += static_cast<std::size_t>(n);
      } else if (!wait(POLLIN, deadline)) {
        return false;
      }
    }
    return true;
  }

 private:
  bool wait(short events, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, events, 0};
    ::poll(&p, 1, static_cast<int>(left));
    return true;
  }

  int fd_ = -1;
};

fs::path& storeDir() {
  static fs::path dir;
  return dir;
}

class Harness {
 public:
  Harness() {
    std::string dir = (fs::temp_directory_path() / "orvalent-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) broken("making a folder for the store");
    storeDir() = dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(storeDir(), ec);
    });
    // Every input comes from the same loopback address.
    shared_.config.maxSavesPerMinute = 1 << 30;
    shared_.config.maxDbBytes = 4 << 20;
    openStore();
    shared_.publicUrl = "http://127.0.0.1:8080";
    shared_.hostname = "fuzz";
    shared_.udpPort = 5201;
    shared_.storePool = &storePool_;
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  void run(const std::uint8_t* data, std::size_t size) {
    if (++inputs_ % inputsPerStore == 0) openStore();
    std::optional<Client> client(std::in_place, port_);
    tcp::socket socket = acceptor_.accept(asio::make_strand(ioc_));
    auto ex = socket.get_executor();

    std::promise<std::exception_ptr> ended;
    auto end = ended.get_future();
    shared_.connections.fetch_add(1);
    asio::co_spawn(ex, srv::serveConnection(std::move(socket), shared_),
                   [&ended](std::exception_ptr e) { ended.set_value(e); });

    std::string head;
    const auto deadline = Clock::now() + bound;
    if (!client->send(data, size, deadline)) broken("the server stopped reading without closing");
    if (!client->drain(head, deadline)) broken("the server kept the connection open after the client's last byte");
    if (!head.empty() && !head.starts_with("HTTP/1.")) broken("an answer begins with a status line");
    client.reset();  // resets a download cut at the cap
    if (end.wait_for(bound) != std::future_status::ready) broken("the connection handler ends once the client is gone");
    if (end.get()) broken("no exception leaves the connection handler");
    if (shared_.connections.load() != 0) broken("a connection gives back its count");
    if (shared_.storeCalls.load() != 0) broken("no store call outlives its connection");
    if (shared_.perAddress.count(srv::limitKey(asio::ip::address_v4::loopback())) != 0)
      broken("a connection gives back its address's share");
  }

 private:
  void openStore() {
    // No connection is open between inputs, so no store call is under way.
    store_.reset();
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(storeDir() / ("results.db" + std::string(suffix)), ec);
    auto st = srv::Store::open((storeDir() / "results.db").string(), shared_.config.maxDbBytes);
    if (!st) broken("opening the store");
    store_ = std::move(*st);
    shared_.store = store_.get();
  }

  std::unique_ptr<srv::Store> store_;
  asio::thread_pool storePool_{1};
  srv::Shared shared_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  int inputs_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed: its threads run until the process exits.
  static Harness& h = *new Harness;
  h.run(data, size);
  return 0;
}
