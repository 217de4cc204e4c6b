// The real program on a virtual display (run under xvfb-run): the window comes
// up and its page talks to the server, the configuration and the link handler
// are written, and a second launch with a link hands it over as a proposal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string_view>
#include <vector>
#include <mutex>

#include "orvalent/base/json.hpp"
#include "orvalent/base/text.hpp"
#include "orvalent/client/store.hpp"
#include "process.hpp"
#include "support/http_peer.hpp"
#include "support/temp_dir.hpp"

namespace orvalent::desktop {
namespace {

using namespace std::chrono_literals;
using orvalent::testing::HttpPeer;
using orvalent::testing::PeerRequest;
using orvalent::testing::reply;
using testing::Child;
using orvalent::testing::readFile;
using orvalent::testing::TempDir;
using orvalent::testing::writeFile;

constexpr const char* device = "SmokeTestDevice0001";

// A server that only knows the history, and tells when the page asked for it.
class HistoryServer {
 public:
  HistoryServer()
      : peer_([this](const PeerRequest& r) {
          std::lock_guard lock(mu_);
          ++requests_;
          // The page asks for a range: the device first, then since or limit.
          if (r.method == "GET" && r.target.starts_with(std::string("/api/history?device=") + device)) {
            ++asked_;
            cv_.notify_all();
            return reply(200, "[]");
          }
          return reply(404, "");
        }) {}
  std::string url() const { return peer_.url(); }
  // Whether the page asked for the history at least n times within limit.
  bool waitAsked(std::chrono::seconds limit, std::size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return asked_ >= n; });
  }
  std::size_t requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t asked_ = 0;
  std::size_t requests_ = 0;
  HttpPeer peer_;
};

// The processes below pid whose name begins with prefix.
std::vector<pid_t> descendantsNamed(pid_t pid, std::string_view prefix) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t p = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (p <= 0) continue;
    std::string stat = readFile(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    name[p] = stat.substr(open + 1, close - open - 1);
    parent[p] = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));  // ") S ppid"
  }
  std::vector<pid_t> out;
  for (const auto& [p, n] : name) {
    if (!n.starts_with(prefix)) continue;
    for (pid_t up = parent[p]; up > 1; up = parent[up]) {
      if (up == pid) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

std::string serverOf(const std::filesystem::path& config) {
  auto j = parseJson(readFile(config));
  if (!j || !j->contains("settings")) return "";
  return (*j)["settings"].value("server", "");
}

TEST(DesktopWindow, StartsServesThePageAndTakesOverLaterLaunches) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  TempDir home;
  auto runtime = home.path() / "run";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const std::vector<std::string> env = {
      "HOME=" + home.str(),
      "XDG_CONFIG_HOME=" + (home.path() / ".config").string(),
      "XDG_DATA_HOME=" + (home.path() / ".local/share").string(),
      "XDG_CACHE_HOME=" + (home.path() / ".cache").string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      // GTK and WebKit keep caches for the life of the process.
      "ASAN_OPTIONS=detect_leaks=0",
      "MESA_SHADER_CACHE_DISABLE=true",
  };
  auto config = home.path() / ".config" / "Orvalent" / "config.json";

  HistoryServer first, second;
  writeFile(config, R"({"settings":{"server":")" + first.url() + R"(","ping":true},"device":")" + device + "\"}");

  Child app({ORVALENT_DESKTOP_BIN}, home.str(), env);
  ASSERT_TRUE(app.started());
  // The page loaded, its bridge called History, and the application asked the server.
  ASSERT_TRUE(first.waitAsked(90s)) << "the page never asked for the history";

  Child windows({ORVALENT_XWININFO, "-root", "-tree"});
  bool found = false;
  while (auto l = windows.line()) found = found || l->find("\"Orvalent\"") != std::string::npos;
  EXPECT_TRUE(found) << "no window titled Orvalent";

  EXPECT_EQ(serverOf(config), first.url());
  std::string entry = readFile(home.path() / ".local/share/applications/orvalent-desktop-link.desktop");
  EXPECT_NE(entry.find(std::string("Exec=\"") + ORVALENT_DESKTOP_BIN + "\" %u"), std::string::npos) << entry;
  std::string mimeapps = readFile(home.path() / ".config/mimeapps.list");
  EXPECT_NE(mimeapps.find("x-scheme-handler/orvalent=orvalent-desktop-link.desktop"), std::string::npos) << mimeapps;

  // A later launch with a link hands it over and ends; the running window
  // took it by then, as a proposal only: the server stays until the person
  // agrees, and the proposed one has been told nothing.
  Child later({ORVALENT_DESKTOP_BIN, "orvalent://open?server=" + queryEscape(second.url())}, home.str(), env);
  EXPECT_EQ(later.wait(60s), 0);
  EXPECT_EQ(serverOf(config), first.url());
  EXPECT_EQ(second.requests(), 0u);

  // The page's process dies: the window loads the page again, which asks again.
  auto pages = descendantsNamed(app.pid(), "WebKitWebProces");
  ASSERT_FALSE(pages.empty()) << "no page process below the program";
  for (pid_t p : pages) ::kill(p, SIGKILL);
  EXPECT_TRUE(first.waitAsked(90s, 2)) << "the page was not loaded again after its process died";

  app.kill(SIGTERM);
  EXPECT_EQ(app.wait(60s), 0);
}

}  // namespace
}  // namespace orvalent::desktop
