// The route table and the handlers, without a socket: a request's parts in,
// the response out.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include "handlers.hpp"
#include "loopback.hpp"
#include "routes.hpp"
#include "support/results.hpp"

namespace orvalent::server {
namespace {

using orvalent::testing::TempDir;

// Handed to route and to the handlers below in place of anything taken from a real request, so a
// test needs neither a socket nor a parsed message.
const ReplyFor to{11, true};

// Parses target as the request line's origin form (path plus query) and routes on both. The parsed
// view points into target rather than copying it, so target has to stay alive while route reads
// the view.
Route routeOf(http::verb method, const std::string& target, bool upgrade = false) {
  auto u = boost::urls::parse_origin_form(target);
  EXPECT_TRUE(u) << target;
  return route(method, u->encoded_path(), *u, upgrade, to);
}

// Each row is routed on its own, and SCOPED_TRACE names the method and target of a row that fails.
TEST(Routes, EveryPathAndMethod) {
  using V = http::verb;
  // status and allow are compared only when endpoint is nullopt, so accepted rows carry 0 and ""
  // as fillers.
  struct Case {
    V method;
    const char* target;
    bool upgrade;
    std::optional<Endpoint> endpoint;  // nullopt: refused with status
    unsigned status;
    const char* allow;
  };
  // The refusals differ by cause. A known path with the wrong method gives 405 and names the
  // allowed methods, a /ws request with an unknown mode or without an upgrade gives 400, and a
  // POST to a path that is no endpoint gives 404. A GET of such a path is not refused here: it
  // goes to staticFile, which decides whether the file exists.
  const Case cases[] = {
      {V::post, "/api/upload", false, Endpoint::upload, 0, ""},
      {V::get, "/api/upload", false, std::nullopt, 405, "POST"},
      {V::post, "/api/results", false, Endpoint::saveResult, 0, ""},
      {V::put, "/api/note", false, Endpoint::note, 0, ""},
      {V::get, "/api/note", false, std::nullopt, 405, "PUT"},
      {V::get, "/ws?mode=echo", true, Endpoint::webSocket, 0, ""},
      {V::post, "/ws?mode=echo", true, std::nullopt, 405, "GET"},
      {V::get, "/ws?mode=sideways", true, std::nullopt, 400, ""},
      {V::get, "/ws?mode=upload", false, std::nullopt, 400, ""},
      {V::get, "/api/download?bytes=5", false, Endpoint::download, 0, ""},
      {V::get, "/api/info", false, Endpoint::info, 0, ""},
      {V::get, "/api/servers", false, Endpoint::servers, 0, ""},
      {V::post, "/api/servers", false, std::nullopt, 405, "GET"},
      {V::head, "/api/ping", false, std::nullopt, 405, "GET"},
      {V::delete_, "/api/history?device=x", false, Endpoint::history, 0, ""},
      {V::put, "/api/history", false, std::nullopt, 405, "GET, DELETE"},
      {V::get, "/r/AbCdEfGh12", false, Endpoint::resultPage, 0, ""},
      {V::get, "/style.css", false, Endpoint::staticFile, 0, ""},
      {V::post, "/style.css", false, std::nullopt, 404, ""},
      {V::get, "/api/info/", false, Endpoint::staticFile, 0, ""},  // only exact paths are endpoints
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    auto r = routeOf(c.method, c.target, c.upgrade);
    if (c.endpoint) {
      EXPECT_FALSE(r.refusal);
      EXPECT_EQ(r.endpoint, *c.endpoint);
    } else {
      // ASSERT rather than EXPECT, because the next lines dereference the refusal.
      ASSERT_TRUE(r.refusal);
      EXPECT_EQ(r.refusal->result_int(), c.status);
      // A missing header reads as an empty string, so "" in the table also checks that 400 and 404
      // answers name no allowed methods.
      EXPECT_EQ(std::string((*r.refusal)[http::field::allow]), c.allow);
    }
  }
  // The mode checked during routing is also carried in the Route.
  EXPECT_EQ(routeOf(http::verb::get, "/ws?mode=download", true).mode, "download");
}

// A server's shared state with a store of its own and no network.
class Handlers : public ::testing::Test {
 protected:
  // Shared takes plain pointers to the store and the pool, which the fixture owns. A test may
  // point sh.store at another store afterwards. The publicUrl and hostname set here are the values
  // later tests look for in answers.
  void SetUp() override {
    auto s = Store::open(dir.file("r.db"));
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    sh.store = store.get();
    sh.storePool = &pool;
    sh.publicUrl = "https://speed.example";
    sh.hostname = "h1";
    sh.self = {sh.publicUrl, "Point", "Here"};
    sh.udpPort = 5201;
  }

  // Drives one handler coroutine to its end on an io_context of its own. io.run() returns once the
  // coroutine has finished, so f.get() does not wait; it gives the result or rethrows what the
  // coroutine threw. With no context shared between calls, several threads may call this at once.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    io.run();
    return f.get();
  }

  // Saves through the handler as a client does; the answer's body as JSON.
  Json saveThrough(const std::string& device, double mbps) {
    // mbps also serves as a label: tests save 1, 2, 3 and read the values back to see which
    // records came and in what order. An empty device leaves the key out altogether, which makes
    // an anonymous result.
    auto record = results::toJson(orvalent::testing::minimalResult());
    // The series is there so that history tests can tell a full record from one listed without it.
    record["download"] = Json{{"mbps", mbps}, {"bytes", 1000}, {"seconds", 10}, {"series", {{0.5, mbps}, {1, mbps}}}};
    if (!device.empty()) record["device"] = device;
    auto saved = run(saveResult(to, sh, encodeJson(record).value()));
    // gtest's ASSERT macros return without a value, so they cannot be used in a function that
    // returns Json.
    EXPECT_EQ(saved.result_int(), 201) << saved.body();
    return parseJson(saved.body()).value();
  }

  // Members are destroyed in reverse order: the pool joins its thread before the store goes, and
  // the store goes before the directory that holds its file.
  TempDir dir;
  std::unique_ptr<Store> store;
  boost::asio::thread_pool pool{1};
  Shared sh;
};

// These handlers return a response directly instead of an awaitable, so they are called without
// run.
TEST_F(Handlers, InfoPingAndFiles) {
  auto i = info(to, sh, "192.0.2.7");
  EXPECT_EQ(i.result_int(), 200);
  EXPECT_EQ(i[http::field::content_type], "application/json");
  auto j = parseJson(i.body()).value();
  EXPECT_EQ(j["hostname"], "h1");
  EXPECT_EQ(j["clientIp"], "192.0.2.7");
  EXPECT_EQ(j["udpPort"], 5201);
  // Added after the keys older clients read.
  EXPECT_TRUE(i.body().ends_with(R"("udpPort":5201,"name":"Point","location":"Here"})")) << i.body();

  auto p = ping(to);
  EXPECT_EQ(p.body(), "pong");
  EXPECT_EQ(p[http::field::pragma], "no-cache");

  auto page = staticFile(to, "/");
  EXPECT_EQ(page.result_int(), 200);
  // A substring is searched for because parameters such as a charset may follow the media type.
  EXPECT_NE(std::string(page[http::field::content_type]).find("text/html"), std::string::npos);
  EXPECT_NE(std::string(page["Content-Security-Policy"]).find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(staticFile(to, "/nope.js").result_int(), 404);
}

// Follows one result through its life: saved, shown on its page, listed for its device, cleared,
// then gone from the list.
TEST_F(Handlers, SaveReadAndClear) {
  const std::string device = "AAAAbbbbCCCCdddd0001";
  auto record = results::toJson(orvalent::testing::minimalResult());
  record["download"] = Json{{"mbps", 93.5}, {"bytes", 1000}, {"seconds", 10}};
  record["device"] = device;
  auto saved = run(saveResult(to, sh, encodeJson(record).value()));
  ASSERT_EQ(saved.result_int(), 201) << saved.body();
  std::string id = parseJson(saved.body()).value()["id"];

  auto page = run(resultPageResponse(to, sh, id));
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("93.5"), std::string::npos);
  // An unknown but well-formed id and a malformed one get the same 404, so a path-like id is
  // answered as a result that does not exist.
  EXPECT_EQ(run(resultPageResponse(to, sh, "AbCdEfGh12")).result_int(), 404);
  EXPECT_EQ(run(resultPageResponse(to, sh, "../etc")).result_int(), 404);

  const std::string query = "/api/history?device=" + device;  // the view below points into it
  auto target = boost::urls::parse_origin_form(query).value();
  auto list = run(history(to, http::verb::get, sh, target));
  ASSERT_EQ(list.result_int(), 200);
  auto items = parseJson(list.body()).value();
  // Stops here on a wrong size, since the next line indexes the first item.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["server"], "https://speed.example");
  EXPECT_EQ(run(history(to, http::verb::delete_, sh, target)).result_int(), 204);
  // After clearing, the history is an empty array, not an error.
  EXPECT_EQ(parseJson(run(history(to, http::verb::get, sh, target)).body()).value().size(), 0u);

  auto bad = boost::urls::parse_origin_form("/api/history?device=x").value();
  EXPECT_EQ(run(history(to, http::verb::get, sh, bad)).result_int(), 400);
  EXPECT_EQ(run(saveResult(to, sh, "{")).result_int(), 400);
  // The message quotes the refused value back.
  EXPECT_EQ(run(saveResult(to, sh, R"({"proto":"ftp"})")).body(), "invalid proto \"ftp\"");
}

// The two ids have the same length and differ only in the last character, so a comparison that
// stops short of the full id would mix the devices up.
const std::string deviceA = "AAAAbbbbCCCCdddd0001";
const std::string deviceB = "AAAAbbbbCCCCdddd0002";

TEST_F(Handlers, SaveAnswerCarriesCreatedAndServerAfterTheId) {
  // Taken before the save, to give a lower bound for the stored time. The bound is compared in
  // whole seconds, hence "not earlier" rather than "later".
  auto before = results::Time::now();
  auto answer = saveThrough(deviceA, 10);
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  // Compares vectors, so the order counts as well as the names. The order is not alphabetical, so
  // it must survive both writing and parsing.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created", "server"}));
  EXPECT_EQ(answer["server"], "https://speed.example");
  // The outer value() unwraps a store failure, the inner one a result that was not found.
  auto stored = store->get(answer["id"]).value().value();
  EXPECT_EQ(answer["created"], results::formatRfc3339(stored.created));
  EXPECT_GE(stored.created.unixSeconds, before.unixSeconds);
}

TEST_F(Handlers, HistoryRangeAndLimit) {
  for (int i = 1; i <= 3; ++i) saveThrough(deviceA, i);
  // run finishes the coroutine before the lambda returns, so text outlives each use of the view.
  auto get = [&](const std::string& query) {
    const std::string text = "/api/history?device=" + deviceA + query;  // the view points into it
    return run(history(to, http::verb::get, sh, boost::urls::parse_origin_form(text).value()));
  };

  // The old form: the newest with their series, written as it always was.
  auto old = get("");
  ASSERT_EQ(old.result_int(), 200);
  Json full = Json::array();
  // The expected body is built from the store's own records and compared as text, which pins key
  // order and number format as well as content.
  auto stored = store->history(deviceA).value();
  for (const auto& r : stored) full.push_back(results::toJson(r));
  EXPECT_EQ(old.body(), encodeJson(full).value());
  EXPECT_NE(old.body().find("\"series\""), std::string::npos);

  struct Case {
    std::string query;
    std::vector<double> mbps;  // newest first
  };
  // In the fourth row %2B decodes to "+", and 01:00 at +01:00 is midnight UTC, the same instant as
  // the row above; only the limit cuts the answer to the newest. A since in the future gives an
  // empty list with status 200, not an error.
  const Case cases[] = {
      {"&limit=2", {3, 2}},
      {"&limit=5000", {3, 2, 1}},
      {"&since=2000-01-01T00:00:00Z", {3, 2, 1}},
      {"&since=2000-01-01T01:00:00%2B01:00&limit=1", {3}},
      {"&since=2999-01-01T00:00:00Z", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = get(c.query);
    ASSERT_EQ(res.result_int(), 200) << res.body();
    // Giving either limit or since is enough to have the series left out.
    EXPECT_EQ(res.body().find("\"series\""), std::string::npos);
    std::vector<double> got;
    auto items = parseJson(res.body()).value();
    for (const auto& item : items) got.push_back(item["download"]["mbps"]);
    EXPECT_EQ(got, c.mbps);
  }

  // 0 and 5001 lie just outside the range. The twenty-digit number does not fit in 64 bits and
  // must be refused like the others, not wrapped into range. A key with an empty value is an
  // error, not the same as leaving the key out.
  const std::pair<std::string, std::string> bad[] = {
      {"&limit=0", "invalid limit: expected 1 to 5000"},
      {"&limit=5001", "invalid limit: expected 1 to 5000"},
      {"&limit=-1", "invalid limit: expected 1 to 5000"},
      {"&limit=1e3", "invalid limit: expected 1 to 5000"},
      {"&limit=", "invalid limit: expected 1 to 5000"},
      {"&limit=99999999999999999999", "invalid limit: expected 1 to 5000"},
      {"&since=yesterday", "invalid since: expected an RFC 3339 time"},
      {"&since=2026-13-01T00:00:00Z", "invalid since: expected an RFC 3339 time"},
      {"&since=2026-01-01", "invalid since: expected an RFC 3339 time"},
      {"&since=", "invalid since: expected an RFC 3339 time"},
  };
  for (const auto& [query, message] : bad) {
    SCOPED_TRACE(query);
    auto res = get(query);
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(res.body(), message);
  }
}

TEST_F(Handlers, OnlyTheStoringDeviceChangesANote) {
  std::string id = saveThrough(deviceA, 10)["id"];
  std::string anonymous = saveThrough("", 11)["id"];
  auto change = [&](const Json& body) { return run(changeNote(to, sh, encodeJson(body).value())); };
  // Reads the store directly, so the checks do not rest on how a handler presents the note.
  auto noteOf = [&](const std::string& of) { return store->get(of).value().value().note; };

  const std::pair<std::string, std::string> bad[] = {
      {"{", ""},
      {"[]", ""},
      {R"({"id":"short","device":"AAAAbbbbCCCCdddd0001","note":"x"})", "invalid id"},
      {R"({"id":"AbCdEfGh12","device":"x","note":"x"})", "invalid device"},
      {R"({"id":"AbCdEfGh12","note":"x"})", "invalid device"},
      {R"({"id":"AbCdEfGh12","device":"AAAAbbbbCCCCdddd0001","note":"a\u0007b"})", "invalid note"},
      {R"({"id":"AbCdEfGh12","device":"AAAAbbbbCCCCdddd0001","note":"a\nb"})", "invalid note"},
      {R"({"id":"AbCdEfGh12","device":"AAAAbbbbCCCCdddd0001","note":7})", ""},
      {R"({"id":"AbCdEfGh12","device":"AAAAbbbbCCCCdddd0001","note":")" + std::string(201, 'n') + "\"}",
       "invalid note"},
  };
  for (const auto& [body, message] : bad) {
    SCOPED_TRACE(body);
    // Sent as raw text instead of through change, because the first body is not valid JSON.
    auto res = run(changeNote(to, sh, body));
    EXPECT_EQ(res.result_int(), 400);
    if (!message.empty()) {
      EXPECT_EQ(res.body(), message);
    }
  }

  // The note is stored exactly as sent and escaped only when the page is written, so the store
  // holds < while the page holds &lt;.
  auto ok = change({{"id", id}, {"device", deviceA}, {"note", "new <router> & \"fibre\""}});
  EXPECT_EQ(ok.result_int(), 204) << ok.body();
  EXPECT_EQ(noteOf(id), "new <router> & \"fibre\"");
  auto page = run(resultPageResponse(to, sh, id));
  EXPECT_NE(page.body().find("new &lt;router&gt; &amp; &quot;fibre&quot;"), std::string::npos);

  // Another device, an unknown id and a result saved without a device all get the same answer, so
  // a caller cannot learn from it whether an id exists.
  for (const auto& [of, device] : {std::pair{id, deviceB}, std::pair{std::string("AbCdEfGh12"), deviceA},
                                   std::pair{anonymous, deviceA}}) {
    auto res = change({{"id", of}, {"device", device}, {"note", "not yours"}});
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body(), "result not found");
  }
  EXPECT_EQ(noteOf(id), "new <router> & \"fibre\"");

  // An empty note is valid and is the way to remove one.
  EXPECT_EQ(change({{"id", id}, {"device", deviceA}, {"note", ""}}).result_int(), 204);
  EXPECT_EQ(noteOf(id), "");
  EXPECT_EQ(store->get(id).value().value().note, "");
}

TEST(ServerList, OneEntryPerAddressSortedAndBounded) {
  const ListedServer a{"http://a.example", "A", "Here"}, b{"https://b.example:8443", "B", ""};
  struct Case {
    const char* what;
    std::vector<ListedServer> entries;
    std::vector<std::string> peers;
    std::vector<ListedServer> want;
  } cases[] = {
      {"nothing", {}, {}, {}},
      {"sorted by address", {b, a}, {}, {a, b}},
      {"a store's entry wins over a peer", {b}, {"https://b.example:8443", "http://a.example"},
       {{"http://a.example", "", ""}, b}},
      {"a peer once", {}, {"http://a.example", "http://a.example"}, {{"http://a.example", "", ""}}},
  };
  // Sizes are asserted first, so the loop cannot index past the end of want. In the third row the
  // peer with b's address adds no second entry and does not blank b's name.
  for (const auto& c : cases) {
    auto got = mergeServerList(c.entries, c.peers);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].url, c.want[i].url) << c.what;
      EXPECT_EQ(got[i].name, c.want[i].name) << c.what;
      EXPECT_EQ(got[i].location, c.want[i].location) << c.what;
    }
  }
  // 250 distinct addresses compete for the places. The entries alone are 150, yet the list starts
  // at p0 and ends at p99, the last of the 100 peers in text order. So sorting comes before
  // cutting, and the peers take every place although they are passed second.
  std::vector<ListedServer> many;
  std::vector<std::string> peers;
  for (int i = 0; i < 150; ++i) many.push_back({"http://s" + std::to_string(1000 + i) + ".example", "", ""});
  for (int i = 0; i < 100; ++i) peers.push_back("http://p" + std::to_string(i) + ".example");
  auto bounded = mergeServerList(many, peers);
  ASSERT_EQ(bounded.size(), maxListedServers);
  EXPECT_EQ(bounded.front().url, "http://p0.example");
  EXPECT_EQ(bounded.back().url, "http://p99.example");  // "p..." sorts first

  EXPECT_EQ(serverListJson({{"http://a.example", "Caf\xc3\xa9", "\"Q\""}}),
            R"({"servers":[{"url":"http://a.example","name":"Café","location":"\"Q\""}]})");
}

// A shared store's list, with the calls it takes counted.
class ListingStore final : public Store {
 public:
  // The operations the list does not need all fail, so a handler that called one would get an
  // error instead of plausible data.
  Expected<std::string> save(results::Result&, const std::string&) override { return fail("no"); }
  Expected<std::vector<results::Result>> history(const std::string&, const HistoryQuery&) override {
    return fail("no");
  }
  Expected<bool> setNote(const std::string&, const std::string&, const std::string&) override { return fail("no"); }
  Expected<void> clearHistory(const std::string&) override { return fail("no"); }
  Expected<std::optional<results::Result>> get(const std::string&) override { return fail("no"); }
  int concurrency() const override { return 1; }
  bool keepsServerList() const override { return true; }
  Expected<std::vector<ListedServer>> listedServers(std::size_t limit) override {
    ++reads;
    EXPECT_EQ(limit, maxListedServers);
    // The text carries an internal address on purpose: the test below expects a fixed message in
    // the answer, without this detail.
    if (failing) return fail("connection refused at 10.0.0.5");
    return entries;
  }

  // Atomic because the handlers run on several threads in the test below, while the test's own
  // thread reads the count.
  std::atomic<int> reads{0};
  bool failing = false;
  std::vector<ListedServer> entries{{"http://a.example", "A", "Here"}};
};

TEST_F(Handlers, AListIsMadeAtMostOncePerPeriodAndAFailingStoreGets503) {
  ListingStore listing;
  sh.store = &listing;
  // a.example is both in the store and among the peers, so the expected list has it once, under
  // the store's name; b.example is known only as a peer and has an empty name and location.
  sh.config.peers = {"http://a.example", "http://b.example"};
  const std::string want = R"({"servers":[{"url":"http://a.example","name":"A","location":"Here"},)"
                           R"({"url":"http://b.example","name":"","location":""}]})";
  std::vector<std::future<Response>> burst;
  // launch::async gives each request its own thread, and run gives it its own io_context, so all
  // eight meet only in sh. They must share one read of the store, whether they arrive during it or
  // after it.
  for (int i = 0; i < 8; ++i) burst.push_back(std::async(std::launch::async, [&] { return run(servers(to, sh)); }));
  for (auto& f : burst) {
    auto r = f.get();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), want);
    EXPECT_EQ(r[http::field::cache_control], "max-age=5");
  }
  EXPECT_EQ(listing.reads, 1);
  // Changed in the store, unchanged in the answers of the next seconds.
  listing.entries.push_back({"http://c.example", "C", ""});
  EXPECT_EQ(run(servers(to, sh)).body(), want);
  EXPECT_EQ(listing.reads, 1);

  // The list that was made belongs to its Shared, so a new one starts with nothing and has to ask
  // the store.
  Shared fresh;  // a new server, whose store fails
  fresh.store = &listing;
  fresh.storePool = &pool;
  listing.failing = true;
  auto failed = run(servers(to, fresh));
  EXPECT_EQ(failed.result_int(), 503);
  EXPECT_EQ(failed.body(), "the server list is unavailable; try again shortly");
  auto again = run(servers(to, fresh));
  EXPECT_EQ(again.result_int(), 503);
  // One read for the first list and one for the failure. The second 503 came without another read,
  // so a failure is held for a while too, and a failing store is not asked again for each request.
  EXPECT_EQ(listing.reads, 2);
}

}  // namespace
}  // namespace orvalent::server
