// Result pages read from PostgreSQL on a network loop: every answer it gives
// is right, and a lost, stalled or silent database never holds a read; what
// it cannot answer, it leaves to the store's threads.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg_reader.hpp"
#include "postgres_db.hpp"
#include "store.hpp"

namespace orvalent::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScratchDatabase;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Runs body on loop until it ends, while the reader's own work stays on the
// loop; a hang fails the test instead.
void runOn(asio::io_context& loop, std::function<asio::awaitable<void>()> body) {
  bool ended = false;
  loop.restart();
  asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
    co_await body();
    ended = true;
    loop.stop();
  }, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  loop.run_for(60s);
  ASSERT_TRUE(ended) << "the reads did not end";
}

// Reads id until the reader answers, as a server's loop would with the
// requests that keep coming; fails after a generous time.
asio::awaitable<PgRead> readOnceReady(const std::shared_ptr<PgReader>& reader, const std::string& id) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    PgRead r = co_await readResult(reader, id);
    if (r.answered) co_return r;
    pause.expires_after(20ms);  // the reader connects meanwhile
    co_await pause.async_wait(tuple);
  }
  co_return PgRead{};
}

class PgReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = testing::postgresCluster();
    if (!cluster) GTEST_SKIP() << "ORVALENT_TEST_POSTGRES is not set (scripts/test sets it)";
    db_ = std::make_unique<ScratchDatabase>(*cluster);
    auto store = Store::open(db_->address());
    ASSERT_TRUE(store) << store.error().message();
    for (int i = 0; i < 20; ++i) {
      results::Result r;
      r.created = results::Time::now();
      r.client = "cli";
      r.tests = {"ping"};
      r.note = "result " + std::to_string(i);
      auto id = (*store)->save(r, "");
      ASSERT_TRUE(id) << id.error().message();
      notes_[*id] = r.note;
    }
  }

  // Whether an answer is right for id: the stored result, or none for an unknown one.
  ::testing::AssertionResult right(const std::string& id, const PgRead& r) {
    if (!r.answered) return ::testing::AssertionSuccess();
    auto known = notes_.find(id);
    if (known == notes_.end()) {
      if (!r.result) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << id << " is not stored, yet came back";
    }
    if (!r.result) return ::testing::AssertionFailure() << id << " came back as missing";
    if (r.result->id != id || r.result->note != known->second) {
      return ::testing::AssertionFailure() << id << " came back as " << r.result->id << " (" << r.result->note << ")";
    }
    return ::testing::AssertionSuccess();
  }

  std::shared_ptr<PgReader> reader(PgReaderLimits limits = {}) {
    return makePgReader(loop_, connector_.get_executor(), db_->address(), limits);
  }

  std::unique_ptr<ScratchDatabase> db_;
  std::map<std::string, std::string> notes_;  // id: note
  asio::io_context loop_{1};
  asio::thread_pool connector_{1};  // the store's threads; ends before the loop
};

TEST_F(PgReaderTest, ManyReadsAtOnceEachGetTheirOwnAnswer) {
  PgReaderLimits limits;
  limits.waiting = 48;
  auto reader = this->reader(limits);
  std::vector<std::string> ids;
  for (auto& [id, note] : notes_) ids.push_back(id);
  ids.push_back("Missing000");
  runOn(loop_, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE((co_await readResult(reader, ids[0])).answered) << "answered before it had a connection";
    EXPECT_TRUE(right(ids[0], co_await readOnceReady(reader, ids[0])));
    // More at once than may wait: the others are left to the store's threads.
    int answered = 0, left = 0, pending = 0;
    asio::steady_timer allDone(loop_, asio::steady_timer::time_point::max());
    for (int i = 0; i < 200; ++i) {
      ++pending;
      asio::co_spawn(loop_, [&, i]() -> asio::awaitable<void> {
        const std::string& id = ids[static_cast<std::size_t>(i) % ids.size()];
        PgRead r = co_await readResult(reader, id);
        EXPECT_TRUE(right(id, r));
        ++(r.answered ? answered : left);
        if (--pending == 0) allDone.cancel();
      }, asio::detached);
    }
    co_await allDone.async_wait(tuple);
    EXPECT_EQ(answered, 48);
    EXPECT_EQ(left, 152);
    EXPECT_TRUE(pgReaderReady(*reader));
  });
}

TEST_F(PgReaderTest, ALostConnectionIsMadeAgain) {
  PgReaderLimits limits;
  limits.pause = 50ms;
  auto reader = this->reader(limits);
  const std::string id = notes_.begin()->first;
  runOn(loop_, [&]() -> asio::awaitable<void> { EXPECT_TRUE(right(id, co_await readOnceReady(reader, id))); });
  for (int round = 0; round < 3; ++round) {
    db_->dropConnections();
    runOn(loop_, [&]() -> asio::awaitable<void> {
      // The first read finds the connection gone, or not yet: right or unanswered.
      EXPECT_TRUE(right(id, co_await readResult(reader, id)));
      PgRead again = co_await readOnceReady(reader, id);
      EXPECT_TRUE(again.answered) << "never connected again";
      EXPECT_TRUE(right(id, again));
    });
  }
}

TEST_F(PgReaderTest, AStalledDatabaseLeavesTheReadToTheStoresThreads) {
  PgReaderLimits limits;
  limits.answer = 300ms;
  limits.pause = 0ms;
  auto reader = this->reader(limits);
  const std::string id = notes_.begin()->first;
  runOn(loop_, [&]() -> asio::awaitable<void> { EXPECT_TRUE(right(id, co_await readOnceReady(reader, id))); });
  // A session that holds the table: reads of it wait for the lock.
  testing::PostgresSession locker(db_->address());
  locker.exec("BEGIN");
  locker.exec("LOCK TABLE results IN ACCESS EXCLUSIVE MODE");
  runOn(loop_, [&]() -> asio::awaitable<void> {
    auto began = std::chrono::steady_clock::now();
    PgRead r = co_await readResult(reader, id);
    EXPECT_FALSE(r.answered);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_FALSE(pgReaderReady(*reader)) << "a stalled connection was kept";
  });
  locker.exec("COMMIT");
  runOn(loop_, [&]() -> asio::awaitable<void> { EXPECT_TRUE(right(id, co_await readOnceReady(reader, id))); });
}

TEST(PgReader, ADatabaseThatNeverAnswersIsLeftWithinTheConnectLimit) {
  asio::io_context loop{1};
  asio::ip::tcp::acceptor silent(loop, {asio::ip::address_v4::loopback(), 0});
  std::string address = "postgres://orvalent@127.0.0.1:" + std::to_string(silent.local_endpoint().port()) +
                        "/nothing?sslmode=disable&connect_timeout=2";
  asio::thread_pool connector{1};
  auto reader = makePgReader(loop, connector.get_executor(), address);
  runOn(loop, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE((co_await readResult(reader, "AbCdEfGh12")).answered);
    auto [accepted, peer] = co_await silent.async_accept(tuple);
    EXPECT_FALSE(accepted);
    // It hears the start of a session and then only the end of the connection.
    std::array<char, 4096> got;
    boost::system::error_code ec;
    while (!ec) std::tie(ec, std::ignore) = co_await peer.async_read_some(asio::buffer(got), tuple);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_FALSE(pgReaderReady(*reader));
    EXPECT_FALSE((co_await readResult(reader, "AbCdEfGh12")).answered);
  });
}

}  // namespace
}  // namespace orvalent::server
