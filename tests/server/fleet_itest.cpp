// orvalent-server processes on one PostgreSQL database, as a fleet of test
// points runs: whatever one stores, the others serve, and each lists them all.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "loopback.hpp"
#include "postgres_db.hpp"

extern char** environ;

namespace orvalent::server {
namespace {

using testing::Conn;
using testing::ScratchDatabase;

// A server process, stopped as systemd stops it: SIGTERM, then a wait.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& db, const std::vector<std::string>& extra = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{ORVALENT_SERVER_EXE, "--listen", "127.0.0.1:0", "--udp-port", "0", "--db", db,
                                  "--max-saves-per-minute", "1000000"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the server");
    }
    // "orvalent-server <version> listening on 127.0.0.1:<port> (...)"
    std::string line;
    char ch;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
      if (poll(&p, 1, testing::ioTimeoutMs) != 1 || ::read(out[0], &ch, 1) != 1) break;
      line += ch;
    }
    ::close(out[0]);
    auto at = line.find("listening on 127.0.0.1:");
    if (at == std::string::npos) throw std::runtime_error("the server did not start: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(at + 23)));
  }
  ~ServerProcess() { stop(); }

  std::uint16_t port() const { return port_; }
  // The exit status after SIGTERM.
  int stop() { return end(SIGTERM); }
  // Killed as a crash or a power cut would end it, with no chance to clean up.
  int kill() { return end(SIGKILL); }

 private:
  int end(int sig) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::uint16_t port_ = 0;
};

std::string resultBody(const std::string& device, int n) {
  return R"({"created":"2001-02-03T04:05:06Z","client":"cli","tests":["down"],"proto":"http","port":8080,)"
         R"("streams":4,"durationSec":10,"mode":"sequential",)"
         R"("download":{"mbps":)" +
         std::to_string(n) + R"(,"bytes":1000,"seconds":10,"series":[[0.5,1]]},"device":")" + device + "\"}";
}

TEST(Fleet, TwoServersOnOneDatabaseShareEveryResult) {
  auto cluster = testing::postgresCluster();
  if (!cluster) GTEST_SKIP() << "ORVALENT_TEST_POSTGRES is not set (scripts/test sets it)";
  ScratchDatabase db(*cluster);
  // Started together: both migrate the new database at once.
  auto startA = std::async(std::launch::async, [&] { return std::make_unique<ServerProcess>(db.address()); });
  auto startB = std::async(std::launch::async, [&] { return std::make_unique<ServerProcess>(db.address()); });
  auto a = startA.get(), b = startB.get();
  const std::uint16_t ports[2] = {a->port(), b->port()};

  // 16 clients, half through each server; clients 2k and 2k+1 share a device.
  constexpr int clients = 16, each = 625;
  auto device = [](int client) { return "FleetDevice" + std::string(5, static_cast<char>('A' + client / 2)); };
  std::vector<std::future<std::vector<std::string>>> saving;
  for (int c = 0; c < clients; ++c) {
    saving.push_back(std::async(std::launch::async, [&, c] {
      std::vector<std::string> ids;
      Conn conn(ports[c % 2]);
      for (int i = 0; i < each; ++i) {
        auto r = conn.request("POST", "/api/results", resultBody(device(c), c * each + i),
                              "Content-Type: application/json\r\n");
        if (r.status != 201) throw std::runtime_error("save answered " + std::to_string(r.status) + ": " + r.body);
        ids.push_back(nlohmann::json::parse(r.body)["id"]);
      }
      return ids;
    }));
  }
  std::vector<std::vector<std::string>> byClient;
  std::set<std::string> all;
  for (auto& f : saving) {
    byClient.push_back(f.get());
    all.insert(byClient.back().begin(), byClient.back().end());
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(clients * each)) << "an identifier was given twice";
  EXPECT_EQ(db.exec("SELECT count(*) FROM results"), std::to_string(clients * each));

  // Every result is served by the server that did not take it.
  std::vector<std::future<int>> reading;
  for (int c = 0; c < clients; ++c) {
    reading.push_back(std::async(std::launch::async, [&, c] {
      Conn conn(ports[(c + 1) % 2]);
      int missing = 0;
      for (const auto& id : byClient[c]) {
        auto r = conn.request("GET", "/r/" + id);
        if (r.status != 200 || r.body.find("<title>Orvalent result " + id + "</title>") == std::string::npos) {
          ++missing;
        }
      }
      return missing;
    }));
  }
  for (auto& f : reading) EXPECT_EQ(f.get(), 0);

  // A device's history holds what both servers took, newest first, from
  // either: one more save through each, one after the other, leads it.
  for (int pair = 0; pair < clients / 2; ++pair) {
    std::string last[2];
    for (int via : {0, 1}) {
      auto r = testing::httpRequest(ports[via], "POST", "/api/results", resultBody(device(2 * pair), 1 << 20));
      ASSERT_EQ(r.status, 201) << r.body;
      last[via] = nlohmann::json::parse(r.body)["id"];
    }
    for (auto port : ports) {
      auto h = testing::httpRequest(port, "GET", "/api/history?device=" + device(2 * pair));
      ASSERT_EQ(h.status, 200);
      auto list = nlohmann::json::parse(h.body);
      ASSERT_EQ(list.size(), 100u);
      EXPECT_EQ(list[0]["id"], last[1]);
      EXPECT_EQ(list[1]["id"], last[0]);
      // Each client's own saves keep their order.
      std::map<std::string, std::size_t> at;
      for (std::size_t i = 0; i < list.size(); ++i) at[list[i]["id"]] = i;
      for (int c : {2 * pair, 2 * pair + 1}) {
        const auto& ids = byClient[c];
        for (std::size_t i = 1; i < ids.size(); ++i) {
          if (at.contains(ids[i]) && at.contains(ids[i - 1])) {
            EXPECT_LT(at[ids[i]], at[ids[i - 1]]);
          }
        }
      }
    }
  }

  // Cleared through one, cleared for the other.
  EXPECT_EQ(testing::httpRequest(a->port(), "DELETE", "/api/history?device=" + device(0)).status, 204);
  auto h = testing::httpRequest(b->port(), "GET", "/api/history?device=" + device(0));
  EXPECT_EQ(h.body, "[]");
  EXPECT_EQ(testing::httpRequest(b->port(), "GET", "/r/" + byClient[0].front()).status, 200);

  for (auto* s : {a.get(), b.get()}) {
    int status = s->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// The urls in a server's list, or why there is none.
std::vector<std::string> listedUrls(std::uint16_t port) {
  auto r = testing::httpRequest(port, "GET", "/api/servers");
  if (r.status != 200) return {"answered " + std::to_string(r.status) + ": " + r.body};
  auto list = nlohmann::json::parse(r.body);
  std::vector<std::string> urls;
  for (const auto& s : list["servers"]) urls.push_back(s["url"]);
  return urls;
}

// Asks until every port's list is want; after a generous time, fails with the last lists.
::testing::AssertionResult listsBecome(const std::vector<std::uint16_t>& ports, const std::vector<std::string>& want) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::string seen;
    for (auto port : ports) {
      auto urls = listedUrls(port);
      if (urls != want) seen += "\n  " + std::to_string(port) + ": " + nlohmann::json(urls).dump();
    }
    if (seen.empty()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > until) return ::testing::AssertionFailure() << "lists:" << seen;
    // A list is made afresh at most every few seconds: no use asking faster.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

TEST(Fleet, EveryServerListsTheFleetAndAStoppedOrKilledOneLeavesIt) {
  auto cluster = testing::postgresCluster();
  if (!cluster) GTEST_SKIP() << "ORVALENT_TEST_POSTGRES is not set (scripts/test sets it)";
  ScratchDatabase db(*cluster);
  const std::vector<std::string> urls{"http://a.fleet.test:8080", "http://b.fleet.test:8080", "https://c.fleet.test"};
  auto startOne = [&](int i) {
    return std::make_unique<ServerProcess>(
        db.address(), std::vector<std::string>{"--public-url", urls[i], "--name", "Point " + std::to_string(i),
                                               "--location", "Place " + std::to_string(i), "--announce-seconds", "1"});
  };
  auto startA = std::async(std::launch::async, startOne, 0);
  auto startB = std::async(std::launch::async, startOne, 1);
  auto startC = std::async(std::launch::async, startOne, 2);
  auto a = startA.get(), b = startB.get(), c = startC.get();

  ASSERT_TRUE(listsBecome({a->port(), b->port(), c->port()}, urls));
  // Older servers refuse a newer schema version: the list's table is made without one.
  EXPECT_EQ(db.exec("SELECT max(version) FROM orvalent_schema"), "1");
  auto r = testing::httpRequest(b->port(), "GET", "/api/servers");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("cache-control"), "max-age=5");
  EXPECT_EQ(nlohmann::json::parse(r.body)["servers"][2],
            (nlohmann::json{{"url", urls[2]}, {"name", "Point 2"}, {"location", "Place 2"}}));

  // Stopped: its entry goes at once, not by running out.
  int status = c->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(db.exec("SELECT count(*) FROM servers WHERE url = '" + urls[2] + "'"), "0");
  EXPECT_TRUE(listsBecome({a->port(), b->port()}, {urls[0], urls[1]}));

  // Killed: its entry stays, unrenewed, and is left out once it runs out.
  b->kill();
  EXPECT_EQ(db.exec("SELECT count(*) FROM servers WHERE url = '" + urls[1] + "'"), "1");
  EXPECT_TRUE(listsBecome({a->port()}, {urls[0]}));
  EXPECT_EQ(db.exec("SELECT count(*) FROM servers WHERE url = '" + urls[1] + "'"), "1");
}

}  // namespace
}  // namespace orvalent::server
