/*
 * Drives the desktop application from end to end against fakes: a shell that records what the page
 * would be told, HTTP peers on this machine that stand in for servers, and a transfer that moves
 * no data. A test goes in through App's methods or call(), then waits for a named event and
 * compares the payload, the requests the peers kept and the configuration file. The app works in
 * the background, so a test waits for "phase" before it acts on a run and for "done" before it
 * reads the outcome. The fixture puts configuration in a temporary folder before startup, and the
 * transfer mode has to be set before a run starts.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "app.hpp"
#include "orvalent/base/paths.hpp"
#include "orvalent/base/text.hpp"
#include "orvalent/config/config.hpp"
#include "orvalent/client/store.hpp"
#include "orvalent/results/export.hpp"
#include "fake_shell.hpp"
#include "support/env.hpp"
#include "support/http_peer.hpp"
#include "support/temp_dir.hpp"

namespace orvalent::desktop {
namespace {

using namespace std::chrono_literals;
using orvalent::testing::HttpPeer;
using orvalent::testing::PeerReply;
using orvalent::testing::PeerRequest;
using orvalent::testing::reply;
using testing::FakeShell;
using orvalent::testing::readFile;
using orvalent::testing::TempDir;

// The id the fake store gives to a saved result; the tests build the expected result page from it,
// as url() + "/r/" + storedId.
constexpr const char* storedId = "AbCdEfGh12";

// The parts of orvalent-server that the application calls.
class Store {
 public:
  // The handler captures this and works on the members below, under the same mutex as the setters,
  // so a changed status or history applies from the next request on.
  Store()
      : peer_([this](const PeerRequest& r) {
          std::lock_guard lock(mu_);
          // Recorded before the answer is chosen, so requests that end in 404 or a failed save can
          // be counted too.
          requests_.push_back(r);
          if (r.target == "/api/info") return reply(200, R"({"version":"1","hostname":"h","udpPort":0})");
          if (r.method == "POST" && r.target == "/api/results") {
            // A status other than 201 is sent with a plain text body; FailuresOfARun looks for
            // that text in the error the app reports.
            return saveStatus_ == 201 ? reply(201, std::string(R"({"id":")") + storedId + "\"}")
                                      : reply(saveStatus_, "store is full\n");
          }
          if (r.method == "GET" && r.target.starts_with("/api/history?")) return reply(200, history_);
          if (r.method == "DELETE" && r.target.starts_with("/api/history?")) return reply(204, "");
          if (r.method == "PUT" && r.target.starts_with("/api/note")) return reply(204, "");
          return reply(404, "not found\n");
        }) {}

  std::string url() const { return peer_.url(); }
  void setSaveStatus(int s) {
    std::lock_guard lock(mu_);
    saveStatus_ = s;
  }
  void setHistory(std::string body) {
    std::lock_guard lock(mu_);
    history_ = std::move(body);
  }
  // Hands out copies, so the caller can inspect them after the lock is released while the peer
  // goes on recording. The prefix lets a caller match a path without knowing its query.
  std::vector<PeerRequest> requests(const std::string& method, const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<PeerRequest> out;
    for (const auto& r : requests_) {
      if (r.method == method && r.target.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<PeerRequest> requests_;
  int saveStatus_ = 201;
  std::string history_ = "[]";
  // Declared last so that it is built after the mutex, list and replies its handler uses, and
  // destroyed before them. Moved further up, it could serve a request while those members do not
  // exist.
  HttpPeer peer_;
};

// Unqualified, Transfer means this mode in the tests; the record of a finished download is
// results::Transfer.
enum class Transfer { instant, untilPhaseEnds };

// A download that reports one sample, then either ends at once or waits for
// the end of its phase (Next, Stop) or of the run, and reports its record.
net::Task<Expected<results::Transfer>> fakeTransfer(net::Ctx ctx, net::SignalPtr finish, client::Direction dir,
                                                    Transfer mode, client::Hooks hooks) {
  // This one sample becomes the "throughput" event: 100 and 500ms arrive at the page as mbps 100.0
  // and elapsed 0.5.
  hooks.throughput(dir, 100, 500ms, std::nullopt);
  if (mode == Transfer::untilPhaseEnds) {
    (void)co_await net::waitFor(ctx, finish, std::chrono::nanoseconds::zero());
    // The wait ends for either of two reasons, and the context tells them apart. A cancelled run
    // returns its error and no record; a phase that was merely ended falls through and reports a
    // result.
    if (ctx->done()) co_return std::unexpected(*ctx->err());
  }
  results::Transfer t;
  t.mbps = 93.5;
  // The figures agree with each other: 116875000 bytes are 935000000 bits, which over 10 seconds
  // gives 93.5 Mbit/s. The two points of the series, 90 and 97, have the same mean.
  t.bytes = 116875000;
  t.seconds = 10;
  t.series = {{0.5, 90}, {1, 97}};
  hooks.transferDone(dir, t);
  co_return t;
}

class AppTest : public ::testing::Test {
 protected:
  // The order matters: the folders are redirected first and startup comes last, because startup
  // already uses the configuration and registers the link handler. The session factory is in place
  // before a test can start a run.
  void SetUp() override {
    // The configuration's folder, and on Linux the link handler's.
    config::overrideConfigDir(pathToUtf8(home_.path() / "config"));
    orvalent::testing::setEnv("XDG_CONFIG_HOME", pathToUtf8(home_.path() / "config"));
    orvalent::testing::setEnv("XDG_DATA_HOME", pathToUtf8(home_.path() / "data"));
    app_->setSessionFactory([this] {
      auto s = client::Session::newSession();
      auto r = client::defaultRunners();
      // The mode is copied when the session is made, so a test must set mode_ before start; a
      // later change does not reach a run under way.
      Transfer m = mode_;
      // Just the transfer is replaced. The other default runners stay, so the rest of the session
      // still talks to the fake store over HTTP. The duration is ignored here: the mode decides
      // when the fake ends.
      r.transfer = [m](net::Ctx ctx, net::SignalPtr finish, net::HttpClientPtr, client::Direction dir,
                       std::chrono::nanoseconds, client::TickFn, const client::Settings&, const client::Hooks& hooks) {
        return fakeTransfer(std::move(ctx), std::move(finish), dir, m, hooks);
      };
      s->setRunners(std::move(r));
      return s;
    });
    app_->startup(shell_, {});
  }

  // Selects the download alone and leaves streams unset, which lets the tests see what start fills
  // in. The server is this test's own store.
  client::Settings download(bool unlimited = false) {
    client::Settings s;
    s.server = store_.url();
    s.down = true;
    s.duration = 1;
    s.unlimited = unlimited;
    return s;
  }

  // The override is global to the process, so it is cleared before the next test brings its own
  // folder.
  void TearDown() override { config::overrideConfigDir(std::nullopt); }

  // Reads the file afresh on each call, so it shows what was really written and not what the app
  // holds in memory. A file that does not parse gives a null value, in which contains() finds
  // nothing.
  Json configFile() {
    auto j = parseJson(readFile(home_.path() / "config" / "Orvalent" / "config.json"));
    return j ? *j : Json();
  }

  TempDir home_;
  Store store_;
  Transfer mode_ = Transfer::instant;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  // Declared last, so the fixture lets go of the app before the shell, the store and the temporary
  // folder it works with.
  std::shared_ptr<App> app_ = App::newApp();
};

TEST_F(AppTest, FullRunIsStoredAndEndsWithTheResultPage) {
  // A start that succeeds only means the run was accepted; how the run went arrives later in the
  // "done" event.
  ASSERT_TRUE(app_->start(download()));
  Json done = shell_->waitFor("done");
  EXPECT_EQ(done, Json({{"url", store_.url() + "/r/" + storedId}}));

  auto names = shell_->names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "phase");
  EXPECT_EQ(names.back(), "done");
  // The shell keeps its events, so waiting for one that came before "done" still finds it.
  EXPECT_EQ(shell_->waitFor("throughput"), Json::parse(R"({"kind":"down","mbps":100.0,"elapsed":0.5})"));
  // The payload has no series, although the fake's record carries one: the page gets the summary
  // figures.
  EXPECT_EQ(shell_->waitFor("transferDone"),
            Json::parse(R"({"kind":"down","result":{"mbps":93.5,"bytes":116875000,"seconds":10.0}})"));

  auto saved = store_.requests("POST", "/api/results");
  ASSERT_EQ(saved.size(), 1u);
  auto body = parseJson(saved[0].body);
  ASSERT_TRUE(body);
#ifdef _WIN32
  EXPECT_EQ((*body)["client"], "windows");
#else
  EXPECT_EQ((*body)["client"], "linux");
#endif
  EXPECT_EQ((*body)["device"], app_->config().device);
  EXPECT_EQ((*body)["download"]["mbps"], 93.5);

  // The settings of the test were saved, normalised.
  Json file = configFile();
  EXPECT_EQ(file["settings"]["server"], store_.url());
  // download() left streams unset, and the file holds 8: start saves the settings after
  // normalising them. SaveSettings alone would have written 0.
  EXPECT_EQ(file["settings"]["streams"], 8);
  EXPECT_EQ(file["settings"]["down"], true);

  // Idle again as soon as "done" arrives.
  ASSERT_TRUE(app_->start(download()));
  // The 2 asks for the second "done"; without it the event of the first run would satisfy the wait
  // at once.
  EXPECT_TRUE(shell_->waitFor("done", 2).contains("url"));
}

TEST_F(AppTest, StopInATimedRunStoresNothing) {
  mode_ = Transfer::untilPhaseEnds;
  // Idle: no effect, no error.
  app_->stop();
  app_->next();
  // Stop and Next without a run must not send the page a "done" or anything else.
  EXPECT_TRUE(shell_->events().empty());

  ASSERT_TRUE(app_->start(download()));
  // Waiting for the phase makes sure the run is under way, so the second start and the stop below
  // meet it in progress.
  shell_->waitFor("phase");
  auto again = app_->start(download());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a test is already running");

  app_->stop();
  // In a timed run Stop means giving up: the payload is just the stopped flag, without a url, and
  // the store sees no POST.
  EXPECT_EQ(shell_->waitFor("done"), Json({{"stopped", true}}));
  EXPECT_TRUE(store_.requests("POST", "/api/results").empty());
}

// Without a time limit, Stop is the ordinary way to finish. The same call that discards a timed
// run therefore has to lead to a stored result and its url here.
TEST_F(AppTest, StopInAnUnlimitedRunStoresTheResult) {
  mode_ = Transfer::untilPhaseEnds;
  EXPECT_TRUE(app_->call("Running", Json::array())->is_null());
  ASSERT_TRUE(app_->start(download(true)));
  shell_->waitFor("phase");
  // A page loaded during the run learns what runs, to show it with its Stop.
  auto running = app_->call("Running", Json::array());
  ASSERT_TRUE(running && running->is_object());
  EXPECT_EQ((*running)["unlimited"], true);
  EXPECT_EQ((*running)["server"], store_.url());
  app_->stop();
  EXPECT_EQ(shell_->waitFor("done"), Json({{"url", store_.url() + "/r/" + storedId}}));
  EXPECT_EQ(store_.requests("POST", "/api/results").size(), 1u);
  // Read directly after "done", so the run must already be cleared by the time the page receives
  // that event.
  EXPECT_TRUE(app_->call("Running", Json::array())->is_null());
}

TEST_F(AppTest, NextEndsThePhaseAndTheRunGoesOn) {
  mode_ = Transfer::untilPhaseEnds;
  ASSERT_TRUE(app_->start(download()));
  shell_->waitFor("phase");
  // Next ends the phase without cancelling the run. The fake then returns its record, and the run
  // carries on to the save, which is why "done" has a url even in a timed run.
  app_->next();
  EXPECT_TRUE(shell_->waitFor("done").contains("url"));
}

TEST_F(AppTest, ShutdownCancelsTheRunningTest) {
  mode_ = Transfer::untilPhaseEnds;
  // Unlimited on purpose: Stop would store this run, so the empty list of POSTs below shows that
  // shutdown cancels instead of finishing it.
  ASSERT_TRUE(app_->start(download(true)));
  shell_->waitFor("phase");
  app_->shutdown();
  // finish returns only after the run has returned, and the run holds the shell.
  app_->finish();
  // The fixture's own pointer is the one left, so neither the run nor the app can call the shell
  // any more.
  EXPECT_EQ(shell_.use_count(), 1);
  EXPECT_EQ(shell_->waitFor("done"), Json({{"stopped", true}}));
  EXPECT_TRUE(store_.requests("POST", "/api/results").empty());
}

TEST_F(AppTest, FailuresOfARun) {
  // The measurement itself succeeds and the upload fails. That is reported as "saveError", apart
  // from "error", which stands for a run that failed itself.
  store_.setSaveStatus(500);
  ASSERT_TRUE(app_->start(download()));
  Json done = shell_->waitFor("done");
  ASSERT_TRUE(done.contains("saveError")) << done.dump();
  // One key only: a failed save must not also offer a url to a page that does not exist.
  EXPECT_EQ(done.size(), 1u);
  EXPECT_NE(done["saveError"].get<std::string>().find("store is full"), std::string::npos) << done.dump();

  // A port nobody listens on: the session fails.
  auto s = download();
  s.server = "http://127.0.0.1:1";
  ASSERT_TRUE(app_->start(s));
  // The second "done", since the first run's event is still recorded.
  done = shell_->waitFor("done", 2);
  ASSERT_TRUE(done.contains("error")) << done.dump();
  EXPECT_TRUE(done["error"].get<std::string>().starts_with("cannot reach http://127.0.0.1:1: ")) << done.dump();
}

TEST_F(AppTest, StartSavesNormalisedSettingsSaveSettingsSavesThemAsGiven) {
  auto s = download();
  s.server = "127.0.0.1:1/";
  ASSERT_TRUE(app_->saveSettings(s));
  // Saved exactly as typed, with the trailing slash, no scheme and streams at 0, so the page shows
  // people their own input again.
  EXPECT_EQ(configFile()["settings"]["server"], "127.0.0.1:1/");
  EXPECT_EQ(configFile()["settings"]["streams"], 0);
  EXPECT_EQ(app_->settings(), s);

  // With down switched off no test is selected. The refusal has to come before the save, so the
  // file still shows the address as typed.
  auto none = s;
  none.down = false;
  auto refused = app_->start(none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "select at least one test");
  EXPECT_EQ(configFile()["settings"]["server"], "127.0.0.1:1/");

  ASSERT_TRUE(app_->start(s));
  EXPECT_EQ(configFile()["settings"]["server"], "https://127.0.0.1:1");
  EXPECT_TRUE(shell_->waitFor("done").contains("error"));
}

TEST_F(AppTest, HistoryOfThisDevice) {
  ASSERT_TRUE(app_->saveSettings(download()));
  std::string device = app_->config().device;

  auto empty = app_->call("History", Json::array());
  ASSERT_TRUE(empty);
  // Without results the page gets an empty array and not null, so it can loop over the answer
  // either way.
  EXPECT_EQ(empty->dump(), "[]");

  store_.setHistory(
      R"([{"id":"AbCdEfGh12","created":"2024-05-01T10:00:00Z","client":"linux","tests":["down"],"proto":"http",)"
      R"("port":8080,"streams":8,"durationSec":10,"mode":"sequential",)"
      R"("download":{"mbps":93.5,"bytes":1000,"seconds":10},"server":"x"},)"
      R"({"id":"ZyXwVuTs98","created":"2024-05-02T10:00:00Z","tests":["ping"],"proto":"ws"}])");
  auto items = app_->history();
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].result.id, "AbCdEfGh12");
  // The url is not part of what the store sent: the app builds it from the configured server and
  // the id.
  EXPECT_EQ((*items)[1].url, store_.url() + "/r/ZyXwVuTs98");

  auto list = app_->call("History", Json::array());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  const Json& first = (*list)[0];
  EXPECT_EQ(first["id"], "AbCdEfGh12");
  EXPECT_EQ(first["download"]["mbps"], 93.5);
  // The order of keys is part of the check. In an object sorted by name "download" would stand
  // before "id", so this holds only if the fields keep the order in which they were written, with
  // the added url at the end.
  EXPECT_EQ(first.items().begin().key(), "id");
  EXPECT_EQ((--first.end()).key(), "url");
  EXPECT_EQ(first["url"], store_.url() + "/r/AbCdEfGh12");

  auto asked = store_.requests("GET", "/api/history");
  ASSERT_FALSE(asked.empty());
  // The last request is the one compared because the store also kept those of the earlier history
  // calls. A call without a range adds nothing to the query but the device.
  EXPECT_EQ(asked.back().target, "/api/history?device=" + device);

  ASSERT_TRUE(app_->clearHistory());
  auto cleared = store_.requests("DELETE", "/api/history");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].target, "/api/history?device=" + device);

  // The configured server decides, and a bad one is reported as such.
  auto bad = download();
  // Saving accepts an address the app cannot use, because saved settings are not checked. The
  // error shows up when history or clearHistory needs the server.
  bad.server = "ftp://example";
  ASSERT_TRUE(app_->saveSettings(bad));
  auto h = app_->history();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "enter a server address like http://localhost:8080");
  EXPECT_EQ(app_->clearHistory().error().message(), "enter a server address like http://localhost:8080");
}

// Two results for the export and range tests. The first note begins like a spreadsheet formula:
// History must return it unchanged, while the export is compared with what results::historyCsv
// makes of it.
constexpr const char* twoResults =
    R"([{"id":"AbCdEfGh12","created":"2024-05-01T10:00:00Z","tests":["down"],"proto":"http",)"
    R"("download":{"mbps":93.5,"bytes":1000,"seconds":10},"note":"=cmd|' /C calc'!A0"},)"
    R"({"id":"ZyXwVuTs98","created":"2024-05-02T10:00:00Z","tests":["ping"],"proto":"ws"}])";

// The names in a folder, to see that a save left nothing beside its file.
std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(pathToUtf8(e.path().filename()));
  // A directory iterator promises no order, so the names are sorted to compare reliably.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(AppTest, ExportWritesTheChosenFileInOneStepAndACancelWritesNothing) {
  ASSERT_TRUE(app_->saveSettings(download()));
  store_.setHistory(twoResults);
  auto dir = home_.path() / "exports";
  std::filesystem::create_directories(dir);
  // The file exists beforehand, which makes the export prove that it replaces old content
  // completely.
  auto file = dir / "mine.csv";
  { std::ofstream(file) << "an older export"; }
  auto expected = client::history(net::Context::background()->withTimeout(5s), store_.url(), app_->config().device);
  // The expected records are fetched through the client directly, so the comparison below covers
  // the app's own part: asking for a file, formatting and writing.
  auto results = net::spawn(std::move(expected)).get();
  ASSERT_TRUE(results) << results.error().message();

  for (const std::string format : {"csv", "json"}) {
    shell_->answerSave(file);
    // The store returns the same two results whatever the query says, and both were created after
    // this date, so the range leaves the expected output as it is.
    auto saved = app_->call("ExportHistory", Json::array({format, Json{{"since", "2024-01-01T00:00:00Z"}}}));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, Json(pathToUtf8(file)));
    // Both formats go to mine.csv: the name the person chose is used as it stands, and the
    // requested format alone decides the content. In the second round JSON replaces the CSV of the
    // first.
    EXPECT_EQ(readFile(file), format == "csv" ? results::historyCsv(*results, store_.url())
                                              : results::historyJson(*results, store_.url()).value());
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"mine.csv"});
    auto asked = shell_->saveAsked().back();
    // The suggestion follows the format, for example "orvalent-history.json" with the filter
    // "*.json", independently of the name chosen in the end.
    EXPECT_EQ(asked.suggestedName, "orvalent-history." + format);
    ASSERT_EQ(asked.filters.size(), 1u);
    EXPECT_EQ(asked.filters[0].pattern, "*." + format);
  }

  // Cancelled: no error, no file.
  shell_->answerSave(std::nullopt);
  auto cancelled = app_->call("ExportHistory", Json::array({"csv"}));
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"mine.csv"});

  // A file that cannot be written is an error that names it.
  shell_->answerSave(dir / "missing" / "h.csv");
  auto failed = app_->call("ExportHistory", Json::array({"csv"}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("could not save " + pathToUtf8(dir / "missing" / "h.csv")))
      << failed.error().message();

  // Nothing is asked for a format or range the program does not know.
  std::size_t questions = shell_->saveAsked().size();
  // In turn: an unknown format, a date that is no timestamp, a limit of zero, a range that is not
  // an object, and no format at all.
  const Json refused[] = {Json::array({"xlsx"}), Json::array({"csv", Json{{"since", "yesterday"}}}),
                          Json::array({"csv", Json{{"limit", 0}}}), Json::array({"csv", "all"}), Json::array()};
  for (const auto& args : refused) EXPECT_FALSE(app_->call("ExportHistory", args)) << args.dump();
  EXPECT_EQ(shell_->saveAsked().size(), questions);
}

TEST_F(AppTest, HistoryTakesARange) {
  ASSERT_TRUE(app_->saveSettings(download()));
  store_.setHistory(twoResults);
  // A large limit is accepted. The store ignores the query, so the first entry is the one with the
  // note.
  auto list = app_->call("History", Json::array({Json{{"since", "2024-05-01T00:00:00Z"}, {"limit", 100000}}}));
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ((*list)[0]["note"], "=cmd|' /C calc'!A0");
  // A date must be text, a limit must be a whole number that is not negative, and the range itself
  // must be an object.
  const Json refused[] = {Json::array({Json{{"since", 5}}}), Json::array({Json{{"limit", -1}}}),
                          Json::array({Json{{"limit", 1.5}}}), Json::array({"week"})};
  for (const auto& args : refused) EXPECT_FALSE(app_->call("History", args)) << args.dump();
}

TEST_F(AppTest, ANoteGoesWithItsRunAndIsNotKeptInTheConfiguration) {
  auto s = download();
  s.note = "café by the station";
  ASSERT_TRUE(app_->saveSettings(s));
  EXPECT_FALSE(configFile()["settings"].contains("note")) << configFile().dump();
  // The note is dropped from the settings in memory as well as from the file, so it cannot slip
  // into a later run.
  EXPECT_EQ(app_->settings().note, "");

  // The note travels with the settings given to start, not with the saved ones: the file stays
  // without it while the uploaded result has it.
  ASSERT_TRUE(app_->start(s));
  EXPECT_TRUE(shell_->waitFor("done").contains("url"));
  EXPECT_FALSE(configFile()["settings"].contains("note")) << configFile().dump();
  auto stored = store_.requests("POST", "/api/results");
  ASSERT_EQ(stored.size(), 1u);
  auto body = parseJson(stored[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["note"], "café by the station");
}

TEST_F(AppTest, SetNoteReachesTheServerWithThisDevice) {
  ASSERT_TRUE(app_->saveSettings(download()));
  std::string device = app_->config().device;
  auto r = app_->call("SetNote", Json::array({"AbCdEfGh12", "  new router "}));
  ASSERT_TRUE(r) << r.error().message();
  auto sent = store_.requests("PUT", "/api/note");
  ASSERT_EQ(sent.size(), 1u);
  // Target and body are searched together, so the test does not depend on which of them carries
  // the device, the id and the note.
  std::string request = sent[0].target + " " + sent[0].body;
  EXPECT_NE(request.find(device), std::string::npos) << request;
  EXPECT_NE(request.find("AbCdEfGh12"), std::string::npos) << request;
  EXPECT_NE(request.find("new router"), std::string::npos) << request;
  // The spaces around the note are gone: "  new router " is sent as "new router".
  EXPECT_EQ(request.find("  new router "), std::string::npos) << request;

  // Refused before anything is sent.
  const Json refused[] = {Json::array({"AbCdEfGh12", std::string(201, 'x')}), Json::array({"AbCdEfGh12", "a\nb"}),
                          Json::array({"", "x"}), Json::array({"AbCdEfGh12"}), Json::array({"AbCdEfGh12", 5})};
  // Refused are a note of 201 characters, a line break in a note, an empty id, a missing note and
  // a note that is not text. The count of PUT requests stays at one, so the checks run before the
  // network is used.
  for (const auto& args : refused) EXPECT_FALSE(app_->call("SetNote", args)) << args.dump();
  EXPECT_EQ(store_.requests("PUT", "/api/note").size(), 1u);
}

// Two test points that answer every probe, one that never answers, and a
// server that lists the three; every request any of them saw is kept.
class Fleet {
 public:
  Fleet() {
    for (const char* name : {"Near", "Far"}) {
      points_.push_back(std::make_unique<HttpPeer>([this](const PeerRequest& r) { return answer(r, false); }));
      names_.push_back(name);
    }
    // The silent point is added last, which silent() relies on, and has index 2 after Near and
    // Far.
    points_.push_back(std::make_unique<HttpPeer>([this](const PeerRequest& r) { return answer(r, true); }));
    names_.push_back("<img src=x onerror=alert(1)>");
    Json servers = Json::array();
    for (std::size_t i = 0; i < points_.size(); ++i) {
      servers.push_back(Json{{"url", points_[i]->url()}, {"name", names_[i]}, {"location", "Rack " + std::to_string(i)}});
    }
    // Dropped: not an http(s) address.
    servers.push_back(Json{{"url", "ftp://files.example"}, {"name", "Files"}});
    std::string body = Json{{"servers", servers}}.dump();
    // The body is captured by value because it is a local of the constructor, while the handler
    // lives as long as the peer.
    list_ = std::make_unique<HttpPeer>([this, body](const PeerRequest& r) {
      keep(r);
      if (r.method == "GET" && r.target == "/api/servers") {
        return stallList_.load() ? PeerReply{.stall = true} : reply(200, body, {{"Content-Type", "application/json"}});
      }
      return reply(404, "not found\n");
    });
  }

  std::string url() const { return list_->url(); }
  std::string point(std::size_t i) const { return points_[i]->url(); }
  std::string silent() const { return points_.back()->url(); }
  void stallList() { stallList_ = true; }
  std::vector<PeerRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  PeerReply answer(const PeerRequest& r, bool silent) {
    // Kept before the reply is decided, so probes to the silent point are on record as well.
    keep(r);
    if (silent) return PeerReply{.stall = true};
    return reply(200, R"({"version":"1","hostname":"h","udpPort":0})", {{"Content-Type", "application/json"}});
  }
  // Takes the lock itself and the mutex is not recursive, so a caller must not hold mu_.
  void keep(const PeerRequest& r) {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
  }

  std::mutex mu_;
  std::vector<PeerRequest> requests_;
  // Atomic because the test sets it without taking mu_ while the list's handler may be reading it.
  std::atomic<bool> stallList_{false};
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<HttpPeer>> points_;
  // The peers come after the mutex and the request list, so they are destroyed first and no
  // handler outlives what it writes to.
  std::unique_ptr<HttpPeer> list_;
};

// The events of one name, in order.
std::vector<Json> eventsNamed(FakeShell& shell, const std::string& name) {
  std::vector<Json> out;
  for (auto& [n, payload] : shell.events()) {
    if (n == name) out.push_back(payload);
  }
  return out;
}

// Uses the steady clock, so a change of the system time cannot upset the limits the tests put on a
// wait.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(AppTest, ServersListsTheFleetAndReportsEachServersLatency) {
  Fleet fleet;
  auto s = download();
  s.server = fleet.url();
  ASSERT_TRUE(app_->saveSettings(s));
  auto start = std::chrono::steady_clock::now();
  // Empty: the saved server.
  auto answer = app_->call("Servers", Json::array({""}));
  ASSERT_TRUE(answer) << answer.error().message();
  // The token names this measurement. The call returns the list at once with it, and the later
  // events repeat it, so the page can tell which list a latency belongs to.
  std::int64_t token = (*answer)["token"].get<std::int64_t>();
  // Three of the four listed entries remain; the ftp address is left out and counted.
  EXPECT_EQ((*answer)["dropped"], 1);
  ASSERT_EQ((*answer)["servers"].size(), 3u);
  EXPECT_EQ((*answer)["servers"][0], Json::parse(R"({"url":")" + fleet.point(0) + R"(","name":"Near","location":"Rack 0"})"));

  EXPECT_EQ(shell_->waitFor("serversMeasured"), Json({{"token", token}}));
  // The server that never answers holds the measurement no longer than its bound.
  EXPECT_LT(secondsSince(start), 12.0);
  auto measured = eventsNamed(*shell_, "serverLatency");
  ASSERT_EQ(measured.size(), 3u);
  // Latencies may arrive in any order, so the addresses are collected in a set and compared as a
  // whole.
  std::set<std::string> urls;
  for (const auto& m : measured) {
    EXPECT_EQ(m["token"], token) << m.dump();
    urls.insert(m["url"].get<std::string>());
    // A server without an answer still gets its event, with a null median, zero answers and an
    // error text; otherwise the page would wait for it in vain.
    if (m["url"] == fleet.silent()) {
      EXPECT_TRUE(m["median"].is_null()) << m.dump();
      EXPECT_EQ(m["answered"], 0) << m.dump();
      EXPECT_NE(m["error"], "") << m.dump();
    } else {
      EXPECT_TRUE(m["median"].is_number()) << m.dump();
      EXPECT_GT(m["answered"].get<int>(), 0) << m.dump();
      EXPECT_EQ(m["error"], "") << m.dump();
    }
  }
  EXPECT_EQ(urls, (std::set<std::string>{fleet.point(0), fleet.point(1), fleet.silent()}));
  // The last event of the measurement closes it.
  EXPECT_EQ(shell_->names().back(), "serversMeasured");

  // A list that never comes is given up within its bound.
  fleet.stallList();
  start = std::chrono::steady_clock::now();
  // This call waits for the list itself, so its failure comes back as the result and not as an
  // event.
  EXPECT_FALSE(app_->call("Servers", Json::array({fleet.url()})));
  EXPECT_LT(secondsSince(start), serverListTimeout.count() + 4.0);

  // Nobody in the fleet learned who this device is.
  const std::string device = app_->config().device;
  // An empty id would be found at position 0 of any text, and the search below would say nothing.
  ASSERT_FALSE(device.empty());
  auto requests = fleet.requests();
  // The first list request and one probe to each of the three points already make four.
  EXPECT_GT(requests.size(), 3u);
  for (const auto& r : requests) {
    std::string seen = r.target + "\n" + r.body;
    for (const auto& [name, value] : r.headers) seen += "\n" + name + ": " + value;
    EXPECT_EQ(seen.find(device), std::string::npos) << seen;
  }
}

TEST_F(AppTest, ANewListATestOrShutdownStopsTheMeasurementUnderWay) {
  Fleet fleet;
  auto first = app_->call("Servers", Json::array({fleet.url()}));
  ASSERT_TRUE(first) << first.error().message();
  // Before the silent server's probe could time out: the first measurement is cut short.
  auto second = app_->call("Servers", Json::array({fleet.url()}));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE((*first)["token"], (*second)["token"]);
  // The first "serversMeasured" to arrive carries the second token: a measurement that was
  // replaced ends without announcing itself.
  EXPECT_EQ(shell_->waitFor("serversMeasured"), Json({{"token", (*second)["token"]}}));

  // A test: the probes would share its path.
  ASSERT_TRUE(app_->saveSettings(download()));
  auto third = app_->call("Servers", Json::array({fleet.url()}));
  ASSERT_TRUE(third);
  // Starting a run cuts the third measurement short. Waiting for "done" then keeps the fourth from
  // being asked for during a run.
  ASSERT_TRUE(app_->start(download()));
  shell_->waitFor("done");

  auto fourth = app_->call("Servers", Json::array({fleet.url()}));
  ASSERT_TRUE(fourth);
  auto start = std::chrono::steady_clock::now();
  app_->shutdown();
  app_->finish();
  // The silent server's probe is still open here, so a finish that waited for its timeout would
  // take longer than this.
  EXPECT_LT(secondsSince(start), 3.0);
  EXPECT_EQ(shell_.use_count(), 1);
  // Four measurements were begun and the second alone ran to its end, so no other token may
  // appear.
  for (const auto& m : eventsNamed(*shell_, "serversMeasured")) EXPECT_EQ(m["token"], (*second)["token"]) << m.dump();
  for (const auto& m : eventsNamed(*shell_, "serverLatency")) {
    // Only the silent server's answer can tell a cut measurement: it never comes in time.
    if (m["url"] == fleet.silent()) {
      EXPECT_EQ(m["token"], (*second)["token"]) << m.dump();
    }
  }

  // An address the settings would refuse is refused alike, before anything is sent.
  auto bad = app_->call("Servers", Json::array({"ftp://example"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "enter a server address like http://localhost:8080");
  EXPECT_FALSE(app_->call("Servers", Json::array({5})));
}

// The address is escaped because its colon and slashes would otherwise stand raw inside the query
// of the link.
std::string linkTo(const std::string& server) { return "orvalent://open?server=" + queryEscape(server); }

TEST_F(AppTest, ALinkOnlyProposesItsServerUntilThePersonTakesIt) {
  ASSERT_TRUE(app_->saveSettings(download()));
  const std::string before = readFile(home_.path() / "config" / "Orvalent" / "config.json");
  Store stranger;
  // The flag is no link, and the first link names an address with a path, which does not
  // normalise. So the stranger is proposed, and the link to c.example after it is not considered.
  const std::vector<std::string> args = {"--flag", "orvalent://open?server=https%3A%2F%2Fa.example%2Fpath",
                                         linkTo(stranger.url()), "orvalent://open?server=c.example"};
  app_->secondInstance(Handover{args, "/"});
  EXPECT_EQ(shell_->shown(), 1);
  // The first link that normalises is the one proposed.
  EXPECT_EQ(shell_->waitFor("proposal"), stranger.url());
  EXPECT_EQ(app_->proposedServer(), stranger.url());
  EXPECT_EQ(app_->call("ProposedServer", Json::array()).value(), stranger.url());
  EXPECT_EQ(app_->settings().server, store_.url());
  // The whole text is compared, so a proposal may not even rewrite the file with equal settings.
  EXPECT_EQ(readFile(home_.path() / "config" / "Orvalent" / "config.json"), before);

  // Keep: everything stays, and the stranger has heard nothing.
  ASSERT_TRUE(app_->call("KeepCurrentServer", Json::array()));
  EXPECT_EQ(app_->proposedServer(), std::nullopt);
  EXPECT_TRUE(app_->call("ProposedServer", Json::array())->is_null());
  // With the proposal declined there is nothing left to accept, and the call fails instead of
  // falling back to an earlier link.
  EXPECT_FALSE(app_->useProposedServer());
  // Contacts the saved server, so the empty lists for the stranger below cover real traffic and
  // not just an idle app.
  ASSERT_TRUE(app_->history());
  EXPECT_EQ(readFile(home_.path() / "config" / "Orvalent" / "config.json"), before);
  for (const char* method : {"GET", "POST", "DELETE"}) EXPECT_TRUE(stranger.requests(method, "/").empty()) << method;
  EXPECT_EQ(shell_->names(), std::vector<std::string>{"proposal"});

  // A link to the saved server is silent; without a link only the window comes forward.
  app_->secondInstance(Handover{{linkTo(store_.url())}, "/"});
  app_->secondInstance(Handover{{"hello"}, "/"});
  // Each of the three handovers brought the window forward, though only the first made a proposal.
  EXPECT_EQ(shell_->shown(), 3);
  EXPECT_EQ(shell_->names(), std::vector<std::string>{"proposal"});
  EXPECT_EQ(app_->proposedServer(), std::nullopt);

  // Use: saved, and the page hears of it as it did of a link before.
  app_->secondInstance(Handover{{linkTo(stranger.url())}, "/"});
  shell_->waitFor("proposal", 2);
  auto used = app_->call("UseProposedServer", Json::array());
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(*used, stranger.url());
  EXPECT_EQ(shell_->waitFor("server"), stranger.url());
  EXPECT_EQ(configFile()["settings"]["server"], stranger.url());
  EXPECT_EQ(app_->proposedServer(), std::nullopt);
  ASSERT_TRUE(app_->history());
  // The next history request goes to the accepted server without a restart.
  EXPECT_EQ(stranger.requests("GET", "/api/history?").size(), 1u);
}

TEST_F(AppTest, ALinkDuringATestWaitsForTheAnswerAndLeavesTheRunAlone) {
  mode_ = Transfer::untilPhaseEnds;
  ASSERT_TRUE(app_->start(download()));
  shell_->waitFor("phase");
  app_->secondInstance(Handover{{"ORVALENT://open?server=d.example"}, "/"});
  // The scheme of the link is matched in upper case too, and a host without a scheme gets https.
  EXPECT_EQ(shell_->waitFor("proposal"), "https://d.example");
  auto early = app_->useProposedServer();
  // Refused while the run lasts, but the proposal is not lost: the same call succeeds below once
  // the run is done.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "Finish the current test before switching to https://d.example");
  EXPECT_EQ(app_->settings().server, store_.url());
  // The run goes on to its own end and is stored as usual.
  app_->next();
  auto done = shell_->waitFor("done");
  // The result belongs to the server the run began with, not to the one proposed meanwhile.
  EXPECT_EQ(done["url"], store_.url() + "/r/" + storedId);
  EXPECT_EQ(app_->proposedServer(), "https://d.example");
  ASSERT_TRUE(app_->useProposedServer());
  EXPECT_EQ(configFile()["settings"]["server"], "https://d.example");
}

TEST_F(AppTest, ALinkOnTheFirstCommandLineIsProposedToThePage) {
  // A second shell and app are needed because the fixture's app was already started, with an empty
  // command line.
  auto shell = std::make_shared<FakeShell>();
  auto app = App::newApp();
  app->startup(shell, {"orvalent://open?server=e.example"});
  EXPECT_EQ(app->settings().server, client::defaultSettings().server);
  EXPECT_EQ(app->proposedServer(), "https://e.example");
  // The first condition allows for a file without settings: a proposal need not have caused any to
  // be written.
  EXPECT_FALSE(configFile().contains("settings") && configFile()["settings"].value("server", "") == "https://e.example");
  // At startup no event is sent for the link. The page has to ask with ProposedServer once it has
  // loaded.
  EXPECT_TRUE(shell->events().empty());
  // The link handler was registered for this program.
#ifdef _WIN32
  wchar_t exe[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  // Larger than the path alone needs, since the command adds quotes around it and the "%1"
  // argument.
  wchar_t command[2 * MAX_PATH] = {};
  // RegGetValueW takes and returns the size in bytes, not in characters, so sizeof is right for
  // the wide buffer.
  DWORD size = sizeof command;
  ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Classes\\orvalent\\shell\\open\\command", nullptr,
                           RRF_RT_REG_SZ, nullptr, command, &size),
            ERROR_SUCCESS);
  // Windows puts the opened link in place of %1. The quotes keep a program path with spaces
  // together as one argument.
  EXPECT_EQ(std::wstring(command), L"\"" + std::wstring(exe) + L"\" \"%1\"");
#else
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "data" / "applications" / "orvalent-desktop-link.desktop"));
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "config" / "mimeapps.list"));
#endif
}

TEST_F(AppTest, MethodsByName) {
  auto info = app_->call("Info", Json::array());
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, Json::parse(R"({"version":"0.4.1-dev","defaultServer":"http://localhost:8080","platform":")" +
                               std::string(clientName) + R"("})"));

  // A new installation: the defaults and a fresh device.
  auto settings = app_->call("Settings", Json::array());
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, client::toJson(client::defaultSettings()));
  EXPECT_EQ(app_->config().device.size(), 22u);

  // Field names match regardless of case: "STREAMS" sets streams. The server is again saved
  // without a scheme, and ping, which is left out, ends up false.
  auto saved = app_->call("SaveSettings", Json::array({Json{{"server", "x.example"}, {"STREAMS", 3}}}));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->is_null());
  EXPECT_EQ(app_->settings().server, "x.example");
  EXPECT_EQ(app_->settings().streams, 3);
  EXPECT_FALSE(app_->settings().ping);

  for (const char* url : {"https://a.example/r/1", "http://b.example", "HTTPS://c.example", "file:///etc/passwd",
                          "javascript:alert(1)", " https://d.example"}) {
    // The call succeeds for addresses that are not opened as well; the list of opened ones below
    // tells the difference.
    ASSERT_TRUE(app_->call("OpenURL", Json::array({url})));
  }
  EXPECT_EQ(shell_->opened(), (std::vector<std::string>{"https://a.example/r/1", "http://b.example"}));

  ASSERT_TRUE(app_->call("CopyText", Json::array({"https://a.example/r/1"})));
  EXPECT_EQ(shell_->clipboard(), "https://a.example/r/1");

  // An unknown name, a missing argument, a number where text belongs and text where a number
  // belongs must each come back as an error, not as an exception.
  const std::pair<const char*, Json> failures[] = {
      {"Nope", Json::array()},
      {"Start", Json::array()},
      {"CopyText", Json::array({42})},
      {"Start", Json::array({Json{{"streams", "many"}}})},
  };
  for (const auto& [method, args] : failures) {
    auto r = app_->call(method, args);
    EXPECT_FALSE(r) << method << " " << args.dump();
  }
  EXPECT_EQ(app_->call("Nope", Json::array()).error().message(), "unknown method \"Nope\"");
  // Without a run both calls succeed and return null, so the page may send them late without
  // handling an error.
  EXPECT_TRUE(app_->call("Next", Json::array())->is_null());
  EXPECT_TRUE(app_->call("Stop", Json::array())->is_null());
}

}  // namespace
}  // namespace orvalent::desktop
