// Latency probes on loopback beside the kernel's own round trip: the HTTP probe
// and the WebSocket echo probe against orvalent-server in a child process, ICMP
// ping to 127.0.0.1 and irtt (UDP), one after the other in the same run, all at
// the same spacing. The probe's overhead above the ICMP round trip is the
// figure to drive down.
//
//   latency_bench --server-bin PATH [--probes N] [--interval-ms MS] [--ping PATH] [--irtt PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvalent/base/json.hpp"
#include "orvalent/client/api.hpp"
#include "orvalent/client/pinger.hpp"

namespace {

using namespace orvalent;
using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child start(const std::vector<std::string>& args, bool capture) {
  int fds[2] = {-1, -1};
  if (capture && pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    if (capture) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
    } else {
      freopen("/dev/null", "w", stdout);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (capture) close(fds[1]);
  return {pid, capture ? fds[0] : -1};
}

std::pair<int, std::string> finish(Child c) {
  std::string out;
  if (c.out >= 0) {
    char buf[65536];
    ssize_t n;
    while ((n = read(c.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(c.out);
  }
  int status = 0;
  waitpid(c.pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

void stop(Child c) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  finish(c);
}

int freePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

struct Figures {
  std::size_t n = 0;
  double median = 0, min = 0, p95 = -1;  // ms; -1: not available
};

// The same choices as the monitor: the upper middle, indexes truncated.
Figures figures(std::vector<double> ms) {
  Figures f;
  f.n = ms.size();
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(static_cast<std::size_t>(q * static_cast<double>(ms.size())), ms.size() - 1)]; };
  f.median = at(0.5);
  f.min = ms.front();
  f.p95 = at(0.95);
  return f;
}

std::vector<double> probe(const std::string& server, const std::string& proto, int probes,
                          std::chrono::milliseconds interval) {
  client::Settings s;
  s.Server = server;
  s.Ping = true;
  s.Proto = proto;
  if (!s.Normalize()) return {};
  auto run = [&]() -> net::Task<std::vector<double>> {
    auto p = client::newPinger(s, client::newTestClient());
    auto ctx = net::Context::background();
    std::vector<double> out;
    if (auto warm = co_await p.once(ctx); !warm) {
      std::fprintf(stderr, "%s warm-up: %s\n", proto.c_str(), warm.error().message().c_str());
      co_return out;
    }
    for (int i = 0; i < probes; ++i) {
      auto d = co_await p.once(ctx);
      if (!d) {
        std::fprintf(stderr, "%s probe: %s\n", proto.c_str(), d.error().message().c_str());
        co_return out;
      }
      out.push_back(static_cast<double>(d->count()) / 1e6);
      co_await net::sleepCtx(ctx, interval);
    }
    co_return out;
  };
  return net::spawn(run()).get();
}

std::vector<double> icmp(const std::string& pingBin, int probes, std::chrono::milliseconds interval) {
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.3f", static_cast<double>(interval.count()) / 1000);
  auto [status, out] = finish(start({pingBin, "-n", "-c", std::to_string(probes), "-i", secs, "127.0.0.1"}, true));
  std::vector<double> ms;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("time=");
    if (at != std::string::npos) ms.push_back(std::strtod(line.c_str() + at + 5, nullptr));
  }
  if (status != 0) std::fprintf(stderr, "ping exited with %d\n", status);
  return ms;
}

Figures irtt(const std::string& irttBin, int probes, std::chrono::milliseconds interval, const std::string& dir) {
  int port = freePort(SOCK_DGRAM);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Child server = start({irttBin, "server", "-b", addr}, false);
  std::this_thread::sleep_for(300ms);  // the server has no readiness signal
  std::string file = dir + "/irtt.json";
  auto d = std::to_string(interval.count() * probes) + "ms";
  auto [status, out] = finish(start(
      {irttBin, "client", "-Q", "-i", std::to_string(interval.count()) + "ms", "-d", d, "-o", file, addr}, true));
  stop(server);
  Figures f;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto json = parseJSON(text.str());
  if (status != 0 || !json) {
    std::fprintf(stderr, "irtt client failed (%d)\n", status);
    return f;
  }
  const auto& rtt = (*json)["stats"]["rtt"];
  f.n = rtt.value("n", 0);
  f.median = rtt.value("median", 0.0) / 1e6;
  f.min = rtt.value("min", 0.0) / 1e6;
  return f;  // irtt gives no 95th percentile
}

}  // namespace

int main(int argc, char** argv) {
  std::string serverBin, pingBin = "ping", irttBin = "irtt";
  int probes = 500;
  int intervalMs = 10;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--server-bin") serverBin = args[i + 1];
    if (args[i] == "--ping") pingBin = args[i + 1];
    if (args[i] == "--irtt") irttBin = args[i + 1];
    if (args[i] == "--probes") probes = std::atoi(args[i + 1].c_str());
    if (args[i] == "--interval-ms") intervalMs = std::atoi(args[i + 1].c_str());
  }
  if (serverBin.empty() || probes < 1 || intervalMs < 1) {
    std::fprintf(stderr,
                 "usage: latency_bench --server-bin PATH [--probes N] [--interval-ms MS] [--ping PATH] [--irtt PATH]\n");
    return 2;
  }
  std::chrono::milliseconds interval(intervalMs);
  auto dir = std::filesystem::temp_directory_path() / ("orvalent-latency-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  int port = freePort(SOCK_STREAM);
  Child server = start({serverBin, "--listen", "127.0.0.1:" + std::to_string(port), "--udp-port", "0", "--db",
                        (dir / "results.db").string()},
                       false);
  for (int i = 0; i < 100 && !listening(port); ++i) std::this_thread::sleep_for(50ms);
  std::string url = "http://127.0.0.1:" + std::to_string(port);

  struct Row {
    const char* what;
    Figures f;
  };
  std::vector<Row> rows;
  rows.push_back({"HTTP probe", figures(probe(url, "http", probes, interval))});
  rows.push_back({"WebSocket echo probe", figures(probe(url, "ws", probes, interval))});
  stop(server);
  rows.push_back({"ICMP ping", figures(icmp(pingBin, probes, interval))});
  rows.push_back({"irtt (UDP)", irtt(irttBin, probes, interval, dir.string())});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  std::printf("loopback, %d probes each, %d ms apart, %u cores\n", probes, intervalMs,
              std::thread::hardware_concurrency());
  std::printf("%-22s %6s %11s %11s %11s\n", "method", "n", "median ms", "min ms", "p95 ms");
  for (const auto& r : rows) {
    std::printf("%-22s %6zu %11.4f %11.4f", r.what, r.f.n, r.f.median, r.f.min);
    if (r.f.p95 >= 0) {
      std::printf(" %11.4f\n", r.f.p95);
    } else {
      std::printf(" %11s\n", "-");
    }
  }
  double base = rows[2].f.median;
  std::printf("overhead above ICMP (median): HTTP %+.4f ms, WebSocket %+.4f ms\n", rows[0].f.median - base,
              rows[1].f.median - base);
  return 0;
}
