/*
 * Tests the command line client from its arguments to its exit code, output and stored results.
 * Most tests call runCli inside the test process with string streams for output; others start the
 * real program in a pseudo-terminal or with a pipe, to check terminal detection, escaping and
 * signals. The far side is either a real server on a loopback port or an HttpPeer with scripted
 * replies. CliTest gives each test its own directory for configuration and database. Interrupts
 * are raised from progress callbacks or request handlers, so they arrive at a known point of a
 * run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "cli.hpp"
#include "orvalent/base/json.hpp"
#include "orvalent/results/time.hpp"
#include "orvalent/version.hpp"
#include "server.hpp"
#include "support/http_peer.hpp"

namespace orvalent::cli {
namespace {

namespace fs = std::filesystem;

// The exit code is -1 when a helper could not start the program, or it did not exit by itself. err
// then carries the helper's own message, if there is one; the program's stderr gets there only
// through CliTest::run.
struct Ran {
  int code;
  std::string out, err;
};

// Keeps one test's files and server together; a test without a need for the real server just never
// calls startServer.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the path unique, so tests that run at the same time do
    // not share a directory.
    dir = fs::temp_directory_path() / ("orvalent-cli-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would otherwise bring in old files.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Points the client at an empty configuration directory, so the settings of whoever runs the
    // tests neither change a result nor get changed.
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  void TearDown() override {
    // The server goes first, because its database lies in the directory that is removed below.
    server.reset();
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir);
  }
  // Starts a real server and returns its base URL. Port 0 lets the system choose a free port,
  // which is why the URL is built from httpPort() after the start. adjust runs after the defaults
  // and can override them. A failed start throws, which ends the test as a failure.
  std::string startServer(const std::function<void(server::Config&)>& adjust = {}) {
    server::Config cfg;
    cfg.listen = "127.0.0.1:0";
    cfg.udpPort = 0;
    cfg.db = (dir / "store.db").string();
    if (adjust) adjust(cfg);
    auto s = server::Server::start(cfg);
    if (!s) throw std::runtime_error(s.error().message());
    server = std::move(*s);
    return "http://127.0.0.1:" + std::to_string(server->httpPort());
  }
  // Runs the client inside the test process. With columns left at -1 both streams count as no
  // terminal; with 0 or more both do, and the callback reports that width.
  Ran run(std::vector<std::string> args, std::function<void()> onProgress = nullptr, int columns = -1) {
    std::ostringstream out, err;
    // columns >= 0: output to a terminal that wide.
    Terminal t{out, err, columns >= 0, columns >= 0, std::move(onProgress), [columns] { return columns; }};
    int code = runCli(args, t);
    return {code, out.str(), err.str()};
  }
  fs::path dir;
  std::unique_ptr<server::Server> server;
};

TEST_F(CliTest, SummaryTellsWhatRanAndTheLiveLineFitsTheTerminal) {
  std::string url = startServer();
  // The stream count is left to its default: the summary must say what ran.
  auto r = run({"--server", url, "--down", "--duration", "1", "--no-save"}, nullptr, 40);
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  // The clear sequence is four bytes (CR, ESC, [ and K), so the summary starts four bytes after
  // its last occurrence.
  auto summary = r.out.substr(r.out.rfind("\r\033[K") + 4);
  EXPECT_NE(summary.find("Download"), std::string::npos) << r.out;
  EXPECT_NE(summary.find("· 8 × HTTP)"), std::string::npos) << summary;
  // Every redraw up to the last, which clears the line for the summary.
  std::size_t redraws = 0;
  // Each live line lies between one clear sequence and the next. The text after the last one is
  // the summary and is not measured.
  for (std::size_t at = r.out.find("\r\033[K"), next; (next = r.out.find("\r\033[K", at + 4)) != std::string::npos;
       at = next, ++redraws) {
    std::string line = r.out.substr(at + 4, next - at - 4);
    std::size_t chars = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
    // skipped, so the two-byte · counts once.
    for (unsigned char c : line) chars += (c & 0xC0) != 0x80;
    // One column of the 40 stays free. A full line could wrap, and the CR of the next redraw would
    // then return only to the start of the second row.
    EXPECT_LE(chars, 39u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  // Shows that the loop above had lines to look at; without any redraws it would pass without
  // checking a thing.
  EXPECT_GT(redraws, 3u);

  // Not a terminal: no live line at all.
  auto plain = run({"--server", url, "--down", "--duration", "1", "--no-save", "--streams", "2"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out.find('\r'), std::string::npos);
  EXPECT_EQ(plain.err.find('\r'), std::string::npos);
}

TEST(CutToColumns, CutsAtCharacterStarts) {
  EXPECT_EQ(cutToColumns("abc", 5), "abc");
  EXPECT_EQ(cutToColumns("abcdef", 3), "abc");
  EXPECT_EQ(cutToColumns("a·b·c", 3), "a·b");  // two-byte characters count once
  // Zero columns leave nothing, not even a part of the first character.
  EXPECT_EQ(cutToColumns("··", 0), "");
}

TEST_F(CliTest, UsageErrorsExitWithTwo) {
  // No server runs in this test, so these mistakes have to be found before the client connects
  // anywhere.
  for (std::vector<std::string> args : {std::vector<std::string>{"--streams", "many"}, {"--proto", "quic"},
                                        {"--bogus"}, {"--server", "ftp://x"}, {"--udp-target", "nohost"}, {"--duration"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_TRUE(r.err.starts_with("orvalent-cli: ")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Checked in full once: the message, then the hint on a line of its own.
  EXPECT_EQ(run({"--udp-target", "nohost"}).err,
            "orvalent-cli: UDP target must look like host:port\nRun 'orvalent-cli --help' for usage.\n");
  auto v = run({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_TRUE(v.out.starts_with("orvalent-cli "));
}

TEST_F(CliTest, UsageErrorsSayWhatIsWrong) {
  // The table also fixes which check wins. An unknown option or a malformed number is reported
  // even beside --help or --version, as in --help --bogus.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, R"(unknown option "--bogus")"},
      {{"--bogus=1"}, R"(unknown option "--bogus=1")"},
      {{"--"}, R"(unknown option "--")"},
      {{"stray"}, R"(unknown option "stray")"},
      {{"-x"}, R"(unknown option "-x")"},
      {{"-h=1"}, R"(unknown option "-h=1")"},
      {{"--streams"}, "option --streams needs a value"},
      {{"--json", "--server"}, "option --server needs a value"},
      {{"--streams", "many"}, R"(option --streams needs a whole number, not "many")"},
      {{"--duration="}, R"(option --duration needs a whole number, not "")"},
      {{"--udp-rate", " 5"}, R"(option --udp-rate needs a whole number, not " 5")"},
      {{"--udp-size=1.5"}, R"(option --udp-size needs a whole number, not "1.5")"},
      {{"--json=yes"}, "option --json takes no value"},
      {{"--help="}, "option --help takes no value"},
      {{"--proto", "quic"}, R"(option --proto must be http or ws, not "quic")"},
      {{"--mode=both"}, R"(option --mode must be sequential or simultaneous, not "both")"},
      {{"--help", "--bogus"}, R"(unknown option "--bogus")"},
      {{"--version", "--streams", "x"}, R"(option --streams needs a whole number, not "x")"},
      {{"--server=ftp://x"}, "enter a server address like http://localhost:8080"},
      {{"--udp-target=nohost"}, "UDP target must look like host:port"},
      {{"--note", std::string(201, 'n')}, "a note is at most 200 characters of text on one line"},
      {{"--note=a\tb"}, "a note is at most 200 characters of text on one line"},
      {{"--csv"}, "option --csv needs --history"},
      {{"--clear-history", "--csv"}, "option --csv needs --history"},
      {{"--history", "--csv", "--json"}, "options --csv and --json do not go together"},
      {{"--every"}, "option --every needs a value"},
      {{"--every", "soon"}, R"(option --every needs a time like 90s, 15m or 1h30m, not "soon")"},
      {{"--every=30m1h"}, R"(option --every needs a time like 90s, 15m or 1h30m, not "30m1h")"},
      {{"--every=0s"}, R"(option --every must be from 1s to 168h, not "0s")"},
      {{"--every=169h"}, R"(option --every must be from 1s to 168h, not "169h")"},
      {{"--every", "15m", "--unlimited"}, "option --every does not go with --unlimited"},
      {{"--history", "--every", "15m"}, "option --every does not go with --history"},
      {{"--every=1h", "--clear-history"}, "option --every does not go with --clear-history"},
      {{"--list-servers", "--ping"}, "option --list-servers does not go with --ping"},
      {{"--list-servers", "--every", "1h"}, "option --list-servers does not go with --every"},
      {{"--fleet", "http://127.0.0.1:1"}, "option --fleet needs --list-servers or --server auto"},
      {{"--list-servers", "--fleet", "ftp://x"}, "enter a server address like http://localhost:8080"},
      {{"--server", "auto", "--fleet", "http://x/path"}, "enter a server address like http://localhost:8080"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    // The message quotes the argument as it was typed, with its =1 or its leading space, so that a
    // user can recognise it.
    EXPECT_EQ(r.err, "orvalent-cli: " + c.error + "\nRun 'orvalent-cli --help' for usage.\n") << c.args[0];
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, HelpAndVersion) {
  // Compared byte for byte, so a change to an option, a default or a limit in the help text has to
  // be made here as well.
  const std::string usage = R"(usage: orvalent-cli [options]

Measures the connection to an Orvalent server and stores the result.

Tests (naming none runs all five):
  --ping                 latency
  --jitter               latency variation
  --down                 download throughput
  --up                   upload throughput
  --udp                  UDP packet loss

Options:
  --server URL           the server (default: the configured one, else http://localhost:8080)
                         auto: the nearest of the --fleet list
  --fleet URL            the server whose list --list-servers and --server auto read
                         (default: the configured one, else http://localhost:8080)
  --proto http|ws        transport for latency probes and throughput streams
  --streams N            parallel throughput streams (1-128, default 8)
  --duration S           seconds per phase (1-86400, default 10)
  --unlimited            run each phase until Ctrl-C
  --mode sequential|simultaneous
                         download and upload one after the other or together
  --udp-rate N           packet-loss probes per second (default 50)
  --udp-size N           probe size in bytes (44-1400, default 200)
  --udp-target HOST:PORT send the packet-loss probes there
  --note TEXT            a note kept with the result (at most 200 characters)
  --every DURATION       run the tests every DURATION: 90s, 15m, 1h30m
  --json                 print one JSON object and nothing else on stdout
  --no-save              do not store the result on the server
  --history              list this device's stored results
  --csv                  with --history: print the list as CSV
  --clear-history        delete this device's stored results
  --list-servers         list the fleet's servers, nearest first
  --version              print the version
  --help                 print this help

Exit status: 0 done, 1 the run failed, 2 usage error, 130 stopped.
)";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, usage},
      {{"-h"}, usage},
      {{"--version", "--help"}, usage},
      {{"--help", "--version"}, usage},
      {{"--server", "ftp://x", "--help"}, usage},
      {{"--version"}, std::string("orvalent-cli ") + version + "\n"},
      {{"--version", "--server", "ftp://x"}, std::string("orvalent-cli ") + version + "\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

TEST_F(CliTest, ValuesAfterAnEqualsSignReachTheRun) {
  std::string url = startServer();
  // Every value differs from its default, so an option that is parsed but not passed on shows up
  // in the JSON below: 3 streams instead of 8, 64 bytes instead of 200.
  auto r = run({"--server=" + url, "--down", "--up", "--udp", "--duration=1", "--udp-rate=100", "--udp-size=64", "--streams=3",
                "--proto=ws", "--mode=simultaneous", "--no-save", "--json"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  auto j = parseJson(r.out).value();
  // The tests are listed by name, and the array must match in order as well as content.
  EXPECT_EQ(j["tests"], Json::array({"down", "up", "udp"}));
  EXPECT_EQ(j["proto"], "ws");
  EXPECT_EQ(j["streams"], 3);
  EXPECT_EQ(j["durationSec"], 1);
  EXPECT_EQ(j["mode"], "simultaneous");
  EXPECT_EQ(j["udp"]["rate"], 100);
  EXPECT_EQ(j["udp"]["size"], 64);
  EXPECT_FALSE(j.contains("url"));
}

TEST_F(CliTest, AnUnreachableServerFailsWithOneAndAnErrorObject) {
  // The test counts on nothing listening on loopback port 1, so the connection fails without
  // leaving the machine.
  auto r = run({"--server", "http://127.0.0.1:1", "--down", "--json"});
  EXPECT_EQ(r.code, 1);
  // Only the start is compared, because the reason after the colon depends on how the connection
  // fails.
  EXPECT_TRUE(r.err.starts_with("orvalent-cli: cannot reach http://127.0.0.1:1: ")) << r.err;
  auto j = parseJson(r.out).value();
  // With --json the same failure is also an object on stdout, so a script need not read stderr.
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("cannot reach http://127.0.0.1:1: "));
  EXPECT_FALSE(j.contains("url"));
}

TEST_F(CliTest, PacketLossRunIsPrintedAsJSONAndStored) {
  std::string url = startServer();
  // The note tests several things at once: outer spaces are trimmed, é is not ASCII, and the comma
  // and quotes need escaping in JSON and CSV.
  auto r = run({"--server", url, "--udp", "--duration", "1", "--udp-rate", "100", "--note", " café, \"evening\" ",
                "--json"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  auto j = parseJson(r.out).value();
  EXPECT_EQ(j["note"], "café, \"evening\"");
  EXPECT_EQ(j["client"], "cli");
  EXPECT_EQ(j["tests"], Json::array({"udp"}));
  EXPECT_EQ(j["proto"], "http");
  EXPECT_EQ(j["port"], server->httpPort());
  // The stream count is reported even though a packet-loss run opens no throughput streams.
  EXPECT_EQ(j["streams"], 8);
  EXPECT_EQ(j["durationSec"], 1);
  EXPECT_EQ(j["mode"], "sequential");
  EXPECT_FALSE(j.contains("ping") || j.contains("download") || j.contains("upload"));
  // 100 probes per second for one second make about 100; the bound of 90 leaves room for timing.
  // Over loopback none of them may be lost.
  EXPECT_GE(j["udp"]["sent"].get<int>(), 90);
  EXPECT_EQ(j["udp"]["received"], j["udp"]["sent"]);
  EXPECT_EQ(j["udp"]["lossPct"], 0);
  EXPECT_EQ(j["udp"]["upLossPct"], 0);
  EXPECT_EQ(j["udp"]["rate"], 100);
  EXPECT_EQ(j["udp"]["size"], 200);
  EXPECT_EQ(j["warnings"], Json::array());
  ASSERT_TRUE(j.contains("url")) << r.out;
  std::string link = j["url"];
  EXPECT_TRUE(link.starts_with(url + "/r/")) << link;

  // The stored result is listed for this device, and clearing empties the list.
  auto h = run({"--server", url, "--history", "--json"});
  ASSERT_EQ(h.code, 0) << h.err;
  auto list = parseJson(h.out).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["url"], link);
  // What the run printed is the record as stored, not as it left the client.
  EXPECT_EQ(link, url + "/r/" + j["id"].get<std::string>());
  EXPECT_EQ(j["created"], list[0]["created"]);
  EXPECT_EQ(j["server"], list[0]["server"]);
  EXPECT_NE(j["server"], "");
  EXPECT_EQ(list[0]["note"], j["note"]);
  // As a table, its note after the link; as CSV, the note quoted.
  auto text = run({"--server", url, "--history"});
  EXPECT_TRUE(text.out.ends_with(link + "  café, \"evening\"\n")) << text.out;
  auto csv = run({"--server", url, "--history", "--csv"});
  ASSERT_EQ(csv.code, 0) << csv.err;
  EXPECT_TRUE(csv.out.starts_with("id,time,server,")) << csv.out;
  // CSV puts a field with a comma or quotes in quotes and doubles the inner ones, so "evening"
  // becomes ""evening"". The link is the last column.
  EXPECT_TRUE(csv.out.ends_with(",\"café, \"\"evening\"\"\"," + link + "\r\n")) << csv.out;
  // Two line ends: the header and the single stored result.
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 2);
  EXPECT_EQ(run({"--server", url, "--clear-history"}).code, 0);
  // Clearing must leave an empty list that can still be read, not an error.
  EXPECT_EQ(parseJson(run({"--server", url, "--history", "--json"}).out).value().size(), 0u);
}

TEST_F(CliTest, LatencyAndThroughputRunsArePrintedAsJSON) {
  std::string url = startServer();
  // Both transports must give results of the same shape, so one set of checks serves them.
  for (std::string proto : {"http", "ws"}) {
    SCOPED_TRACE(proto);
    // Ping beside other tests is the fixed 25-probe test.
    auto r = run({"--server", url, "--ping", "--jitter", "--down", "--up", "--proto", proto, "--streams", "2",
                  "--duration", "1", "--no-save", "--json"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    auto j = parseJson(r.out).value();
    EXPECT_EQ(j["tests"], Json::array({"ping", "jitter", "down", "up"}));
    EXPECT_EQ(j["proto"], proto);
    EXPECT_EQ(j["streams"], 2);
    auto& ping = j["ping"];
    EXPECT_EQ(ping["samples"], 25);
    EXPECT_GT(ping["median"].get<double>(), 0);
    // The exact times depend on the machine, so only their order is checked: minimum, median,
    // maximum.
    EXPECT_LE(ping["min"].get<double>(), ping["median"].get<double>());
    EXPECT_GE(ping["max"].get<double>(), ping["median"].get<double>());
    EXPECT_GE(ping["jitter"].get<double>(), 0);
    // A count of timeouts appears only when there were some; it is left out rather than written as
    // 0.
    EXPECT_FALSE(ping.contains("timeouts"));
    for (const char* dir : {"download", "upload"}) {
      SCOPED_TRACE(dir);
      auto& t = j[dir];
      EXPECT_GT(t["mbps"].get<double>(), 0);
      EXPECT_GT(t["bytes"].get<std::int64_t>(), 0);
      EXPECT_GT(t["seconds"].get<double>(), 0);
      // The phase is asked to last one second; the other half second allows for its start and end.
      EXPECT_LE(t["seconds"].get<double>(), 1.5);
      EXPECT_FALSE(t["series"].empty());
    }
    EXPECT_FALSE(j.contains("udp"));
    EXPECT_FALSE(j.contains("url") || j.contains("saveError")) << "--no-save stores nothing";
    EXPECT_EQ(j["warnings"], Json::array());
  }

  // Ping alone is the latency monitor for the duration, with its percentiles.
  auto m = run({"--server", url, "--ping", "--duration", "1", "--no-save", "--json"});
  ASSERT_EQ(m.code, 0) << m.err << m.out;
  // auto copies the value. A reference would dangle, as the parsed document is a temporary that is
  // gone after this line.
  auto p = parseJson(m.out).value()["ping"];
  EXPECT_GT(p["samples"].get<int>(), 0);
  ASSERT_TRUE(p.contains("p95") && p.contains("p99")) << p;
  // Percentiles cannot fall as they rise in rank: p99 is at least p95, and p95 at least the
  // median.
  EXPECT_GE(p["p99"].get<double>(), p["p95"].get<double>());
  EXPECT_GE(p["p95"].get<double>(), p["median"].get<double>());
  EXPECT_GT(p["seconds"].get<double>(), 0);
}

TEST_F(CliTest, InterruptFinishesAnUnlimitedRunAndStopsATimedOne) {
  std::string url = startServer();
  std::atomic<bool> pressed{false};
  // exchange returns the old value, so only the first call interrupts and later progress reports
  // do nothing.
  auto pressOnceRunning = [&] {
    if (!pressed.exchange(true)) interrupt();
  };
  auto unlimited = run({"--server", url, "--udp", "--unlimited", "--json"}, [&] {
    // Waits for the third report, by which time the run is under way and has probes to count.
    static std::atomic<int> reports{0};
    if (++reports >= 3) pressOnceRunning();
  });
  ASSERT_EQ(unlimited.code, 0) << unlimited.err;
  auto j = parseJson(unlimited.out).value();
  // An unlimited run records its duration as 0.
  EXPECT_EQ(j["durationSec"], 0);
  EXPECT_GT(j["udp"]["sent"].get<int>(), 0);
  // Ctrl-C is the normal end of an unlimited run, so its result is stored and the exit code is 0.
  EXPECT_TRUE(j.contains("url")) << unlimited.out;

  // Without this reset the second run would never be interrupted and would last its full 60
  // seconds.
  pressed = false;
  auto timed = run({"--server", url, "--udp", "--duration", "60", "--json"}, pressOnceRunning);
  EXPECT_EQ(timed.code, 130);
  auto t = parseJson(timed.out).value();
  // A timed run that is cut short is neither a failure nor a result: it is marked as stopped, has
  // no error text and is not stored.
  EXPECT_EQ(t["stopped"], true);
  EXPECT_FALSE(t.contains("url"));
  EXPECT_FALSE(t.contains("error"));
}

// The program itself in a pseudo-terminal: what it wrote there, stdout and
// stderr together, and how it ended.
Ran runInTerminal(std::vector<std::string> args, int columns = 80) {
  // The path of the program becomes argv[0], as execv and the program expect.
  args.insert(args.begin(), ORVALENT_CLI_EXE);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change until execv has run.
  for (auto& a : args) argv.push_back(a.data());
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  int master = -1;
  // The child gets the new terminal as its stdin, stdout and stderr, already set to this size; the
  // parent keeps the master end to read from.
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return {-1, "forkpty failed", ""};
  if (pid == 0) {
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and the buffered output that the
    // child inherited from the test process.
    _exit(127);
  }
  std::string out;
  // A single deadline covers both the reading and the wait for the exit, so a program that hangs
  // holds the test for about 60 seconds at most.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has closed the terminal
    out.append(buf, static_cast<std::size_t>(n));
  }
  // The terminal closes a moment before the process can be reaped.
  int status = 0;
  pid_t reaped = 0;
  // With WNOHANG waitpid returns 0 as long as the child still runs, so the loop can also watch the
  // deadline.
  while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(master);
  if (reaped == 0) {
    // A program that overran is killed and then waited for, so that no process is left behind for
    // later tests.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return {-1, out, "the program did not finish"};
  }
  // The exit status means something only after a normal exit; death by a signal is reported as -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, ""};
}

// The program itself in a pseudo-terminal 50 columns wide: it must find the
// terminal and its width on its own.
TEST_F(CliTest, InAPseudoTerminalTheLiveLineFitsItsWidth) {
  std::string url = startServer();
  // Here no callback supplies the width, as it does in run; the client can learn the 50 columns
  // only from the terminal itself.
  auto r = runInTerminal({"--server", url, "--down", "--duration", "1", "--no-save", "--streams", "2"}, 50);
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const std::string& out = r.out;

  std::size_t redraws = 0;
  for (std::size_t at = out.find("\r\033[K"), next; (next = out.find("\r\033[K", at + 4)) != std::string::npos;
       at = next, ++redraws) {
    std::string line = out.substr(at + 4, next - at - 4);
    std::size_t chars = 0;
    for (unsigned char c : line) chars += (c & 0xC0) != 0x80;
    // One column stays free here as well: 49 of 50.
    EXPECT_LE(chars, 49u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  EXPECT_GT(redraws, 3u) << out;
  // The text after the last clear sequence is the summary, which must name the 2 streams that were
  // asked for.
  EXPECT_NE(out.substr(out.rfind("\r\033[K")).find("· 2 × HTTP)"), std::string::npos) << out;
}

// Where the terminal shows a text, as this test reads it: every character of
// valid UTF-8 without a control but the line break, once the live line's own
// redraws and the terminal's CR before each LF are taken out.
std::string firstUnsafe(std::string out) {
  // The whole redraw sequence is removed first, then each CR LF becomes LF. A CR or ESC that is
  // still there did not come from these two and is reported as a control below.
  for (auto [ours, plain] : {std::pair<std::string, std::string>{"\r\033[K", ""}, {"\r\n", "\n"}}) {
    for (auto at = out.find(ours); at != std::string::npos; at = out.find(ours, at)) {
      out.replace(at, ours.size(), plain);
    }
  }
  for (std::size_t i = 0; i < out.size();) {
    // Reading past the end gives 0, which is no continuation byte, so a sequence cut off by the
    // end of the text fails like any broken one.
    auto at = [&](std::size_t k) { return k < out.size() ? static_cast<unsigned char>(out[k]) : 0u; };
    unsigned b = at(i);
    // The length follows from the lead byte. Continuation bytes, 0xC0, 0xC1 and 0xF5 upwards can
    // start no valid character and get 0.
    std::size_t n = b < 0x80                 ? 1
                    : b >= 0xC2 && b <= 0xDF ? 2
                    : b >= 0xE0 && b <= 0xEF ? 3
                    : b >= 0xF0 && b <= 0xF4 ? 4
                                             : 0;
    // Keeps the payload bits of the lead byte, and each further byte adds six: E2 82 AC gives 0x2,
    // then 0x82, then 0x20AC.
    std::uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      // Setting n to 0 both ends this loop and marks the sequence as broken for the check below.
      if ((at(i + k) & 0xC0) != 0x80) n = 0;
      cp = cp << 6 | (at(i + k) & 0x3F);
    }
    // Rejects overlong forms: E0 80 AF decodes to 0x2F, which is below 0x800 and so needs no three
    // bytes.
    bool shortest = n == 1 || (n == 2 && cp >= 0x80) || (n == 3 && cp >= 0x800) || (n == 4 && cp >= 0x10000);
    bool control = (cp < 0x20 && cp != '\n') || (cp >= 0x7F && cp <= 0x9F);
    if (n == 0 || !shortest || control || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return "byte " + std::to_string(b) + " at " + std::to_string(i) + " in:\n" + out;
    }
    i += n;
  }
  return "";
}

// A server whose every text would command the terminal: retitle and clear it,
// an 8-bit CSI as a character, and in the bodies that are not JSON also as a
// bare byte beside bytes that are no UTF-8 at all.
TEST_F(CliTest, WhatAServerSaysReachesTheTerminalOnlyAsVisibleEscapes) {
  const std::string evil = "boom\x1b]0;title\x07\x1b[2J\xc2\x9b" "31m";
  // These extra bytes are not valid UTF-8, so they can be sent only in the plain error bodies, not
  // inside the JSON replies.
  const std::string evilBytes = evil + "\x9b\xff\xe2\x82";
  const std::string shown = R"(boom\x1b]0;title\x07\x1b[2J\u009b31m)";
  const std::string shownBytes = shown + R"(\x9b\xff\xe2\x82)";
  // Atomic, because the test switches it while the peer's handler may be reading it on another
  // thread.
  std::atomic<bool> refusing{false};
  Json info{{"version", evil}, {"hostname", evil}, {"clientIp", "127.0.0.1"}, {"udpPort", 9}};
  Json history =
      Json::array({Json{{"id", evil}, {"client", "cli"}, {"tests", Json::array({"ping"})}, {"note", evil}}});
  testing::HttpPeer peer([&](const testing::PeerRequest& req) {
    // Checked before any path, so while refusing is set every request fails, the first one of a
    // run included.
    if (refusing) return testing::reply(503, evilBytes);
    if (req.target == "/api/info") return testing::reply(200, encodeJson(info).value());
    if (req.target.starts_with("/api/ping")) return testing::reply(200, "");
    if (req.target == "/api/results") return testing::reply(500, evilBytes);
    if (req.target.starts_with("/api/history")) return testing::reply(200, encodeJson(history).value());
    return testing::reply(404, "");
  });
  std::string url = peer.url();

  // The server's information in the summary, and its error body when saving.
  // Failures print what the terminal got escaped, as this test's own output is a terminal too.
  auto shows = [](const Ran& r, const std::string& text) {
    return ::testing::AssertionResult(r.out.find(text) != std::string::npos)
           << ::testing::PrintToString(text) << " not in " << ::testing::PrintToString(r.err + r.out);
  };
  auto run1 = runInTerminal({"--server", url, "--ping", "--duration", "1"});
  // Saving fails in this run, yet the exit code is 0: the measurement itself succeeded, and the
  // save error is only reported.
  ASSERT_EQ(run1.code, 0) << ::testing::PrintToString(run1.err + run1.out);
  EXPECT_EQ(firstUnsafe(run1.out), "");
  EXPECT_TRUE(shows(run1, url + "  (" + shown + " · version " + shown + ")"));
  EXPECT_TRUE(shows(run1, "could not save the result: server: " + shownBytes + "\r\n"));

  // A history entry.
  auto list = runInTerminal({"--server", url, "--history"});
  ASSERT_EQ(list.code, 0) << ::testing::PrintToString(list.err + list.out);
  EXPECT_EQ(firstUnsafe(list.out), "");
  // Both the id at the end of the link and the note come from the server, so each must be shown
  // escaped.
  EXPECT_TRUE(shows(list, url + "/r/" + shown + "  " + shown + "\r\n"));
  // As CSV nothing of it commands the terminal either.
  auto csv = runInTerminal({"--server", url, "--history", "--csv"});
  ASSERT_EQ(csv.code, 0) << ::testing::PrintToString(csv.err + csv.out);
  std::string lines = csv.out;  // the terminal writes each line's CRLF as CR CR LF
  // firstUnsafe takes only one CR before each LF. The CSV's own CR would be left over and reported
  // as a control, so it is removed here first.
  for (auto at = lines.find("\r\r\n"); at != std::string::npos; at = lines.find("\r\r\n", at)) lines.erase(at, 1);
  EXPECT_EQ(firstUnsafe(lines), "");
  // EF BF BD is the replacement character U+FFFD: the CSV puts it in place of a control, where the
  // table prints a visible escape.
  EXPECT_NE(lines.find("\xEF\xBF\xBD]0;title\xEF\xBF\xBD"), std::string::npos) << lines;

  // The error that ends a run, and one of the history's.
  refusing = true;
  for (std::vector<std::string> args : {std::vector<std::string>{"--ping", "--duration", "1"}, {"--clear-history"}}) {
    // The server option goes in front, which leaves the last option of each set with its own
    // value.
    args.insert(args.begin(), {"--server", url});
    auto failed = runInTerminal(args);
    EXPECT_EQ(failed.code, 1) << ::testing::PrintToString(failed.err + failed.out);
    EXPECT_EQ(firstUnsafe(failed.out), "");
    EXPECT_TRUE(shows(failed, "server: " + shownBytes + "\r\n"));
  }

  // JSON keeps the exact text; only bytes that are no UTF-8 cannot be carried.
  auto failedJson = run({"--server", url, "--ping", "--duration", "1", "--json"});
  EXPECT_EQ(failedJson.code, 1);
  auto error = parseJson(failedJson.out).value()["error"].get<std::string>();
  // The comparison stops at the end of evil, because the four bytes after it cannot be carried in
  // JSON unchanged.
  EXPECT_TRUE(error.starts_with("cannot reach " + url + ": server: " + evil)) << ::testing::PrintToString(error);
  EXPECT_EQ(failedJson.out.find('\x1b'), std::string::npos) << "the encoder escapes controls";
  // shows searches the out field, so the stderr text is passed in that place.
  EXPECT_TRUE(shows({0, failedJson.err, ""}, "server: " + shownBytes + "\n")) << "stderr is shown";
  // The next two runs need the peer's information and history again.
  refusing = false;
  auto saved = parseJson(run({"--server", url, "--ping", "--duration", "1", "--json"}).out).value();
  EXPECT_TRUE(saved["saveError"].get<std::string>().starts_with("server: " + evil));
  auto listed = parseJson(run({"--server", url, "--history", "--json"}).out).value();
  ASSERT_EQ(listed.size(), 1u);
  // The parsed id equals the original with its controls: JSON escapes them only on the way.
  EXPECT_EQ(listed[0]["id"], evil);
  EXPECT_EQ(listed[0]["url"], url + "/r/" + evil);
}

// A test point for runs on a schedule: it answers what a ping run asks, keeps
// what is saved and refuses one run's server information.
struct Scheduled {
  // Guards runs and saved, which the peer's handler changes; a test takes it too before it reads
  // saved.
  std::mutex mu;
  // Counts the requests for /api/info, which these tests take as the start of a run.
  int runs = 0;
  std::vector<Json> saved;
};

// Builds a peer that refuses the run numbered refused, counting from 1; 0 refuses none. The
// handler keeps a reference to s, so s must be declared before the peer and outlive it.
std::unique_ptr<testing::HttpPeer> schedulePeer(Scheduled& s, int refused, std::function<void(int run)> onRun = {}) {
  Json info{{"version", "1"}, {"hostname", "peer"}, {"clientIp", "127.0.0.1"}, {"udpPort", 9}};
  return std::make_unique<testing::HttpPeer>([&s, refused, onRun, info](const testing::PeerRequest& req) {
    // Held for the whole request, onRun included, so a callback must not lock s.mu itself.
    std::lock_guard lock(s.mu);
    if (req.target == "/api/info") {
      int run = ++s.runs;
      if (onRun) onRun(run);
      if (run == refused) return testing::reply(503, "down for a moment");
      return testing::reply(200, encodeJson(info).value());
    }
    if (req.target.starts_with("/api/ping")) return testing::reply(200, "");
    if (req.method == "POST" && req.target == "/api/results") {
      s.saved.push_back(parseJson(req.body).value());
      // Ids count the saved results, not the runs: after a refused second run, the third run is
      // stored as Run0000002.
      return testing::reply(201, R"({"id":"Run000000)" + std::to_string(s.saved.size()) + R"("})");
    }
    return testing::reply(404, "");
  });
}

TEST_F(CliTest, OnAScheduleEachRunIsALineAndAFailedRunIsToldOnStderr) {
  Scheduled s;
  // The third run is stopped as it begins.
  auto peer = schedulePeer(s, 2, [](int run) {
    if (run == 3) interrupt();
  });
  std::ostringstream out, err;
  Terminal t{out, err, true, true, nullptr, [] { return 200; }};
  // With redraws off, out holds nothing but the line of each finished run, so the pattern can be
  // matched against the whole text.
  t.redraws = false;
  int code = runCli({"--server", peer->url(), "--ping", "--duration", "1", "--every", "1", "--note", "hourly"}, t);
  // Stopping a schedule is its normal end, so the code is 0, not the 130 of a single timed run.
  EXPECT_EQ(code, 0) << err.str();
  const std::string date = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  // Only the first run leaves a line: the second was refused and the third was interrupted before
  // it had a result.
  const std::regex line(date + R"(  ping \d+\.\d+ ms  )" + peer->url() + "/r/Run0000001\n");
  EXPECT_TRUE(std::regex_match(out.str(), line)) << out.str();
  // Failures on a schedule carry the date, as they may be read long after they happened.
  EXPECT_TRUE(std::regex_match(err.str(), std::regex("orvalent-cli: " + date + " the run failed: cannot reach " +
                                                     peer->url() + ": server: down for a moment\n"
                                                     "orvalent-cli: stopped\n")))
      << err.str();
  std::lock_guard lock(s.mu);
  // The failed run and the stopped one must not reach the server.
  ASSERT_EQ(s.saved.size(), 1u);
  EXPECT_EQ(s.saved[0]["note"], "hourly");
}

TEST_F(CliTest, OnAScheduleServerAutoChoosesAgainBeforeEachRun) {
  Scheduled s;
  auto point = schedulePeer(s, 0, [](int run) {
    // The interrupt comes with the third request for /api/info, so by then the client has already
    // chosen a server three times.
    if (run == 3) interrupt();
  });
  std::atomic<int> asked{0};
  const std::string list = R"({"servers":[{"url":")" + point->url() + R"(","name":"Point"}]})";
  testing::HttpPeer fleet([&](const testing::PeerRequest& r) {
    if (r.target != "/api/servers") return testing::reply(404, "");
    ++asked;
    return testing::reply(200, list);
  });
  std::ostringstream out, err;
  Terminal t{out, err, true, true, nullptr, [] { return 200; }};
  t.redraws = false;
  int code = runCli({"--server", "auto", "--fleet", fleet.url(), "--ping", "--duration", "1", "--every", "1"}, t);
  EXPECT_EQ(code, 0) << err.str();
  // One request for the list per run, the stopped one included. A choice kept from the first run
  // would give 1.
  EXPECT_EQ(asked.load(), 3);
  const std::string chose = "orvalent-cli: nearest server: Point \\(" + point->url() + R"(\), \d+\.\d+ ms\n)";
  EXPECT_TRUE(std::regex_match(err.str(), std::regex(chose + chose + chose + "orvalent-cli: stopped\n"))) << err.str();
  std::lock_guard lock(s.mu);
  // Two finished runs are stored; the third ended before it had anything to save.
  EXPECT_EQ(s.saved.size(), 2u) << out.str();
}

TEST_F(CliTest, CtrlCWhileTheListIsReadStopsWithoutARun) {
  testing::HttpPeer fleet([](const testing::PeerRequest&) {
    interrupt();
    // This reply leaves the request without an answer, so the client can get out of the wait only
    // through the interrupt.
    return testing::PeerReply{"", false, true};
  });
  for (std::vector<std::string> args : {std::vector<std::string>{"--list-servers"}, {"--server", "auto", "--ping"}}) {
    args.insert(args.end(), {"--fleet", fleet.url()});
    auto r = run(args);
    // No schedule and no unlimited run is under way, so being stopped here counts as 130. The
    // message must not speak of an unreachable server.
    EXPECT_EQ(r.code, 130) << args[0] << r.err;
    EXPECT_EQ(r.err, "orvalent-cli: stopped\n");
  }
}

// The program itself with its stdout in a pipe: onLine sees each line as it
// comes and may signal the program.
Ran runPiped(std::vector<std::string> args, const fs::path& errFile,
             const std::function<void(const std::string& line, pid_t pid)>& onLine) {
  args.insert(args.begin(), ORVALENT_CLI_EXE);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // O_CLOEXEC closes the original descriptors when the program starts. The copies that dup2 makes
  // do not carry the flag, so stdout and stderr stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, "", "pipe failed"};
  int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = fork();
  if (pid < 0) return {-1, "", "fork failed"};
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must give up its own write end, or read would never report the end of the output
  // after the program has exited.
  close(fds[1]);
  close(errFd);
  std::string out;
  // The start of the first line not yet reported. After "ab\ncd" the line ab is passed on and seen
  // is 3; cd waits for its line end.
  std::size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // One read can bring several lines or a part of one, so every complete line is reported and
    // the rest is kept.
    for (std::size_t end; (end = out.find('\n', seen)) != std::string::npos; seen = end + 1) {
      onLine(out.substr(seen, end - seen), pid);
    }
  }
  close(fds[0]);
  int status = 0;
  pid_t reaped = 0;
  // Polls as runInTerminal does, so a program that has closed its output but does not exit still
  // meets the deadline.
  while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (reaped == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return {-1, out, "the program did not finish"};
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, ""};
}

TEST_F(CliTest, OnAScheduleRunsGoOnAfterAFailureAndSigtermEndsThemCleanly) {
  Scheduled s;
  auto peer = schedulePeer(s, 2);
  std::size_t lines = 0;
  // With --json each run prints one object on a line of its own, which is what lets the callback
  // count runs by lines.
  std::vector<std::string> args{"--server", peer->url(), "--ping",   "--duration", "1",
                                "--every",  "1",         "--note", "hourly",     "--json"};
  auto r = runPiped(args, dir / "stderr", [&](const std::string&, pid_t pid) {
    // The signal is sent after the fourth line, when that run has already been printed, so it must
    // not produce a fifth.
    if (++lines == 4) kill(pid, SIGTERM);
  });
  std::ifstream errText(dir / "stderr");
  // The program's stderr went to this file; r.err holds only what the helper itself had to say.
  std::string err((std::istreambuf_iterator<char>(errText)), {});
  EXPECT_EQ(r.code, 0) << r.err << err;
  // With --json a failed run is told on stdout alone, and even the word that the schedule stopped
  // is left out.
  EXPECT_EQ(err, "");
  // Every line whole JSON: three results with their links and, in between, the failed run.
  ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
  std::vector<Json> printed;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto j = parseJson(line);
    ASSERT_TRUE(j) << line;
    printed.push_back(*j);
  }
  ASSERT_EQ(printed.size(), 4u) << r.out;
  // Pairs the index of a line with the number in its id. Index 1 is missing, being the failed run,
  // which used up no id.
  for (auto [at, id] : {std::pair{0, 1}, {2, 2}, {3, 3}}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(printed[at]["tests"], Json::array({"ping"}));
    EXPECT_EQ(printed[at]["note"], "hourly");
    EXPECT_GT(printed[at]["ping"]["samples"].get<int>(), 0);
    EXPECT_EQ(printed[at]["url"], peer->url() + "/r/Run000000" + std::to_string(id));
  }
  const Json& failed = printed[1];
  // Just the error and the time: a failed run prints no partial result.
  EXPECT_EQ(failed.size(), 2u) << failed;
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("cannot reach " + peer->url())) << failed;
  EXPECT_TRUE(results::parseRfc3339(failed["time"].get<std::string>())) << failed;
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.saved.size(), 3u);
  for (const auto& saved : s.saved) {
    EXPECT_EQ(saved["note"], "hourly");
    EXPECT_FALSE(saved["device"].get<std::string>().empty());
  }
}

// A fleet on loopback: the real server, which publishes the list, two that
// answer pings late (a far server's path, by a test-only delay) and one that
// never answers.
struct FleetPeers {
  // The peers can be asked at the same time, so access to seen goes through this lock.
  std::mutex mu;
  std::vector<testing::PeerRequest> seen;  // by every peer but the real server
  void add(const testing::PeerRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
  }
};

// The handler keeps a reference to f, so f must outlive every peer built with it.
testing::HttpPeer::Handler latePeer(FleetPeers& f) {
  return [&f](const testing::PeerRequest& r) {
    // Recorded before the path is checked, so a request that gets a 404 also counts when the test
    // looks for anything but pings.
    f.add(r);
    if (!r.target.starts_with("/api/ping")) return testing::reply(404, "");
    // The delay makes these peers clearly slower than the undelayed server on the same machine, so
    // the order does not depend on chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return testing::reply(200, "");
  };
}

TEST_F(CliTest, ServerAutoRunsAgainstTheNearestAndOnlyItSeesTheDevice) {
  FleetPeers f;
  testing::HttpPeer late1(latePeer(f)), late2(latePeer(f));
  testing::HttpPeer silent([&f](const testing::PeerRequest& r) {
    f.add(r);
    return testing::PeerReply{"", false, true};
  });
  std::string fast = startServer([&](server::Config& cfg) {
    cfg.name = "Fast";
    cfg.location = "Near";
    cfg.peers = {late1.url(), silent.url(), late2.url()};
  });

  auto r = run({"--server", "auto", "--fleet", fast, "--ping", "--duration", "1", "--json"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  // The choice is told on stderr, so with --json stdout still carries one object and nothing else.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("orvalent-cli: nearest server: Fast \\(" + fast +
                                                 "\\), \\d+\\.\\d+ ms\n")))
      << r.err;
  auto j = parseJson(r.out).value();
  EXPECT_GT(j["ping"]["samples"].get<int>(), 0);
  ASSERT_TRUE(j.contains("url")) << r.out;
  EXPECT_TRUE(j["url"].get<std::string>().starts_with(fast + "/r/")) << "stored on the chosen server";
  {
    // The others were pinged, nothing more.
    std::lock_guard lock(f.mu);
    // An empty list would let the checks in the loop pass without testing anything.
    EXPECT_FALSE(f.seen.empty());
    for (const auto& req : f.seen) {
      EXPECT_TRUE(req.target.starts_with("/api/ping?r=")) << req.target;
      EXPECT_EQ(req.method, "GET");
      EXPECT_EQ(req.target.find("device"), std::string::npos);
      // With just these two headers allowed, neither a cookie nor a device id can reach a server
      // that was not chosen.
      for (const auto& [name, value] : req.headers) EXPECT_TRUE(name == "host" || name == "user-agent") << name;
    }
  }

  // The list nearest first, three with their medians, the silent one with its error.
  auto listed = run({"--list-servers", "--fleet", fast, "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  auto l = parseJson(listed.out).value();
  EXPECT_EQ(l["dropped"], 0);
  // The publishing server itself and its three peers; the list includes the server that hands it
  // out.
  ASSERT_EQ(l["servers"].size(), 4u) << listed.out;
  EXPECT_EQ(l["servers"][0]["url"], fast);
  EXPECT_EQ(l["servers"][0]["name"], "Fast");
  EXPECT_EQ(l["servers"][0]["location"], "Near");
  for (int i = 0; i < 3; ++i) {
    const auto& e = l["servers"][i];
    EXPECT_TRUE(e["median"].is_number()) << e;
    EXPECT_LE(e["min"].get<double>(), e["median"].get<double>()) << e;
    // Each server that answers is asked four times, and all four answers must arrive.
    EXPECT_EQ(e["answered"], 4) << e;
    EXPECT_EQ(e["error"], "") << e;
    if (i > 0) {
      // The bound lies a little below the delay of 60 ms. Only indexes 1 and 2 are the late peers;
      // index 0 is the fast one.
      EXPECT_GE(e["median"].get<double>(), 55) << e;
    }
  }
  const auto& quiet = l["servers"][3];
  EXPECT_EQ(quiet["url"], silent.url());
  // Without an answer the times are null, not 0, which would read as the fastest server of all.
  EXPECT_TRUE(quiet["median"].is_null() && quiet["min"].is_null()) << quiet;
  EXPECT_EQ(quiet["answered"], 0);
  EXPECT_EQ(quiet["error"], "no answer within 1 s");

  // As a table, in the same order: a server without a name shows its host.
  auto table = run({"--list-servers", "--fleet", fast});
  ASSERT_EQ(table.code, 0) << table.err;
  std::vector<std::string> lines;
  std::istringstream in(table.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A header line and one row for each of the four servers.
  ASSERT_EQ(lines.size(), 5u) << table.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("Server +Place +Address +Ping"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("Fast +Near +" + fast + " +\\d+\\.\\d+ ms"))) << lines[1];
  // The silent server has neither name nor place: its host stands in for the name, a dash for the
  // place, and the error takes the column of the time.
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("127\\.0\\.0\\.1 +– +" + silent.url() + " +no answer within 1 s")))
      << lines[4];
}

TEST_F(CliTest, AHostileListEndsInTimeWithAClearMessage) {
  // Nothing answers: one server holds its connections, the rest refuse.
  testing::HttpPeer silent([](const testing::PeerRequest&) { return testing::PeerReply{"", false, true}; });
  std::string port = std::to_string(silent.port());
  Json servers = Json::array();
  // Four kinds of entry take turns, 250 of each: distinct loopback addresses, addresses that are
  // not http, one address repeated, and plain numbers instead of objects.
  for (int i = 0; i < 1000; ++i) {
    switch (i % 4) {
      case 0:
        servers.push_back(Json{{"url", "http://127.0.0." + std::to_string(1 + i / 4 % 250) + ":" + port},
                               {"name", "far\x1b]0;x\x07"}});
        break;
      case 1: servers.push_back(Json{{"url", "javascript:alert(" + std::to_string(i) + ")"}}); break;
      // This is the first address in another spelling, with a capital scheme and a final slash, so
      // it must be recognised as listed already.
      case 2: servers.push_back(Json{{"url", "HTTP://127.0.0.1:" + port + "/"}, {"name", std::string(500, 'n')}}); break;
      default: servers.push_back(i); break;
    }
  }
  std::string list = encodeJson(Json{{"servers", servers}}).value();
  std::atomic<bool> publishes{true};
  testing::HttpPeer fleet([&](const testing::PeerRequest& r) {
    if (publishes && r.target == "/api/servers") return testing::reply(200, list);
    return testing::reply(404, "");
  });

  auto t0 = std::chrono::steady_clock::now();
  auto chose = run({"--server", "auto", "--fleet", fleet.url(), "--ping", "--no-save"});
  EXPECT_EQ(chose.code, 1);
  const std::string none = "none of the 32 servers listed by " + fleet.url() + " answered";
  EXPECT_EQ(chose.err, "orvalent-cli: " + none + "\n");
  // Even without --json the error is an object here, where stdout is not a terminal.
  EXPECT_EQ(parseJson(chose.out).value(), Json({{"error", none}})) << "no run, no result";
  auto listed = run({"--list-servers", "--fleet", fleet.url(), "--json"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.err, "");
  auto l = parseJson(listed.out).value();
  EXPECT_EQ(l["servers"].size(), 32u);
  // 250 entries are usable, but only 32 are kept; all others count as dropped, whatever the cause.
  EXPECT_EQ(l["dropped"], 1000 - 32);
  for (const auto& e : l["servers"]) EXPECT_TRUE(e["median"].is_null() && e["error"] != "") << e;
  auto text = run({"--list-servers", "--fleet", fleet.url()});
  EXPECT_EQ(text.code, 0);
  // The table has no field for the dropped entries, so their number goes to stderr; with --json it
  // is part of the object and stderr stays empty.
  EXPECT_EQ(text.err, "orvalent-cli: 968 entries of the list left out (no http(s) address, listed twice, or past 32)\n");
  // A hostile name only as visible text.
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
  // The table puts U+FFFD in place of the ESC and the BEL, so the rest of the name can still be
  // read.
  EXPECT_NE(text.out.find("far\xEF\xBF\xBD]0;x\xEF\xBF\xBD"), std::string::npos) << text.out;
  // Covers all three calls above. Waiting for silent servers over and over, or trying all 1000
  // entries, would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));

  // A server without a list says so, to both.
  publishes = false;
  for (std::vector<std::string> args : {std::vector<std::string>{"--list-servers"}, {"--server", "auto", "--ping"}}) {
    args.insert(args.end(), {"--fleet", fleet.url()});
    auto r = run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    const std::string message = fleet.url() + " publishes no server list";
    EXPECT_EQ(r.err, "orvalent-cli: " + message + "\n") << args[0];
    // --list-servers fails with nothing on stdout, while a run prints its error object there.
    EXPECT_EQ(r.out, args[0] == "--list-servers" ? "" : encodeJson(Json({{"error", message}})).value() + "\n");
  }
}

}  // namespace
}  // namespace orvalent::cli
