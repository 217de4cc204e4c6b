// Latency probes on loopback beside the kernel's own round trip: the HTTP probe
// and the WebSocket echo probe against orvalent-server in a child process, ICMP
// ping to 127.0.0.1 and irtt (UDP), one after the other in the same run, all at
// the same spacing. The probe's overhead above the ICMP round trip is the
// figure to drive down.
//
//   latency_bench --server-bin PATH [--probes N] [--interval-ms MS] [--ping PATH] [--irtt PATH]
#include <signal.h>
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
#include "orvalent/client/http_clients.hpp"
#include "orvalent/client/pinger.hpp"
#include "common/child.hpp"

namespace {

using namespace orvalent;
using namespace std::chrono_literals;
using namespace orvalent::bench;

// What the table shows for one method. A default value means no samples: n is 0, the times print
// as 0.0000 and the negative p95 prints as a dash.
struct Figures {
  std::size_t n = 0;
  double median = 0, min = 0, p95 = -1;  // ms; -1: not available
};

// The same choices as the monitor: the upper middle, indexes truncated.
Figures figures(std::vector<double> ms) {
  Figures f;
  f.n = ms.size();
  // An empty set has to leave here: ms.size() - 1 below would wrap round, and front() needs an
  // element.
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  // Index q * n, cut to a whole number. With 10 samples the median is index 5, the sixth smallest,
  // and p95 is 9.5 cut to 9, the largest. The clamp keeps a q of 1 inside the vector.
  auto at = [&](double q) { return ms[std::min(static_cast<std::size_t>(q * static_cast<double>(ms.size())), ms.size() - 1)]; };
  f.median = at(0.5);
  f.min = ms.front();
  f.p95 = at(0.95);
  return f;
}

// Round trips in ms, in the order measured. The result is empty when the settings or the warm-up
// fail, and shorter than probes when a later probe fails.
std::vector<double> probe(const std::string& server, const std::string& proto, int probes,
                          std::chrono::milliseconds interval) {
  client::Settings s;
  s.server = server;
  s.ping = true;
  s.proto = client::protoFrom(proto);
  if (!s.normalize()) return {};
  // The coroutine uses s, proto and interval by reference through this closure, so the closure and
  // this stack frame must outlive it. The blocking get() at the end ensures that.
  auto run = [&]() -> net::Task<std::vector<double>> {
    auto p = client::newPinger(s, client::newTestClient());
    auto ctx = net::Context::background();
    std::vector<double> out;
    // The first exchange is awaited but not recorded, so what only a first exchange costs stays
    // out of the figures.
    if (auto warm = co_await p.once(ctx); !warm) {
      std::fprintf(stderr, "%s warm-up: %s\n", proto.c_str(), warm.error().message().c_str());
      co_return out;
    }
    for (int i = 0; i < probes; ++i) {
      auto d = co_await p.once(ctx);
      // One failed probe ends the series. The samples so far are kept, and the n column shows how
      // many there were.
      if (!d) {
        std::fprintf(stderr, "%s probe: %s\n", proto.c_str(), d.error().message().c_str());
        co_return out;
      }
      // The count is taken as nanoseconds: 85000 becomes 0.085 ms.
      out.push_back(static_cast<double>(d->count()) / 1e6);
      // The pause starts after the reply, so two sends lie one interval plus one round trip apart.
      co_await net::sleepCtx(ctx, interval);
    }
    co_return out;
  };
  return net::spawn(run()).get();
}

// Runs the system's ping and picks the round trips out of its text output, so the samples go
// through the same figures() as the probes.
std::vector<double> icmp(const std::string& pingBin, int probes, std::chrono::milliseconds interval) {
  char secs[32];
  // ping takes its interval in seconds: 10 ms becomes "0.010".
  std::snprintf(secs, sizeof secs, "%.3f", static_cast<double>(interval.count()) / 1000);
  auto ran = finish(start({pingBin, "-n", "-c", std::to_string(probes), "-i", secs, "127.0.0.1"}, true));
  std::vector<double> ms;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    // Only reply lines hold "time=". The number starts 5 characters on and strtod stops at the
    // blank before the unit, so "time=0.045 ms" gives 0.045.
    auto at = line.find("time=");
    if (at != std::string::npos) ms.push_back(std::strtod(line.c_str() + at + 5, nullptr));
  }
  // A bad exit is only reported; replies already parsed still count. 127 usually means that the
  // program could not be started.
  if (ran.status != 0) std::fprintf(stderr, "ping exited with %d\n", ran.status);
  return ms;
}

Figures irtt(const std::string& irttBin, int probes, std::chrono::milliseconds interval, const std::string& dir) {
  // UDP has its own port space, so the port must be sought with a datagram socket.
  int port = freePort(SOCK_DGRAM);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Child server = start({irttBin, "server", "-b", addr}, false);
  std::this_thread::sleep_for(300ms);  // the server has no readiness signal
  std::string file = dir + "/irtt.json";
  // irtt is given a duration, not a count: 500 probes at 10 ms make "5000ms".
  auto d = std::to_string(interval.count() * probes) + "ms";
  // The figures come from the JSON file. Standard output is captured only to keep it out of the
  // table.
  auto ran = finish(start(
      {irttBin, "client", "-Q", "-i", std::to_string(interval.count()) + "ms", "-d", d, "-o", file, addr}, true));
  stop(server);
  Figures f;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto json = parseJson(text.str());
  if (ran.status != 0 || !json) {
    std::fprintf(stderr, "irtt client failed (%d)\n", ran.status);
    return f;
  }
  // irtt writes durations in nanoseconds, hence the division by 1e6. A missing field counts as 0.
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
  // Options are read in pairs. An unknown name is skipped with its value, and a last argument
  // without a partner is ignored.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--server-bin") serverBin = args[i + 1];
    if (args[i] == "--ping") pingBin = args[i + 1];
    if (args[i] == "--irtt") irttBin = args[i + 1];
    if (args[i] == "--probes") probes = std::atoi(args[i + 1].c_str());
    if (args[i] == "--interval-ms") intervalMs = std::atoi(args[i + 1].c_str());
  }
  // atoi gives 0 for text that is no number, so such values end here too.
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
  // Only a warning: the ICMP and irtt rows do not need this server and are still measured.
  if (!accepting(port)) std::fprintf(stderr, "orvalent-server does not accept on port %d\n", port);
  std::string url = "http://127.0.0.1:" + std::to_string(port);

  struct Row {
    const char* what;
    Figures f;
  };
  std::vector<Row> rows;
  // The order of the rows matters: the overhead line at the end picks HTTP, WebSocket and ICMP by
  // index 0, 1 and 2.
  rows.push_back({"HTTP probe", figures(probe(url, "http", probes, interval))});
  rows.push_back({"WebSocket echo probe", figures(probe(url, "ws", probes, interval))});
  stop(server);
  rows.push_back({"ICMP ping", figures(icmp(pingBin, probes, interval))});
  rows.push_back({"irtt (UDP)", irtt(irttBin, probes, interval, dir.string())});
  // With an error code the removal does not throw, so a leftover directory cannot cost the table.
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
  // If ping gave no samples this is 0, and the overheads printed are then the whole medians.
  double base = rows[2].f.median;
  std::printf("overhead above ICMP (median): HTTP %+.4f ms, WebSocket %+.4f ms\n", rows[0].f.median - base,
              rows[1].f.median - base);
  return 0;
}
