// Download and upload throughput on loopback against orvalent-server, beside
// iperf3 with the same number of streams in the same run: rate, client CPU
// seconds per gigabyte and the client's peak memory.
//
//   throughput_bench --server-bin PATH [--iperf3 PATH] [--seconds S] [--streams 1,8,128]
//   throughput_bench --one URL PROTO DIR STREAMS SECONDS   one client run, as started by the above
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvalent/client/http_clients.hpp"
#include "orvalent/client/transfer.hpp"
#include "common/child.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orvalent::bench;

// ---------------------------------------------------------------- one client run

int runOne(const std::string& url, const std::string& proto, const std::string& dir, int streams, int seconds) {
  using namespace orvalent;
  // This runs in a process of its own, started by ours(), so that the CPU time and peak memory the
  // parent collects belong to this one transfer.
  client::Settings s;
  s.server = url;
  s.proto = client::protoFrom(proto);
  s.streams = streams;
  client::Hooks hooks;
  auto http = client::newTestClient();
  auto task = client::transfer(net::Context::background(), net::Signal::make(), http,
                               dir == "down" ? client::Direction::down : client::Direction::up,
                               std::chrono::seconds(seconds), nullptr, s, hooks);
  // Blocks until the transfer has ended; the settings, the hooks and the HTTP client live on this
  // stack frame until then.
  auto r = net::spawn(std::move(task)).get();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    // The exit status tells ours() that the run failed. The message reaches the terminal, as the
    // parent captures standard output only.
    return 1;
  }
  // Rate, bytes, seconds: ours() reads the three back in this order, so both places must change
  // together.
  std::printf("%.6f %lld %.6f\n", r->mbps, static_cast<long long>(r->bytes), r->seconds);
  std::fflush(stdout);
  return 0;
}

// One client run: Gbit/s, CPU seconds per 10^9 bytes and peak memory. While ok is false the zeros
// are placeholders, and the row is marked as failed.
struct Figures {
  double gbps = 0;
  double cpuPerGb = 0;
  double rssMiB = 0;
  bool ok = false;
};

// iperf3 with the same streams; "down" is its reverse mode (server to client).
// A run that hangs (seen with many reverse streams) is killed and tried again.
Figures iperf(const std::string& bin, int port, const std::string& dir, int streams, int seconds) {
  // timeout kills a run 30 s after its planned end, at 36 s for a 6 s run. iperf3 is then a
  // grandchild, but the usage from wait4 includes the children that timeout itself has waited for,
  // so its CPU and memory are still counted.
  std::vector<std::string> args{"timeout", "-s", "KILL", std::to_string(seconds + 30), bin, "-c", "127.0.0.1", "-p",
                                std::to_string(port), "-P", std::to_string(streams), "-t", std::to_string(seconds),
                                "-J"};
  if (dir == "down") args.push_back("-R");
  // Three attempts at most: if each of them hangs, a 6 s run costs 108 s before it is given up.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto f = finish(start(args, true));
    // The last argument turns exceptions off: cut or empty output gives a discarded value, which
    // the next line checks for.
    auto j = nlohmann::json::parse(f.out, nullptr, false);
    if (f.status != 0 || j.is_discarded() || !j.contains("end") || !j["end"].contains("sum_received")) continue;
    // The receiver's total, so data sent but not yet arrived does not count, in either direction.
    auto& sum = j["end"]["sum_received"];
    double bytes = sum.value("bytes", 0.0);
    Figures out;
    out.gbps = sum.value("bits_per_second", 0.0) / 1e9;
    // For example 0.9 CPU seconds for 4.5e9 bytes give 0.2 per GB.
    out.cpuPerGb = bytes > 0 ? f.cpu / (bytes / 1e9) : 0;
    out.rssMiB = f.maxRssMiB;
    out.ok = true;
    return out;
  }
  return {};
}

// Starts this same program again for each run. Peak memory never falls within a process, so runs
// sharing one would all show the largest so far.
Figures ours(const std::string& self, const std::string& url, const std::string& proto, const std::string& dir,
             int streams, int seconds) {
  // main() recognises this call by "--one" and exactly six arguments.
  auto f = finish(start({self, "--one", url, proto, dir, std::to_string(streams), std::to_string(seconds)}, true));
  double mbps = 0, secs = 0;
  long long bytes = 0;
  std::istringstream in(f.out);
  // A line that does not hold all three numbers counts as a failure, just like a bad exit status.
  if (f.status != 0 || !(in >> mbps >> bytes >> secs)) return {};
  Figures out;
  out.gbps = mbps / 1000;
  out.cpuPerGb = bytes > 0 ? f.cpu / (static_cast<double>(bytes) / 1e9) : 0;
  out.rssMiB = f.maxRssMiB;
  out.ok = true;
  return out;
}

// "1,8,128" gives 1, 8 and 128. A part that is no number becomes 0, and an empty text gives an
// empty list, so no rows.
std::vector<int> parseList(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(std::atoi(part.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Must come before the option pairs, which would skip "--one" as an unknown name.
  if (args.size() == 6 && args[0] == "--one") {
    return runOne(args[1], args[2], args[3], std::atoi(args[4].c_str()), std::atoi(args[5].c_str()));
  }
  std::string serverBin, iperfBin = "iperf3";
  int seconds = 6;
  std::vector<int> streams{1, 8, 128};
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--server-bin") serverBin = args[i + 1];
    else if (args[i] == "--iperf3") iperfBin = args[i + 1];
    else if (args[i] == "--seconds") seconds = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--streams") streams = parseList(args[i + 1]);
  }
  if (serverBin.empty()) {
    std::fprintf(stderr, "usage: throughput_bench --server-bin PATH [--iperf3 PATH] [--seconds S] [--streams 1,8,128]\n");
    return 2;
  }
  // The real path of the running program; argv[0] could be a bare name or relative to another
  // directory.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto dbDir = std::filesystem::temp_directory_path() / ("orvalent-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dbDir);

  int httpPort = freePort();
  Child server = start({serverBin, "--listen", "127.0.0.1:" + std::to_string(httpPort), "--udp-port", "0", "--db",
                        (dbDir / "bench.db").string()},
                       false);
  int iperfPort = freePort();
  Child iperfServer = start({iperfBin, "-s", "-p", std::to_string(iperfPort), "--logfile", "/dev/null"}, false);
  int rc = 0;
  // Both servers must accept first, as every row sets one against the other.
  if (!accepting(httpPort) || !accepting(iperfPort)) {
    std::fprintf(stderr, "orvalent-server or the iperf3 server did not start\n");
    rc = 1;
  } else {
    std::string url = "http://127.0.0.1:" + std::to_string(httpPort);
    std::printf("%d s per run; Gbit/s, client CPU s per GB, client peak RSS MiB\n\n", seconds);
    std::printf("%7s %5s %5s | %8s %8s %8s | %8s %8s %8s | %7s %7s\n", "streams", "dir", "proto", "Gbit/s", "CPU/GB",
                "RSS", "iperf3", "CPU/GB", "RSS", "rate%", "CPUx");
    for (int n : streams) {
      for (std::string dir : {"down", "up"}) {
        // One reference run serves both the http and the ws row below it. With the defaults that
        // makes 18 runs of 6 s each.
        Figures ref = iperf(iperfBin, iperfPort, dir, n, seconds);
        for (std::string proto : {"http", "ws"}) {
          Figures f = ours(self, url, proto, dir, n, seconds);
          // rate% and CPUx compare with iperf3: 20 against 25 Gbit/s prints 80%, and 0.3 against
          // 0.2 CPU s per GB prints 1.50. A reference of 0 prints 0 instead of dividing by it.
          std::printf("%7d %5s %5s | %8.2f %8.3f %8.1f | %8.2f %8.3f %8.1f | %6.0f%% %7.2f%s\n", n, dir.c_str(),
                      proto.c_str(), f.gbps, f.cpuPerGb, f.rssMiB, ref.gbps, ref.cpuPerGb, ref.rssMiB,
                      ref.gbps > 0 ? 100 * f.gbps / ref.gbps : 0, ref.cpuPerGb > 0 ? f.cpuPerGb / ref.cpuPerGb : 0,
                      f.ok && ref.ok ? "" : "  (failed)");
          std::fflush(stdout);
        }
      }
    }
  }
  // finish() waits for the exit, so the server is gone before its database directory is removed.
  kill(server.pid, SIGTERM);
  finish(server);
  kill(iperfServer.pid, SIGTERM);
  finish(iperfServer);
  std::filesystem::remove_all(dbDir);
  // Failed single runs are marked in the table only; the status is 1 just when a server did not
  // start.
  return rc;
}
