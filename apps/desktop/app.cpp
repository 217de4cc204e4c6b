/*
 * Serves the desktop page: named calls with JSON arguments come in through App::call, and progress
 * goes out as events through the shell. A table maps each name to a small function that unpacks
 * the arguments and calls the App method. Tests and fleet measurements run as tasks in runs_,
 * under contexts derived from ctx_, so shutdown can cancel them. mu_ guards the configuration, the
 * current session, the proposed server and the fleet context; it is released before network
 * requests and before events are sent.
 */
#include "app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>

#include "orvalent/base/paths.hpp"
#include "orvalent/base/round.hpp"
#include "orvalent/base/text.hpp"
#include "orvalent/client/launch.hpp"
#include "orvalent/client/ping_stats.hpp"
#include "orvalent/client/store.hpp"
#include "orvalent/config/files.hpp"
#include "orvalent/net/engine.hpp"
#include "orvalent/net/task_scope.hpp"
#include "orvalent/results/export.hpp"
#include "protocol.hpp"

namespace orvalent::desktop {

using namespace std::chrono_literals;

Json toJson(const AppInfo& info) {
  Json j = Json::object();
  j["version"] = info.version;
  j["defaultServer"] = info.defaultServer;
  j["platform"] = info.platform;
  return j;
}

// The address is added beside the result's own fields, so the page gets one flat object per item.
Json toJson(const HistoryItem& item) {
  Json j = results::toJson(item.result);
  j["url"] = item.url;
  return j;
}

// The token goes with the list so that the page can match later serverLatency and serversMeasured
// events to it.
Json toJson(const FleetAnswer& answer) {
  Json servers = Json::array();
  for (const auto& e : answer.list.servers) {
    servers.push_back(Json{{"url", e.url}, {"name", e.name}, {"location", e.location}});
  }
  return Json{{"token", answer.token}, {"servers", std::move(servers)}, {"dropped", answer.list.dropped}};
}

Json toJson(const client::ServerLatency& measured, std::int64_t token) {
  // A missing median becomes null, which the page can tell from a median of zero.
  return Json{{"token", token},
              {"url", measured.url},
              {"median", measured.median ? Json(*measured.median) : Json()},
              {"min", measured.min},
              {"answered", measured.answered},
              {"error", measured.error}};
}

// Each hook holds its own copy of send, so the hooks stay usable after this function returns and
// keep alive whatever send has captured.
client::Hooks eventHooks(std::function<void(std::string name, Json payload)> send) {
  client::Hooks h;
  h.phase = [send](const std::string& name, std::chrono::nanoseconds elapsed, double progress) {
    send("phase", Json{{"name", name}, {"elapsed", secondsOf(elapsed)}, {"progress", progress}});
  };
  h.ping = [send](const client::PingStats& stats, bool final) {
    send("ping", Json{{"stats", client::toJson(stats)}, {"final", final}});
  };
  h.connecting = [send](client::Direction d, std::int64_t n, std::int64_t total) {
    send("connecting", Json{{"kind", std::string(client::toText(d))}, {"n", n}, {"total", total}});
  };
  h.throughput = [send](client::Direction d, double mbps, std::chrono::nanoseconds elapsed,
                        const std::optional<results::Latency>& latency) {
    Json e{{"kind", std::string(client::toText(d))}, {"mbps", mbps}, {"elapsed", secondsOf(elapsed)}};
    // Without a latency reading the key is left out, not sent as null.
    if (latency) e["latency"] = results::toJson(*latency);
    send("throughput", std::move(e));
  };
  h.transferDone = [send](client::Direction d, const results::Transfer& result) {
    // The page draws its own series; only the totals travel.
    results::Transfer totals = result;
    // The result is const here, so the series is cleared in a copy. Clearing before toJson saves
    // converting the points, and erasing the key afterwards keeps the page from taking an empty
    // series for a measured one.
    totals.series.clear();
    Json r = results::toJson(totals);
    r.erase("series");
    send("transferDone", Json{{"kind", std::string(client::toText(d))}, {"result", std::move(r)}});
  };
  h.udp = [send](const udptest::Progress& p) {
    send("udp", Json{{"elapsed", secondsOf(p.elapsed)},
                     {"sent", p.sent},
                     {"received", p.received},
                     {"lossPct", p.lossPct},
                     {"rtt", p.rtt},
                     {"jitter", p.jitter}});
  };
  h.udpDone = [send](const results::UDP& u) { send("udpDone", results::toJson(u)); };
  h.warn = [send](const std::string& message) { send("warn", Json(message)); };
  return h;
}

// Members are initialised in the order the class declares them, so ctx_ has to stay declared
// before runs_, which is made from it. The two functions are defaults that the setters below can
// replace.
App::App()
    : ctx_(net::Context::background()->withCancel()),
      runs_(net::TaskScope::make(ctx_)),
      newSession_([] { return client::Session::newSession(); }),
      registerProtocol_([] { return registerProtocol(); }) {}

// An App has to be owned by a shared_ptr: start calls shared_from_this, which throws for an object
// made any other way.
std::shared_ptr<App> App::newApp() { return std::make_shared<App>(); }

// Takes effect at the next start; a session already running is kept.
void App::setSessionFactory(std::function<std::shared_ptr<client::Session>()> make) {
  std::lock_guard lock(mu_);
  newSession_ = std::move(make);
}

// Has an effect only before startup, the one place that calls the function.
void App::setRegisterProtocol(std::function<Expected<void>()> reg) {
  std::lock_guard lock(mu_);
  registerProtocol_ = std::move(reg);
}

// Returns a copy made under the mutex, so the caller can read it without holding the lock.
config::Config App::config() {
  std::lock_guard lock(mu_);
  return cfg_;
}

// The shell is held weakly: once the window is gone the event is dropped, and while it is being
// delivered the shell stays alive.
void App::emit(std::string name, Json payload) {
  if (auto shell = shell_.load().lock()) shell->emit(std::move(name), std::move(payload));
}

// The order matters: the shell is stored first, and the launch arguments come last because they
// are compared with the loaded configuration.
void App::startup(std::shared_ptr<Shell> shell, const std::vector<std::string>& args) {
  shell_.store(std::move(shell));
  auto cfg = config::loadConfig();
  // The file may quote a server that a web page's link proposed.
  if (!cfg.warning.empty()) std::fprintf(stderr, "%s\n", displayText(cfg.warning).c_str());
  std::function<Expected<void>()> reg;
  {
    std::lock_guard lock(mu_);
    cfg_ = std::move(cfg);
    // Copied out so that the registration runs without holding mu_.
    reg = registerProtocol_;
  }
  // A failed registration is only printed; the program starts all the same.
  if (auto ok = reg(); !ok) {
    std::fprintf(stderr, "registering %s:// links: %s\n", std::string(client::launchScheme).c_str(),
                 displayText(ok.error().message()).c_str());
  }
  // No event is sent at this point; the proposal is kept for the page to fetch with
  // ProposedServer.
  applyLaunchArgs(args, false);
}

// Only asks the work to end and does not wait for it. Cancelling ctx_ reaches the contexts derived
// from it, but not a result being saved, which has its own limit in runTest.
void App::shutdown() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_->cancel();
  if (fleet_) fleet_->cancel();
  ctx_->cancel();
}

// Blocks the calling thread until the scope has ended. Call shutdown first, or an unlimited test
// has nothing telling it to stop.
void App::finish() { net::spawn(runs_->end()).wait(); }

// The window comes forward even when the arguments hold no link. The page is already running here,
// so a proposal is also sent as an event.
void App::secondInstance(const Handover& data) {
  if (auto shell = shell_.load().lock()) shell->showWindow();
  applyLaunchArgs(data.args, true);
}

namespace {

// The server as links and tests name it, or the text as it stands when it
// does not normalise.
std::string normalisedServer(client::Settings s) {
  // Kept aside because normalize works on s in place and may have changed it before failing.
  std::string given = s.server;
  s.ping = true;
  return s.normalize() ? s.server : given;
}

}  // namespace

void App::applyLaunchArgs(const std::vector<std::string>& args, bool notify) {
  std::optional<std::string> server;
  for (const auto& a : args) {
    // The first argument that parses as a link wins and the rest are ignored; if none does, server
    // ends up empty.
    if ((server = client::parseLaunchUrl(a))) break;
  }
  if (!server) return;
  {
    // A link comes from any web page: until the person agrees, the server it
    // names learns nothing, least of all this device's identifier.
    std::lock_guard lock(mu_);
    // Comparing normalised forms keeps a different spelling of the current server from raising a
    // question. An earlier proposal still waiting is left as it is.
    if (*server == normalisedServer(cfg_.settings)) return;
    // A newer link replaces an unanswered one.
    proposed_ = *server;
  }
  // Sent after the block has released mu_, so a handler that calls back into App can take it.
  if (notify) emit("proposal", Json(*server));
}

std::optional<std::string> App::proposedServer() {
  std::lock_guard lock(mu_);
  return proposed_;
}

// Makes the proposed server the saved one and clears the proposal. This is the only step by which
// a link's server enters the configuration.
Expected<std::string> App::useProposedServer() {
  std::string server;
  {
    std::lock_guard lock(mu_);
    if (!proposed_) return fail("no server was proposed");
    // The proposal is not cleared here, so the person can accept it once the test is over.
    if (sess_) return fail("Finish the current test before switching to " + *proposed_);
    server = *proposed_;
    proposed_.reset();
    cfg_.settings.server = server;
    (void)cfg_.save();
  }
  // The return value answers the caller, and the event tells the page that the setting changed.
  emit("server", Json(server));
  return server;
}

void App::keepCurrentServer() {
  std::lock_guard lock(mu_);
  proposed_.reset();
}

// Needs no lock, since it reads constants only.
AppInfo App::info() const {
  return AppInfo{std::string(appVersion), std::string(client::defaultServer), std::string(clientName)};
}

client::Settings App::settings() {
  std::lock_guard lock(mu_);
  return cfg_.settings;
}

namespace {

// A note belongs to one run: the file keeps the settings without it.
client::Settings lasting(client::Settings s) {
  s.note.clear();
  return s;
}

}  // namespace

// The settings in memory change before the file is written, so they stay in effect for this
// session even if save returns an error. They are stored as given; start and the server calls
// normalise their own copies.
Expected<void> App::saveSettings(client::Settings s) {
  std::lock_guard lock(mu_);
  cfg_.settings = lasting(std::move(s));
  return cfg_.save();
}

// All parameters are taken by value because a coroutine outlives the call that made it: references
// to the locals of start would dangle at the first suspension. Holding self keeps the App alive
// until the run has ended.
net::Task<void> runTest(std::shared_ptr<App> self, std::shared_ptr<Shell> shell, net::Ctx ctx,
                        std::shared_ptr<client::Session> session, std::string device, client::Settings settings) {
  // Holds the shell strongly for the whole run. It may be null from the outset, and then the test
  // runs without events.
  auto send = [shell](std::string name, Json payload) {
    if (shell) shell->emit(std::move(name), std::move(payload));
  };
  std::string client(clientName);
  auto hooks = eventHooks(send);
  auto outcome = co_await session->run(ctx, settings, client, hooks);
  {
    // Idle again before "done", so that a Start in answer to it succeeds.
    std::lock_guard lock(self->mu_);
    // An empty sess_ is what marks the App as idle for start, running, next, stop and
    // useProposedServer.
    self->sess_.reset();
    self->cancel_.reset();
  }
  Json done = Json::object();
  net::Ctx saveCtx;
  // Asked before the error, so that a run the person cancelled is reported as stopped even if
  // cancelling made it fail. An unlimited run ended through finish does not cancel ctx and goes on
  // to be saved.
  if (ctx->done()) {
    done["stopped"] = true;
  } else if (outcome.error) {
    done["error"] = outcome.error->message();
  } else {
    // The store gets its own limit: a result that was measured is worth saving
    // even while the window closes.
    saveCtx = net::Context::background()->withTimeout(15s);
    auto id = co_await client::saveResult(saveCtx, settings.server, device, outcome.result);
    if (id) {
      done["url"] = client::resultUrl(settings.server, id->id);
    } else {
      // A failed save is told apart from a failed test: the measurement stands, only the link to
      // it is missing.
      done["saveError"] = id.error().message();
    }
  }
  send("done", std::move(done));
  // Ends the save's context now instead of leaving it to run out its 15 seconds.
  if (saveCtx) saveCtx->cancel();
}

// Normalises first, so bad settings are refused before any state changes and the run, running_ and
// the file all get the same values. Returns as soon as the run is under way; its outcome arrives
// as the "done" event.
Expected<void> App::start(client::Settings s) {
  ORV_TRY(s.normalize());
  std::unique_lock lock(mu_);
  if (sess_) return fail("a test is already running");
  // Probes to other servers would share the path being measured.
  if (fleet_) fleet_->cancel();
  // A child of ctx_: stop can cancel this run alone, and shutdown cancels it through the parent.
  auto ctx = ctx_->withCancel();
  auto session = newSession_();
  // Set under the same lock that found it empty, so two calls at once cannot both start a test.
  sess_ = session;
  // Keeps the note, unlike the copy that goes to the configuration below.
  running_ = s;
  cancel_ = ctx;
  unlimited_ = s.unlimited;
  cfg_.settings = lasting(s);
  (void)cfg_.save();
  std::string device = cfg_.device;
  // runTest takes mu_ itself when the run ends, so the lock is given up before the task is
  // spawned.
  lock.unlock();
  runs_->spawn(runTest(shared_from_this(), shell_.load().lock(), std::move(ctx), std::move(session), std::move(device),
                      std::move(s)));
  return {};
}

std::optional<client::Settings> App::running() {
  std::lock_guard lock(mu_);
  // running_ still holds the last run's settings after it ends, so sess_ has to decide.
  if (!sess_) return std::nullopt;
  return running_;
}

void App::next() {
  std::lock_guard lock(mu_);
  // The call is made under the lock so that runTest cannot clear sess_ between the check and the
  // use. When idle it does nothing.
  if (sess_) sess_->next();
}

void App::stop() {
  std::lock_guard lock(mu_);
  if (!sess_) return;
  // An unlimited run has no end of its own, so stopping it is the normal way to complete it and
  // its result is kept. A timed run is cancelled, and runTest then reports it as stopped without
  // saving anything.
  if (unlimited_) {
    sess_->finish();
  } else {
    cancel_->cancel();
  }
}

// Copies both values under the lock and normalises outside it. Switching ping on affects only this
// copy, not the saved choice of tests.
Expected<std::pair<std::string, std::string>> App::serverAndDevice() {
  client::Settings s;
  std::string device;
  {
    std::lock_guard lock(mu_);
    s = cfg_.settings;
    device = cfg_.device;
  }
  s.ping = true;
  ORV_TRY(s.normalize());
  return std::pair{s.server, device};
}

Expected<std::vector<results::Result>> App::fetchHistory(const std::string& server, const std::string& device,
                                                         client::HistoryQuery query) {
  // Derived from ctx_, so the request ends after ten seconds or at shutdown, whichever comes
  // first. The get below blocks the calling thread until then at the latest or until the answer is
  // in.
  auto ctx = ctx_->withTimeout(10s);
  auto list = net::spawn(client::history(ctx, server, device, query)).get();
  ctx->cancel();
  return list;
}

Expected<std::vector<HistoryItem>> App::history(client::HistoryQuery query) {
  ORV_TRY_ASSIGN(auto sd, serverAndDevice());
  ORV_TRY_ASSIGN(auto list, fetchHistory(sd.first, sd.second, query));
  std::vector<HistoryItem> items;
  items.reserve(list.size());
  for (auto& r : list) {
    // Made before r is moved into the item, because it needs r.id.
    std::string url = client::resultUrl(sd.first, r.id);
    items.push_back(HistoryItem{std::move(r), std::move(url)});
  }
  return items;
}

Expected<void> App::setNote(const std::string& id, const std::string& note) {
  // Trimmed first, so spaces around the note do not count towards its limit.
  std::string text(trimSpace(note));
  if (!results::validNote(text)) return fail("a note is at most 200 characters of text on one line");
  // Refused here without asking the server.
  if (id.empty() || id.size() > 64) return fail("no such result");
  ORV_TRY_ASSIGN(auto sd, serverAndDevice());
  auto ctx = ctx_->withTimeout(10s);
  auto r = net::spawn(client::setNote(ctx, sd.first, sd.second, id, text)).get();
  ctx->cancel();
  return r;
}

Expected<std::optional<std::filesystem::path>> App::exportHistory(const std::string& format,
                                                                  client::HistoryQuery query) {
  // Checked first because the text also becomes the ending of the suggested file name, such as
  // orvalent-history.csv.
  if (format != "csv" && format != "json") return fail("export: the format is csv or json, not " + quote(format));
  auto shell = shell_.load().lock();
  if (!shell) return fail("no window");
  ORV_TRY_ASSIGN(auto sd, serverAndDevice());
  // Read before asking where: a history the server refuses is no reason to open a dialog.
  ORV_TRY_ASSIGN(auto list, fetchHistory(sd.first, sd.second, query));
  bool csv = format == "csv";
  std::string text;
  if (csv) {
    text = results::historyCsv(list, sd.first);
  } else {
    ORV_TRY_ASSIGN(text, results::historyJson(list, sd.first));
  }
  std::vector<FileFilter> filters = {csv ? FileFilter{"CSV", "*.csv"} : FileFilter{"JSON", "*.json"}};
  auto path = shell->chooseSaveFile("Export history", "orvalent-history." + format, filters);
  // Closing the dialog without a choice is not an error: the caller gets an empty path and nothing
  // is written.
  if (!path) return std::optional<std::filesystem::path>();
  if (auto ok = config::replaceFile(*path, text); !ok) {
    return fail("could not save " + pathToUtf8(*path) + ": " + ok.error().message());
  }
  return path;
}

// Acts on the saved server only; results this device stored on another server are untouched.
Expected<void> App::clearHistory() {
  ORV_TRY_ASSIGN(auto sd, serverAndDevice());
  auto ctx = ctx_->withTimeout(10s);
  auto r = net::spawn(client::clearHistory(ctx, sd.first, sd.second)).get();
  ctx->cancel();
  return r;
}

namespace {

// Reports each server as its measurement ends, while the measurement is wanted.
std::function<void(const client::ServerLatency&)> latencyEvents(std::weak_ptr<Shell> shell, net::Ctx ctx,
                                                                std::int64_t token) {
  // Holds the shell weakly, so a measurement still going does not keep a closed window alive.
  return [shell = std::move(shell), ctx = std::move(ctx), token](const client::ServerLatency& measured) {
    // Drops late answers once a newer list, a test or shutdown has cancelled this measurement.
    if (ctx->done()) return;
    if (auto s = shell.lock()) s->emit("serverLatency", toJson(measured, token));
  };
}

// The measurement comes made: g++ 12 mishandles class-type locals in a coroutine body.
net::Task<void> measureFleet(std::weak_ptr<Shell> shell, net::Ctx ctx, std::int64_t token,
                             net::Task<std::vector<client::ServerLatency>> measuring) {
  (void)co_await std::move(measuring);
  // The list of results is discarded above because latencyEvents has already sent each one. The
  // closing event is sent only if the measurement was not cancelled.
  if (!ctx->done()) {
    if (auto s = shell.lock()) s->emit("serversMeasured", Json{{"token", token}});
  }
  ctx->cancel();
}

}  // namespace

// Fetches a server list, returns it at once and measures the servers in the background. Each call
// cancels the measurement before it and takes the next token: if the last list had token 3, this
// one gets 4, and the page can ignore events that still carry 3.
Expected<FleetAnswer> App::servers(const std::string& server) {
  client::Settings s = client::defaultSettings();
  net::Ctx ctx;
  std::int64_t token = 0;
  {
    std::lock_guard lock(mu_);
    s.server = server.empty() ? cfg_.settings.server : server;
    // Cancelled and replaced under one lock, so fleet_ refers to the newest request and start can
    // cancel it.
    if (fleet_) fleet_->cancel();
    ctx = ctx_->withCancel();
    fleet_ = ctx;
    token = ++fleetToken_;
  }
  s.ping = true;
  if (auto ok = s.normalize(); !ok) {
    ctx->cancel();
    return std::unexpected(ok.error());
  }
  // A child of ctx, so a newer request ends this fetch too. The time limit covers the fetch alone;
  // the measurement below runs under ctx itself.
  auto fetchCtx = ctx->withTimeout(serverListTimeout);
  auto list = net::spawn(client::fetchServerList(fetchCtx, s.server)).get();
  fetchCtx->cancel();
  if (!list) {
    ctx->cancel();
    return std::unexpected(list.error());
  }
  auto shell = shell_.load();
  // The token is bound into the callback. The task may begin before this function returns, so the
  // first events can reach the page ahead of the answer.
  auto measuring = client::measureServers(ctx, list->servers, {}, latencyEvents(shell, ctx, token));
  // Neither a newer list nor the window's end wants this one measured.
  if (!ctx->done()) runs_->spawn(measureFleet(std::move(shell), ctx, token, std::move(measuring)));
  return FleetAnswer{token, std::move(*list)};
}

void App::openUrl(const std::string& url) {
  // Addresses of any other scheme, such as file:, are ignored without an error. The comparison is
  // case-sensitive.
  if (!url.starts_with("https://") && !url.starts_with("http://")) return;
  if (auto shell = shell_.load().lock()) (void)shell->openUrl(url);
}

Expected<void> App::copyText(const std::string& text) {
  auto shell = shell_.load().lock();
  if (!shell) return fail("no window");
  return shell->setClipboard(text);
}

namespace {

// Returns a pointer into args instead of a copy, so it is valid only as long as args is. Arguments
// that are not an array count as missing.
Expected<const Json*> argument(const Json& args, std::size_t i, const std::string& method) {
  if (!args.is_array() || args.size() <= i) return fail(method + ": missing argument");
  return &args[i];
}

Expected<client::Settings> settingsArg(const Json& args, const std::string& method) {
  ORV_TRY_ASSIGN(const Json* a, argument(args, 0, method));
  client::Settings s;
  ORV_TRY(client::fromJson(*a, s));
  return s;
}

// The range of a history call: {"since": RFC 3339 time, "limit": n}, each
// optional; none at all asks as the page always did.
Expected<client::HistoryQuery> queryArg(const Json& args, std::size_t i, const std::string& method) {
  client::HistoryQuery q;
  // A range that is absent or null leaves the query at its defaults.
  if (!args.is_array() || args.size() <= i || args[i].is_null()) return q;
  const Json& a = args[i];
  if (!a.is_object()) return fail(method + ": the range must be an object");
  if (auto since = a.find("since"); since != a.end() && !since->is_null()) {
    if (!since->is_string()) return fail(method + ": since must be a time");
    ORV_TRY_ASSIGN(q.since, results::parseRfc3339(since->get<std::string>()));
  }
  if (auto limit = a.find("limit"); limit != a.end() && !limit->is_null()) {
    // Only a JSON integer passes: 10.0 and "10" are refused, as are 0 and negative numbers.
    if (!limit->is_number_integer() || limit->get<std::int64_t>() < 1) {
      return fail(method + ": limit must be a whole number from 1");
    }
    // A limit above the maximum is lowered to it, not refused.
    q.limit = std::min(limit->get<std::int64_t>(), maxHistoryLimit);
  }
  return q;
}

// Numbers and other values are not converted to text; they are an error that names the method.
Expected<std::string> textAt(const Json& args, std::size_t i, const std::string& method) {
  ORV_TRY_ASSIGN(const Json* a, argument(args, i, method));
  if (!a->is_string()) return fail(method + ": the argument must be a text");
  return a->get<std::string>();
}

// Turns success without a value into JSON null and passes an error on unchanged.
Expected<Json> nothing(Expected<void> r) {
  ORV_TRY(r);
  return Json();
}

Json historyJson(const std::vector<HistoryItem>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(toJson(item));
  return list;
}

using Method = Expected<Json> (*)(App& app, const Json& args, const std::string& name);

// The page's whole interface to the program, by the names the page calls.
const std::map<std::string, Method, std::less<>>& methods() {
  // Built once, on the first call. The entries capture nothing, which is what lets them convert to
  // the plain function pointer Method.
  static const std::map<std::string, Method, std::less<>> table = {
      {"Info", [](App& app, const Json&, const std::string&) -> Expected<Json> { return toJson(app.info()); }},
      {"Settings",
       [](App& app, const Json&, const std::string&) -> Expected<Json> { return client::toJson(app.settings()); }},
      {"SaveSettings",
       [](App& app, const Json& args, const std::string& name) -> Expected<Json> {
         ORV_TRY_ASSIGN(auto s, settingsArg(args, name));
         return nothing(app.saveSettings(std::move(s)));
       }},
      {"Start",
       [](App& app, const Json& args, const std::string& name) -> Expected<Json> {
         ORV_TRY_ASSIGN(auto s, settingsArg(args, name));
         return nothing(app.start(std::move(s)));
       }},
      {"Running",
       [](App& app, const Json&, const std::string&) -> Expected<Json> {
         auto s = app.running();
         // Null tells the page that no test is running.
         return s ? client::toJson(*s) : Json();
       }},
      {"Next", [](App& app, const Json&, const std::string&) -> Expected<Json> {
         app.next();
         return Json();
       }},
      {"Stop", [](App& app, const Json&, const std::string&) -> Expected<Json> {
         app.stop();
         return Json();
       }},
      {"History",
       [](App& app, const Json& args, const std::string& name) -> Expected<Json> {
         ORV_TRY_ASSIGN(auto query, queryArg(args, 0, name));
         ORV_TRY_ASSIGN(auto items, app.history(query));
         return historyJson(items);
       }},
      {"SetNote",
       [](App& app, const Json& args, const std::string& name) -> Expected<Json> {
         ORV_TRY_ASSIGN(auto id, textAt(args, 0, name));
         ORV_TRY_ASSIGN(auto note, textAt(args, 1, name));
         return nothing(app.setNote(id, note));
       }},
      {"ExportHistory",
       [](App& app, const Json& args, const std::string& name) -> Expected<Json> {
         ORV_TRY_ASSIGN(auto format, textAt(args, 0, name));
         ORV_TRY_ASSIGN(auto query, queryArg(args, 1, name));
         ORV_TRY_ASSIGN(auto path, app.exportHistory(format, query));
         // Null means the person closed the dialog without choosing a file.
         return path ? Json(pathToUtf8(*path)) : Json();
       }},
      {"ClearHistory",
       [](App& app, const Json&, const std::string&) -> Expected<Json> { return nothing(app.clearHistory()); }},
      {"Servers",
       [](App& app, const Json& args, const std::string& name) -> Expected<Json> {
         std::string server;
         // Empty, or none at all: the saved server.
         if (args.is_array() && !args.empty() && !args[0].is_null()) {
           ORV_TRY_ASSIGN(server, textAt(args, 0, name));
         }
         ORV_TRY_ASSIGN(auto answer, app.servers(server));
         return toJson(answer);
       }},
      {"ProposedServer",
       [](App& app, const Json&, const std::string&) -> Expected<Json> {
         auto server = app.proposedServer();
         // Null means no proposal is waiting for an answer.
         return server ? Json(*server) : Json();
       }},
      {"UseProposedServer",
       [](App& app, const Json&, const std::string&) -> Expected<Json> {
         ORV_TRY_ASSIGN(auto server, app.useProposedServer());
         return Json(server);
       }},
      {"KeepCurrentServer",
       [](App& app, const Json&, const std::string&) -> Expected<Json> {
         app.keepCurrentServer();
         return Json();
       }},
      {"OpenURL",
       [](App& app, const Json& args, const std::string& name) -> Expected<Json> {
         ORV_TRY_ASSIGN(auto text, textAt(args, 0, name));
         app.openUrl(text);
         return Json();
       }},
      {"CopyText",
       [](App& app, const Json& args, const std::string& name) -> Expected<Json> {
         ORV_TRY_ASSIGN(auto text, textAt(args, 0, name));
         return nothing(app.copyText(text));
       }},
  };
  return table;
}

}  // namespace

// The single entry point for the page. Names must match exactly, and the name is passed on so that
// argument errors can say which call they belong to.
Expected<Json> App::call(const std::string& method, const Json& args) {
  auto found = methods().find(method);
  if (found == methods().end()) return fail("unknown method " + quote(method));
  return found->second(*this, args, method);
}

}  // namespace orvalent::desktop
