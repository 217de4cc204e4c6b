// Packet-loss test on loopback against an echo in a child process: achieved send
// rate, loss, the client's CPU and its allocations per datagram.
//
//   udp_bench [--rate N] [--seconds S] [--size B]   one run (default 10000/s, 10 s, 200 B)
//   udp_bench --find-max [--seconds S]              rising rates; the highest without loss
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "orvalent/udptest/client.hpp"
#include "orvalent/udptest/wire.hpp"

namespace {
// Atomic because any thread may allocate. Relaxed order is enough, as the number guards no other
// data.
std::atomic<long> allocations{0};
}

// Replaces the global operator new for the whole program, libraries linked into it included. The
// standard new[] forwards here and is counted too; direct malloc calls and over-aligned new are
// not. malloc(0) may return null, which would look like a failure, so at least one byte is asked
// for.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both forms of delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace orvalent;
using namespace std::chrono_literals;

// The echo: every probe back, counted per test id, and a summary on request.
// Batched reads and writes, so that the echo is not what limits the rate.
[[noreturn]] void echo(int fd) {
  constexpr int batch = 64;
  // One buffer per slot of the batch. A datagram longer than 2048 bytes is cut to that and goes
  // back shorter.
  static std::uint8_t bufs[batch][2048];
  static std::uint8_t summaries[batch][udptest::summarySize];
  sockaddr_storage from[batch];
  iovec in[batch], outIov[batch];
  mmsghdr msgs[batch], out[batch];
  // Probes seen per test id. An id not seen before starts at 0, so several trials can share one
  // echo process.
  std::map<std::uint64_t, std::uint32_t> counts;
  for (;;) {
    // The headers are set up anew each round, because recvmmsg overwrites the address length with
    // that of the sender.
    for (int i = 0; i < batch; ++i) {
      in[i] = {bufs[i], sizeof bufs[i]};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &in[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    // Waits for the first datagram, then takes only what is already there, up to 64. A slow stream
    // is therefore answered at once, and a fast one gets batched.
    int n = ::recvmmsg(fd, msgs, batch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    // Replies are packed: m counts them while i walks the input, so a skipped datagram leaves no
    // gap. A reply still points at buffer and address i, which must stay untouched until sendmmsg
    // is done.
    int m = 0;
    for (int i = 0; i < n; ++i) {
      auto size = static_cast<std::size_t>(msgs[i].msg_len);
      auto h = udptest::parseHeader(std::span<const std::uint8_t>(bufs[i], size));
      if (!h) continue;
      if (h->kind == udptest::Kind::probe) {
        // Counts every arrival, a duplicate as well.
        ++counts[h->testId];
        // The probe is turned into its reply in place, so it goes back at its own size without a
        // copy.
        udptest::makeEcho(std::span<std::uint8_t>(bufs[i], size));
        outIov[m] = {bufs[i], size};
      } else if (h->kind == udptest::Kind::summaryRequest) {
        // The buffer is reused between rounds, so it is cleared before the header and the count
        // are written.
        std::memset(summaries[i], 0, sizeof summaries[i]);
        udptest::putHeader(summaries[i], udptest::Header{udptest::Kind::summaryRequest, h->testId, 0, 0});
        udptest::putSummary(summaries[i], {counts[h->testId], 0, 0, 0});
        outIov[m] = {summaries[i], sizeof summaries[i]};
      } else {
        continue;
      }
      out[m] = {};
      out[m].msg_hdr.msg_iov = &outIov[m];
      out[m].msg_hdr.msg_iovlen = 1;
      out[m].msg_hdr.msg_name = &from[i];
      out[m].msg_hdr.msg_namelen = msgs[i].msg_hdr.msg_namelen;
      ++m;
    }
    // sendmmsg may take only part of the batch, so the loop goes on from the first unsent reply.
    // On an error the rest is dropped, and to the client those replies are lost.
    for (int done = 0; done < m;) {
      int k = ::sendmmsg(fd, out + done, static_cast<unsigned>(m - done), 0);
      if (k <= 0) break;
      done += k;
    }
  }
}

// User and system time together: 1 s + 2 s and 300000 + 400000 microseconds give 3.7.
double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Trial {
  udptest::Outcome out;
  double cpu = 0;  // client process, seconds
  long allocs = 0;
};

// Runs one test to its end. On failure it reports the error and returns false, with t.out and
// t.cpu left unset.
bool runOnce(const std::string& target, std::int64_t rate, std::int64_t size, std::chrono::seconds seconds, Trial& t) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  // Taken before the spawn, so the allocations of setup and teardown count as well; a longer run
  // spreads them over more datagrams.
  long a0 = allocations.load();
  auto f = net::spawn(udptest::run(net::Context::background()->withCancel(), net::Signal::make(), target, rate, size,
                                   seconds, {}));
  auto out = f.get();
  // Read straight after the result, before anything here, such as an error message, can allocate.
  t.allocs = allocations.load() - a0;
  ::getrusage(RUSAGE_SELF, &after);
  if (!out) {
    std::fprintf(stderr, "rate %lld: %s\n", static_cast<long long>(rate), out.error().message().c_str());
    return false;
  }
  t.out = *out;
  // Covers all threads of this process, so it can exceed the elapsed time. The echo is a separate
  // process and is not in it.
  t.cpu = cpuSeconds(after) - cpuSeconds(before);
  return true;
}

void print(const Trial& t) {
  const auto& o = t.out;
  double achieved = o.seconds > 0 ? static_cast<double>(o.sent) / o.seconds : 0;
  // The signed percentage is the distance from the rate asked for: 99000 sent in 10 s at 10000/s
  // is 9900/s, or -1.00 %. The 1 added in the last quotient avoids a division by zero when nothing
  // was sent.
  std::printf(
      "rate %6lld/s  sent %8lld in %6.2f s  achieved %9.1f/s (%+.2f %%)  received %8lld  loss %.2f %% (up %.2f, "
      "down %.2f)  rtt median %.2f max %.2f ms  client cpu %.2f s (%.1f %% of one core)  allocations/datagram %.4f\n",
      static_cast<long long>(o.rate), static_cast<long long>(o.sent), o.seconds, achieved,
      (achieved / static_cast<double>(o.rate) - 1) * 100, static_cast<long long>(o.received), o.lossPct, o.upLossPct,
      o.downLossPct, o.rttMedian, o.rttMax, t.cpu, o.seconds > 0 ? t.cpu / o.seconds * 100 : 0,
      static_cast<double>(t.allocs) / static_cast<double>(o.sent + o.received + 1));
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t rate = 10000, size = 200;
  long secs = 10;
  bool findMax = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps past the value it reads, so the loop does not take it for an option. A missing value
    // gives 0.
    auto next = [&] { return i + 1 < argc ? std::atoll(argv[++i]) : 0; };
    if (a == "--rate") rate = next();
    else if (a == "--seconds") secs = next();
    else if (a == "--size") size = next();
    else if (a == "--find-max") findMax = true;
    else {
      std::fprintf(stderr, "usage: udp_bench [--rate N] [--seconds S] [--size B] [--find-max]\n");
      return 2;
    }
  }

  // The echo is forked before the engine starts any thread.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // 4 MiB asked for in each direction, so that bursts queue instead of being dropped; the kernel
  // may grant less.
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  // The port stays 0, so the kernel picks one and getsockname reads it back. The socket is bound
  // before the fork, so datagrams already queue if the child is slow to start.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("bind");
    return 1;
  }
  pid_t child = ::fork();
  // echo() never returns, so the child does not reach the code below. The parent then closes its
  // own copy of the socket, and only the child reads from it.
  if (child == 0) echo(fd);
  ::close(fd);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  int status = 0;
  if (!findMax) {
    Trial t;
    if (runOnce(target, rate, size, std::chrono::seconds(secs), t)) print(t);
    else status = 1;
  } else {
    // The rates rise until a run fails or loses something; --rate is not used here. best stays 0
    // if the first step already does.
    std::int64_t best = 0;
    Trial bestTrial;
    for (std::int64_t r : {10000, 20000, 30000, 40000, 50000, 60000, 70000, 80000, 90000, 100000}) {
      Trial t;
      if (!runOnce(target, r, size, std::chrono::seconds(secs), t)) break;
      print(t);
      // One missing reply is enough: 299999 back of 300000 sent at 30000/s ends the search, and
      // 20000 stands as the best.
      if (t.out.received != t.out.sent) break;
      best = r;
      bestTrial = t;
    }
    std::printf("highest rate without loss: %lld/s, client cpu %.1f %% of one core\n", static_cast<long long>(best),
                bestTrial.out.seconds > 0 ? bestTrial.cpu / bestTrial.out.seconds * 100 : 0);
  }

  ::kill(child, SIGTERM);
  // The echo loops for ever and has to be ended by a signal. Waiting for it also yields its CPU
  // time, summed over all trials.
  rusage peer{};
  ::wait4(child, nullptr, 0, &peer);
  std::printf("echo process cpu %.2f s\n", cpuSeconds(peer));
  std::fflush(stdout);
  return status;
}
