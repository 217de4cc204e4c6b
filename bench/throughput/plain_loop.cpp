// The floor of a transfer on this machine: one thread, one epoll set, one
// read or write of a 256 KiB buffer per ready socket, nothing else; a write
// is cut to whole segments, as a write that ends inside one leaves a short
// segment behind. What a program costs beyond this is its own; what this
// costs is the kernel's.
//
//   plain_loop serve PORT                          sends or reads for every connection, as it asks
//   plain_loop ADDR PORT STREAMS SECONDS down|up   prints "BYTES SECONDS" after the run
//
// Built by the bench harness itself (g++ -O2), Linux only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t bufferBytes = 256 * 1024;  // the client's read and write step
char buffer[bufferBytes];

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The most of the buffer one write hands over: whole segments of the connection.
std::size_t writeStep(int fd) {
  int mss = 0;
  socklen_t len = sizeof mss;
  if (getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &len) != 0 || mss <= 0 ||
      static_cast<std::size_t>(mss) > bufferBytes) {
    return bufferBytes;
  }
  return bufferBytes / static_cast<std::size_t>(mss) * static_cast<std::size_t>(mss);
}

void addWatch(int ep, int fd, unsigned events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
}

// Each connection's first byte says what it wants: 'D' data sent to it, 'U' data read from it.
int serve(int port) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 256) != 0) die("listen");
  int ep = epoll_create1(0);
  addWatch(ep, lfd, EPOLLIN);
  std::vector<char> mode(65536, 0);
  epoll_event evs[256];
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    if (n < 0 && errno != EINTR) die("epoll_wait");
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == lfd) {
        int c;
        while ((c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          if (static_cast<std::size_t>(c) >= mode.size()) mode.resize(c * 2, 0);
          mode[c] = 0;
          addWatch(ep, c, EPOLLIN);
        }
        continue;
      }
      ssize_t k;
      if (mode[fd] == 0) {
        k = read(fd, &mode[fd], 1);
        if (k == 1 && mode[fd] == 'D') {
          epoll_event ev{};
          ev.events = EPOLLOUT;
          ev.data.fd = fd;
          epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        }
      } else if (mode[fd] == 'D') {
        k = write(fd, buffer, writeStep(fd));
      } else {
        k = read(fd, buffer, bufferBytes);
      }
      if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
        mode[fd] = 0;
        close(fd);  // leaves the epoll set with it
      }
    }
  }
}

int client(const char* addr, int port, int streams, double seconds, bool down) {
  int ep = epoll_create1(0);
  for (int s = 0; s < streams; ++s) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr, &a.sin_addr) != 1) die("address");
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    char m = down ? 'D' : 'U';
    if (write(fd, &m, 1) != 1) die("write");
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) die("fcntl");
    addWatch(ep, fd, down ? EPOLLIN : EPOLLOUT);
  }
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long long bytes = 0;
  epoll_event evs[256];
  for (auto now = start; now < end; now = Clock::now()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
    int n = epoll_wait(ep, evs, 256, static_cast<int>(ms));
    if (n < 0 && errno != EINTR) die("epoll_wait");
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      ssize_t k = down ? read(fd, buffer, bufferBytes) : write(fd, buffer, writeStep(fd));
      if (k > 0) bytes += k;
      else if (k == 0 || (errno != EAGAIN && errno != EINTR)) die(down ? "read" : "write");
    }
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%lld %.6f\n", bytes, took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a peer that leaves ends its connection, not the program
  if (argc == 3 && std::string(argv[1]) == "serve") return serve(std::atoi(argv[2]));
  if (argc == 6) return client(argv[1], std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]),
                               std::string(argv[5]) == "down");
  std::fprintf(stderr, "usage: plain_loop serve PORT | plain_loop ADDR PORT STREAMS SECONDS down|up\n");
  return 2;
}
