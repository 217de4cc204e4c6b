#pragma once
// The application object bound to the page: settings, tests, history, links.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalent/base/json.hpp"
#include "orvalent/client/hooks.hpp"
#include "orvalent/client/servers.hpp"
#include "orvalent/client/session.hpp"
#include "orvalent/client/store.hpp"
#include "orvalent/config/config.hpp"
#include "orvalent/net/context.hpp"
#include "orvalent/results/result.hpp"
#include "orvalent/version.hpp"
#include "shell/shell.hpp"

namespace orvalent::net {
class TaskScope;
}

namespace orvalent::desktop {

inline constexpr std::string_view appVersion = version;

// The client name stored with results, and the platform the page names.
#ifdef _WIN32
inline constexpr std::string_view clientName = "windows";
#else
inline constexpr std::string_view clientName = "linux";
#endif

struct AppInfo {
  std::string version;
  std::string defaultServer;
  std::string platform;
};
Json toJson(const AppInfo& info);

// The most results one history call asks for: enough for years of daily
// tests, few enough for the page to draw at once.
inline constexpr std::int64_t maxHistoryLimit = 5000;

struct HistoryItem {
  results::Result result;
  std::string url;
};
// The result's members at the top level, then "url".
Json toJson(const HistoryItem& item);

// How long the page waits for a fleet's list.
inline constexpr std::chrono::seconds serverListTimeout{8};

// A fleet's list as the page gets it; token names the measurement it starts.
struct FleetAnswer {
  std::int64_t token = 0;
  client::ServerList list;
};
Json toJson(const FleetAnswer& answer);
Json toJson(const client::ServerLatency& measured, std::int64_t token);

// Hooks that turn each session callback into one page event.
client::Hooks eventHooks(std::function<void(std::string name, Json payload)> send);

class App : public Bound, public std::enable_shared_from_this<App> {
 public:
  // Idle, without configuration; startup brings both the shell and the configuration.
  static std::shared_ptr<App> newApp();

  // Shell hooks. startup runs before the page loads: it keeps the shell, loads
  // the configuration, registers the link scheme and applies a launch link
  // among args without telling the page.
  void startup(std::shared_ptr<Shell> shell, const std::vector<std::string>& args);
  // Cancels a running test (and any history call) without waiting for it.
  void shutdown();
  // Returns once every test started here has returned; after shutdown, and
  // never on the engine's threads.
  void finish();
  void secondInstance(const Handover& data);

  // The methods the page calls.
  AppInfo info() const;
  client::Settings settings();
  Expected<void> saveSettings(client::Settings s);
  Expected<void> start(client::Settings s);
  void next();
  void stop();
  // The settings of the test under way, if one is: a page that was reloaded
  // or restarted during a test shows it from these, Stop included.
  std::optional<client::Settings> running();
  Expected<std::vector<HistoryItem>> history(client::HistoryQuery query = {});
  // Sets, changes or (empty) removes the note of a result this device stored.
  Expected<void> setNote(const std::string& id, const std::string& note);
  // Saves the results the query selects as "csv" or "json" where the person
  // chooses; nothing when they cancel.
  Expected<std::optional<std::filesystem::path>> exportHistory(const std::string& format, client::HistoryQuery query);
  Expected<void> clearHistory();
  // The list of servers that server (empty: the saved one) publishes for its
  // fleet; each one's latency then follows as a "serverLatency" event, and
  // "serversMeasured" ends the measurement. A newer list, a test or the
  // window's end stops it; nothing of this carries the device id.
  Expected<FleetAnswer> servers(const std::string& server);
  void openUrl(const std::string& url);
  Expected<void> copyText(const std::string& text);
  // A server a link proposed and the person has not answered yet.
  std::optional<std::string> proposedServer();
  // The person's answer: use saves the server and tells the page as a link
  // once did; keep forgets the proposal.
  Expected<std::string> useProposedServer();
  void keepCurrentServer();

  // The page's way in: a method by name with its JSON arguments.
  Expected<Json> call(const std::string& method, const Json& args) override;

  // Takes the first launch link among args as a proposal the person must
  // accept before anything is sent to that server; notify tells the page.
  // A link to the saved server changes nothing.
  void applyLaunchArgs(const std::vector<std::string>& args, bool notify);

  // Seams for tests.
  void setSessionFactory(std::function<std::shared_ptr<client::Session>()> make);
  void setRegisterProtocol(std::function<Expected<void>()> reg);
  config::Config config();

  App();  // use newApp

 private:
  friend net::Task<void> runTest(std::shared_ptr<App> self, std::shared_ptr<Shell> shell, net::Ctx ctx,
                                 std::shared_ptr<client::Session> session, std::string device,
                                 client::Settings settings);
  Expected<std::pair<std::string, std::string>> serverAndDevice();
  Expected<std::vector<results::Result>> fetchHistory(const std::string& server, const std::string& device,
                                                      client::HistoryQuery query);
  void emit(std::string name, Json payload);

  std::mutex mu_;
  config::Config cfg_;
  std::shared_ptr<client::Session> sess_;
  client::Settings running_;  // of sess_
  net::Ctx cancel_;
  bool unlimited_ = false;
  std::optional<std::string> proposed_;
  // The fleet measurement under way and the token of the latest.
  net::Ctx fleet_;
  std::int64_t fleetToken_ = 0;

  // Ends with the window: every test and history call is derived from it.
  net::Ctx ctx_;
  // Owns the runs, so that none outlives the program.
  std::shared_ptr<net::TaskScope> runs_;
  // Not owned: the shell owns the App (as what the page calls), and a run in
  // progress keeps the shell it reports to.
  std::atomic<std::weak_ptr<Shell>> shell_;
  std::function<std::shared_ptr<client::Session>()> newSession_;
  std::function<Expected<void>()> registerProtocol_;
};

}  // namespace orvalent::desktop
