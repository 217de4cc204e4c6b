/*
 * Exercises the calls that save, list, clear and annotate results on a server, against HTTP peers
 * whose handlers choose the reply. The tests compare the requests sent and the value or error text
 * made from the answer. Handlers that note a request write into locals of the test, which are read
 * after await has returned. The timeout test swaps the shared store client and must put it back,
 * and the last test covers the nonce and the upload payload.
 */
#include <gtest/gtest.h>

#include <future>

#include "orvalent/client/http_clients.hpp"
#include "orvalent/client/payload.hpp"
#include "orvalent/client/store.hpp"
#include "support/http_peer.hpp"
#include "support/await.hpp"
#include "support/results.hpp"

namespace orvalent::client {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::PeerReply;
using testing::PeerRequest;
using testing::reply;

using orvalent::testing::await;

results::Result sample() { return orvalent::testing::minimalResult(); }

TEST(Store, SaveSendsTheRecordAndReadsTheIdentifier) {
  std::string seen;
  HttpPeer peer([&](const PeerRequest& r) {
    seen = r.method + " " + r.target + " " + r.headers.at("content-type") + " " + r.body;
    // A save counts as done with the 201 below; this 200 becomes an error whose text is the
    // trimmed body.
    if (r.body.find("\"device\"") == std::string::npos) return reply(200, "  device missing\n");
    return reply(201, R"({"ID":"Ab3De6Gh9K","other":1})");
  });
  auto ctx = net::Context::background();
  auto id = await(saveResult(ctx, peer.url(), "abcdefabcdef0123", sample()));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(id->id, "Ab3De6Gh9K");
  EXPECT_TRUE(seen.starts_with("POST /api/results application/json {\"id\":\"\""));
  EXPECT_TRUE(seen.ends_with("\"server\":\"\",\"device\":\"abcdefabcdef0123\"}")) << seen;
  EXPECT_EQ(seen.find("\"download\""), std::string::npos);

  // An empty device is left out of the record, which is what makes the peer answer with the
  // refusal.
  auto bad = await(saveResult(ctx, peer.url(), "", sample()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "server: device missing");

  auto nan = sample();
  nan.download = results::Transfer{.mbps = std::nan("")};
  EXPECT_EQ(await(saveResult(ctx, peer.url(), "", nan)).error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(resultUrl("https://s.test", "Ab3De6Gh9K"), "https://s.test/r/Ab3De6Gh9K");
}

TEST(Store, HistoryAndClearEscapeTheDevice) {
  std::vector<std::string> targets;
  HttpPeer peer([&](const PeerRequest& r) {
    targets.push_back(r.method + " " + r.target);
    // A 204 counts as cleared, while a 200 is reported as an error, and with an empty body the
    // text is the status line.
    if (r.method == "DELETE") return r.target.ends_with("=ok") ? reply(204, "") : reply(200, "");
    if (r.target.ends_with("=null")) return reply(200, "null");
    // Text after the array does not spoil the answer, and the null above reads as an empty list.
    return reply(200, R"([{"id":"Ab3De6Gh9K","created":"2026-12-15T10:00:00+02:00","download":{"mbps":5}}] trailing)");
  });
  auto ctx = net::Context::background();
  auto list = await(history(ctx, peer.url(), "a+b&c d/é"));
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].download->mbps, 5);
  EXPECT_EQ(results::formatRfc3339((*list)[0].created), "2026-12-15T10:00:00+02:00");
  // In the query + becomes %2B, & becomes %26, a space becomes + and é its two escaped UTF-8
  // bytes. Unescaped, the & would end the device value early.
  EXPECT_EQ(targets.back(), "GET /api/history?device=a%2Bb%26c+d%2F%C3%A9");
  auto empty = await(history(ctx, peer.url(), "null"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  EXPECT_TRUE(await(clearHistory(ctx, peer.url(), "ok")).has_value());
  auto notCleared = await(clearHistory(ctx, peer.url(), "x"));
  ASSERT_FALSE(notCleared.has_value());
  EXPECT_EQ(notCleared.error().message(), "server: 200 OK");
}

TEST(Store, SaveGivesTheCreatedTimeAndServerWhenTheStoreNamesThem) {
  std::string answer;
  HttpPeer peer([&](const PeerRequest&) { return reply(201, answer); });
  struct Case {
    std::string answer;
    std::string created;  // as formatted; "" for the zero time
    std::string server;
  };
  const Case cases[] = {
      {R"({"id":"Ab3De6Gh9K","created":"2026-12-15T10:00:00.25Z","server":"https://s.test"})",
       "2026-12-15T10:00:00.25Z", "https://s.test"},
      {R"({"id":"Ab3De6Gh9K"})", "", ""},  // an older server
      {R"({"id":"Ab3De6Gh9K","created":"soon","server":7})", "", ""},
      {R"({"id":"Ab3De6Gh9K","created":"2026-12-15T10:00:00Z","server":")" + std::string(5000, 'x') + "\"}",
       "2026-12-15T10:00:00Z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 80));
    answer = c.answer;
    auto stored = await(saveResult(net::Context::background(), peer.url(), "", sample()));
    // A date that cannot be read, a server of the wrong type or one 5000 characters long is left
    // empty and does not fail the save, since the 201 says the result is stored.
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->id, "Ab3De6Gh9K");
    EXPECT_EQ(stored->created.isZero() ? "" : results::formatRfc3339(stored->created), c.created);
    EXPECT_EQ(stored->server, c.server);
  }
}

// n summaries of about a kilobyte each, as a history answer.
std::string summaries(std::size_t n) {
  // One item is 1022 bytes, so with commas and brackets 5000 items make 5115001 bytes and 17000
  // make 17391001, just over the 16 MiB, or 16777216 bytes, that a ranged answer may have.
  std::string item = R"({"id":"Ab3De6Gh9K","created":"2026-12-15T10:00:00Z","client":"cli","tests":["down"],)"
                     R"("download":{"mbps":5,"bytes":1000,"seconds":10},"note":")" +
                     std::string(880, 'n') + "\"}";
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out + "]";
}

TEST(Store, HistoryAsksForARangeAndTakesThousandsOfSummaries) {
  std::vector<std::string> targets;
  const std::string many = summaries(5000);  // more than an answer without a range may be
  const std::string tooMany = summaries(17000);
  HttpPeer peer([&](const PeerRequest& r) {
    targets.push_back(r.target);
    // The query with limit=9 gets the oversized answer; limit=5000 does not contain that text.
    return reply(200, r.target.find("limit=9") != std::string::npos ? tooMany : many);
  });
  auto ctx = net::Context::background()->withTimeout(20s);
  HistoryQuery range;
  range.since = results::parseRfc3339("2026-12-15T10:00:00.5+02:00").value();
  range.limit = 5000;
  auto list = await(history(ctx, peer.url(), "abcdefabcdef0123", range));
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->size(), 5000u);
  EXPECT_EQ(list->back().note, std::string(880, 'n'));
  // The time keeps its fraction and its offset, and the plus sign is escaped, as a bare one would
  // read as a space.
  EXPECT_EQ(targets.back(), "/api/history?device=abcdefabcdef0123&since=2026-12-15T10%3A00%3A00.5%2B02%3A00&limit=5000");

  HistoryQuery sinceOnly;
  sinceOnly.since = results::parseRfc3339("2026-12-15T08:00:00Z").value();
  ASSERT_TRUE(await(history(ctx, peer.url(), "abcdefabcdef0123", sinceOnly)));
  EXPECT_EQ(targets.back(), "/api/history?device=abcdefabcdef0123&since=2026-12-15T08%3A00%3A00Z");

  // Without a range the old bound holds; with one, a bound still holds.
  auto old = await(history(ctx, peer.url(), "abcdefabcdef0123"));
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().is(Error::Kind::tooLarge)) << old.error().message();
  EXPECT_EQ(targets.back(), "/api/history?device=abcdefabcdef0123");
  HistoryQuery huge;
  huge.limit = 9;
  auto flooded = await(history(ctx, peer.url(), "abcdefabcdef0123", huge));
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().message(), "server: answer longer than 16 MiB");
}

TEST(Store, SetNoteSendsTheChangeAndReportsARefusal) {
  std::vector<std::string> seen;
  HttpPeer peer([&](const PeerRequest& r) {
    seen.push_back(r.method + " " + r.target + " " + r.headers.at("content-type") + " " + r.body);
    // The peer knows one device; another gets a 404, which sets both the error text, from the
    // body, and the kind notFound.
    if (r.body.find(R"("device":"abcdefabcdef0123")") != std::string::npos) return reply(204, "");
    return reply(404, "result not found\n");
  });
  auto ctx = net::Context::background()->withTimeout(20s);
  auto ok = await(setNote(ctx, peer.url(), "abcdefabcdef0123", "Ab3De6Gh9K", "caf\u00e9 \"wifi\""));
  ASSERT_TRUE(ok) << ok.error().message();
  // Quotes are escaped but é travels as plain UTF-8, not as an escape sequence.
  EXPECT_EQ(seen.back(),
            "PUT /api/note application/json "
            R"({"id":"Ab3De6Gh9K","device":"abcdefabcdef0123","note":"caf)" "\u00e9" R"( \"wifi\""})");
  auto refused = await(setNote(ctx, peer.url(), "someoneelse00000", "Ab3De6Gh9K", ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "server: result not found");
  EXPECT_TRUE(refused.error().is(Error::Kind::notFound));
}

TEST(Store, ASilentServerRunsIntoTheClientsTimeLimit) {
  HttpPeer peer([](const PeerRequest&) {
    PeerReply r;
    r.stall = true;
    return r;
  });
  auto profile = storeProfile();
  EXPECT_EQ(profile.totalTimeout, 15s);
  profile.totalTimeout = 200ms;
  auto shared = storeClient();
  setStoreClient(net::HttpClient::make(profile, net::ProxyConfig()));
  auto out = await(history(net::Context::background(), peer.url(), "abcdefabcdef0123"));
  // The shared client is restored before the first ASSERT, which returns from the test on failure
  // and would leave the short limit in force for later tests.
  setStoreClient(shared);
  ASSERT_FALSE(out.has_value());
  // The background context is given no deadline here, so this one comes from the client.
  EXPECT_TRUE(out.error().is(Error::Kind::deadlineExceeded)) << out.error().message();
}

TEST(Helpers, NonceAndPayload) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto n = nonce();
    ASSERT_TRUE(!n.empty() && n.size() <= 13) << n;
    ASSERT_EQ(n.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << n;
    seen.insert(n);
  }
  // At least 991 of the 1000 must differ, so a rare repeat does not fail the test.
  EXPECT_GT(seen.size(), 990u);
  auto p = uploadPayload();
  EXPECT_EQ(p.size(), 1048576u);
  // Equal addresses show that the payload is one shared buffer and not built anew at each call.
  EXPECT_EQ(p.data(), uploadPayload().data());
  EXPECT_NE(std::count(p.begin(), p.end(), 0), static_cast<long>(p.size()));
}

}  // namespace
}  // namespace orvalent::client
