#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "loopback.hpp"
#include "postgres_db.hpp"
#include "store.hpp"

namespace orvalent::server {
namespace {

using testing::ScratchDatabase;
using orvalent::testing::TempDir;

results::Result sample(double mbps) {
  results::Result r;
  r.client = "cli";
  r.tests = {"down"};
  r.proto = "http";
  r.port = 8080;
  r.streams = 4;
  r.durationSec = 10;
  r.mode = "sequential";
  r.download = results::Transfer{mbps, 1000, 10, {{0.5, mbps}}};
  r.created = results::Time::now();
  r.server = "http://127.0.0.1:8080";
  return r;
}

const std::string deviceA = "AAAAbbbbCCCCdddd0001";
const std::string deviceB = "AAAAbbbbCCCCdddd0002";

// One store of a test's own, on either back end.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string address() const = 0;
  virtual void setSchemaVersion(int v) = 0;
  Expected<std::unique_ptr<Store>> open(std::int64_t maxBytes = 0) { return Store::open(address(), maxBytes); }
};

class SQLiteBackend : public Backend {
 public:
  std::string address() const override { return dir_.file("r.db"); }
  void setSchemaVersion(int v) override {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(address().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(v)).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

 private:
  TempDir dir_;
};

class PostgresBackend : public Backend {
 public:
  explicit PostgresBackend(const std::string& cluster) : db_(cluster) {}
  std::string address() const override { return db_.address(); }
  void setSchemaVersion(int v) override { db_.exec("UPDATE orvalent_schema SET version = " + std::to_string(v)); }
  ScratchDatabase& db() { return db_; }

 private:
  ScratchDatabase db_;
};

class Store_ : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      backend_ = std::make_unique<SQLiteBackend>();
    } else {
      auto cluster = testing::postgresCluster();
      if (!cluster) GTEST_SKIP() << "ORVALENT_TEST_POSTGRES is not set (scripts/test sets it)";
      backend_ = std::make_unique<PostgresBackend>(*cluster);
    }
  }
  Backend& backend() { return *backend_; }

 private:
  std::unique_ptr<Backend> backend_;
};

INSTANTIATE_TEST_SUITE_P(Backends, Store_, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(Store_, SavedResultComesBackByIdentifier) {
  auto store = backend().open();
  ASSERT_TRUE(store) << store.error().message();
  auto r = sample(123.45);
  auto id = (*store)->save(r, deviceA);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(results::validResultId(*id));
  EXPECT_EQ(r.id, *id);
  auto got = (*store)->get(*id);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, r);
  auto missing = (*store)->get("ZZZZZZZZZZ");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_P(Store_, HistoryIsNewestFirstPerDeviceAndLimited) {
  auto store = backend().open();
  ASSERT_TRUE(store);
  std::vector<std::string> ids;
  for (int i = 0; i < 105; ++i) {
    auto r = sample(i);
    auto id = (*store)->save(r, deviceA);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  auto other = sample(999);
  ASSERT_TRUE((*store)->save(other, deviceB));
  auto anonymous = sample(998);
  ASSERT_TRUE((*store)->save(anonymous, ""));

  auto h = (*store)->history(deviceA);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), Store::historyLimit);
  for (std::size_t i = 0; i < h->size(); ++i) EXPECT_EQ((*h)[i].id, ids[104 - i]) << i;
  EXPECT_EQ((*h)[0].download->mbps, 104);

  auto hb = (*store)->history(deviceB);
  ASSERT_TRUE(hb);
  ASSERT_EQ(hb->size(), 1u);
  EXPECT_EQ((*hb)[0].id, other.id);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST_P(Store_, ClearingUnlinksButKeepsResults) {
  auto store = backend().open();
  ASSERT_TRUE(store);
  auto a = sample(1), b = sample(2);
  ASSERT_TRUE((*store)->save(a, deviceA));
  ASSERT_TRUE((*store)->save(b, deviceB));
  ASSERT_TRUE((*store)->clearHistory(deviceA));
  EXPECT_TRUE((*store)->history(deviceA)->empty());
  EXPECT_EQ((*store)->history(deviceB)->size(), 1u);
  auto kept = (*store)->get(a.id);
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((**kept).download->mbps, 1);
}

results::Time at(const char* text) { return results::parseRfc3339(text).value(); }

TEST_P(Store_, NotesAreChangedOnlyByTheStoringDevice) {
  auto store = backend().open();
  ASSERT_TRUE(store);
  auto mine = sample(1), anonymous = sample(2);
  ASSERT_TRUE((*store)->save(mine, deviceA));
  ASSERT_TRUE((*store)->save(anonymous, ""));
  auto noteOf = [&](const std::string& id) { return (*store)->get(id).value().value().note; };

  EXPECT_EQ((*store)->setNote(mine.id, deviceA, "caf\u00e9 <b>\"new\" router</b> & co").value_or(false), true);
  EXPECT_EQ(noteOf(mine.id), "caf\u00e9 <b>\"new\" router</b> & co");
  EXPECT_EQ((*store)->history(deviceA)->at(0).note, noteOf(mine.id));
  ASSERT_TRUE((*store)->setNote(mine.id, deviceA, "evening").value_or(false));
  EXPECT_EQ(noteOf(mine.id), "evening");

  struct Refused {
    std::string id, device;
  };
  for (const auto& [id, device] : {Refused{mine.id, deviceB}, Refused{"ZZZZZZZZZZ", deviceA},
                                   Refused{anonymous.id, ""}, Refused{mine.id, ""}, Refused{mine.id, "x' OR '1'='1"}}) {
    auto changed = (*store)->setNote(id, device, "not mine");
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_FALSE(*changed) << id << " " << device;
  }
  EXPECT_EQ(noteOf(mine.id), "evening");
  EXPECT_EQ(noteOf(anonymous.id), "");

  ASSERT_TRUE((*store)->setNote(mine.id, deviceA, "").value_or(false));
  auto removed = (*store)->get(mine.id).value().value();
  EXPECT_EQ(removed.note, "");
  EXPECT_EQ(removed, mine);  // the rest of the record is as it was stored

  ASSERT_TRUE((*store)->setNote(mine.id, deviceA, "before clearing").value_or(false));
  ASSERT_TRUE((*store)->clearHistory(deviceA));
  EXPECT_EQ((*store)->setNote(mine.id, deviceA, "after clearing").value_or(true), false);
  EXPECT_EQ(noteOf(mine.id), "before clearing");
}

TEST_P(Store_, HistoryTakesASinceAndALimit) {
  auto store = backend().open();
  ASSERT_TRUE(store);
  // Stored in this order; the fraction sorts after the whole second only as a time.
  const char* times[] = {"2026-03-01T09:59:59.999Z", "2026-03-01T10:00:00Z", "2026-03-01T10:00:00.5Z",
                         "2026-03-01T10:00:01Z", "2026-03-02T08:00:00.000000001Z"};
  std::vector<std::string> ids;
  for (const char* t : times) {
    auto r = sample(ids.size());
    r.created = at(t);
    ASSERT_TRUE((*store)->save(r, deviceA));
    ids.push_back(r.id);
  }
  auto other = sample(9);
  ASSERT_TRUE((*store)->save(other, deviceB));

  struct Case {
    const char* since;  // nullptr: none
    std::size_t limit;
    std::vector<std::size_t> want;  // indexes into ids, newest first
  };
  const Case cases[] = {
      {nullptr, 100, {4, 3, 2, 1, 0}},
      {"2026-03-01T10:00:00Z", 100, {4, 3, 2, 1}},
      {"2026-03-01T10:00:00.25Z", 100, {4, 3, 2}},
      {"2026-03-01T10:00:00.5Z", 100, {4, 3, 2}},
      {"2026-03-01T12:00:00.5+02:00", 100, {4, 3, 2}},  // the same instant with an offset
      {"2026-03-01T10:00:00.500000001Z", 100, {4, 3}},
      {"2026-03-02T08:00:00.000000001Z", 100, {4}},
      {"2026-03-02T08:00:00.000000002Z", 100, {}},
      {nullptr, 2, {4, 3}},
      {"2026-03-01T10:00:00Z", 3, {4, 3, 2}},
      {nullptr, 0, {4}},  // at least one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.since ? c.since : "no since") + ", limit " + std::to_string(c.limit));
    HistoryQuery q;
    if (c.since) q.since = at(c.since);
    q.limit = c.limit;
    auto h = (*store)->history(deviceA, q);
    ASSERT_TRUE(h) << h.error().message();
    std::vector<std::string> got, want;
    for (const auto& r : *h) got.push_back(r.id);
    for (auto i : c.want) want.push_back(ids[i]);
    EXPECT_EQ(got, want);
  }

  HistoryQuery summaries;
  summaries.series = false;
  auto h = (*store)->history(deviceA, summaries);
  ASSERT_TRUE(h && !h->empty());
  EXPECT_TRUE(h->front().download->series.empty());
  EXPECT_EQ(h->front().download->mbps, 4);
  EXPECT_FALSE((*store)->history(deviceA)->front().download->series.empty());
}

TEST(Store, HistoryBoundsAndTimeKeys) {
  EXPECT_EQ(boundedLimit(0), 1u);
  EXPECT_EQ(boundedLimit(100), 100u);
  EXPECT_EQ(boundedLimit(5000), 5000u);
  EXPECT_EQ(boundedLimit(5001), Store::maxHistoryLimit);
  EXPECT_EQ(Store::maxHistoryLimit, 5000u);
  EXPECT_EQ(createdKey(at("2026-03-01T10:00:00Z")), "2026-03-01T10:00:00000000000");
  EXPECT_EQ(createdKey(at("2026-03-01T12:00:00.5+02:00")), "2026-03-01T10:00:00500000000");
  EXPECT_LT(createdKey(at("0001-01-01T00:00:00Z")), createdKey(at("2026-03-01T10:00:00Z")));
}

TEST(SQLiteStore, UsesWalMode) {
  TempDir dir;
  std::string path = dir.file("r.db");
  std::string id;
  {
    auto store = Store::open(path);
    ASSERT_TRUE(store);
    auto r = sample(5);
    id = *(*store)->save(r, deviceA);
  }
  auto store = Store::open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->history(deviceA)->at(0).id, id);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(SQLiteStore, FilesAreTheOwnersOnly) {
  TempDir dir;
  std::string path = dir.file("r.db");
  auto store = Store::open(path);
  ASSERT_TRUE(store);
  auto r = sample(1);
  ASSERT_TRUE((*store)->save(r, deviceA));
  for (const char* suffix : {"", "-wal"}) {
    struct stat st {};
    ASSERT_EQ(stat((path + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST_P(Store_, RefusesANewerSchema) {
  ASSERT_TRUE(backend().open());
  backend().setSchemaVersion(7);
  auto store = backend().open();
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().ends_with("database schema version 7 is newer than this server's (1)"))
      << store.error().message();
}

TEST_P(Store_, ResultsSurviveReopening) {
  std::string id;
  {
    auto store = backend().open();
    ASSERT_TRUE(store);
    auto r = sample(5);
    id = *(*store)->save(r, deviceA);
  }
  auto store = backend().open();
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->history(deviceA)->at(0).id, id);
}

TEST_P(Store_, SavesPastTheLimitAreRefusedAndReadsGoOn) {
  auto store = backend().open(64 * 1024);
  ASSERT_TRUE(store);
  std::string first;
  Expected<std::string> id = fail("none yet");
  for (int i = 0; i < 2000; ++i) {
    auto r = sample(i);
    id = (*store)->save(r, deviceA);
    if (!id) break;
    if (first.empty()) first = *id;
  }
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().is(Error::Kind::exhausted)) << id.error().message();
  auto got = (*store)->get(first);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE((*store)->history(deviceA));
}

// Several servers' worth of writers at once: every save lands once, under an
// identifier of its own, and the history is in the order the saves returned.
TEST_P(Store_, ConcurrentSavesAreNeitherLostNorMerged) {
  constexpr int writers = 6, each = 40;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < 2; ++i) {
    auto s = backend().open();
    ASSERT_TRUE(s) << s.error().message();
    stores.push_back(std::move(*s));
  }
  std::vector<std::future<std::vector<std::string>>> done;
  for (int w = 0; w < writers; ++w) {
    done.push_back(std::async(std::launch::async, [&, w] {
      std::vector<std::string> ids;
      for (int i = 0; i < each; ++i) {
        auto r = sample(w * 1000 + i);
        auto id = stores[w % 2]->save(r, w % 2 ? deviceB : deviceA);
        if (id) ids.push_back(*id);
      }
      return ids;
    }));
  }
  std::set<std::string> all;
  std::vector<std::vector<std::string>> byWriter;
  for (auto& f : done) {
    byWriter.push_back(f.get());
    EXPECT_EQ(byWriter.back().size(), static_cast<std::size_t>(each));
    all.insert(byWriter.back().begin(), byWriter.back().end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(writers * each));
  for (const auto& id : all) {
    auto got = stores[1]->get(id);
    ASSERT_TRUE(got && got->has_value()) << id;
    EXPECT_EQ((**got).id, id);
  }
  // Each writer's saves appear newest first in its device's history.
  auto h = stores[0]->history(deviceA);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), Store::historyLimit);
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < h->size(); ++i) at[(*h)[i].id] = i;
  for (int w = 0; w < writers; w += 2) {
    const auto& ids = byWriter[w];
    for (std::size_t i = 1; i < ids.size(); ++i) {
      if (at.contains(ids[i]) && at.contains(ids[i - 1])) {
        EXPECT_LT(at[ids[i]], at[ids[i - 1]]);
      }
    }
  }
}

// Two saves drawing the same identifier: the second draws again, and the
// first result stays as it was.
TEST_P(Store_, ACollisionDrawsAgainAndOverwritesNothing) {
  static std::atomic<int> drawn{0};
  drawn = 0;
  setResultIdSource([]() -> Expected<std::string> { return drawn++ < 2 ? "AAAAAAAAAA" : "BBBBBBBBBB"; });
  struct Restore {
    ~Restore() { setResultIdSource(nullptr); }
  } restore;
  auto store = backend().open();
  ASSERT_TRUE(store);
  auto first = sample(1), second = sample(2);
  ASSERT_EQ((*store)->save(first, deviceA).value_or(""), "AAAAAAAAAA");
  ASSERT_EQ((*store)->save(second, deviceA).value_or(""), "BBBBBBBBBB");
  EXPECT_EQ(drawn.load(), 3);
  auto a = (*store)->get("AAAAAAAAAA");
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ((**a).download->mbps, 1);
  EXPECT_EQ((*store)->history(deviceA)->size(), 2u);
}

TEST_P(Store_, DeviceTextIsDataNotSQL) {
  auto store = backend().open();
  ASSERT_TRUE(store);
  auto r = sample(1);
  ASSERT_TRUE((*store)->save(r, deviceA));
  // The HTTP layer only passes valid devices; the store must still never run them.
  ASSERT_TRUE((*store)->clearHistory("x' OR '1'='1"));
  EXPECT_EQ((*store)->history(deviceA)->size(), 1u);
}

TEST(Store, IdentifiersAreTenLettersOrDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = newResultId();
    ASSERT_TRUE(id);
    EXPECT_TRUE(results::validResultId(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

class PostgresStore_ : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = testing::postgresCluster();
    if (!cluster) GTEST_SKIP() << "ORVALENT_TEST_POSTGRES is not set (scripts/test sets it)";
    db_ = std::make_unique<ScratchDatabase>(*cluster);
  }
  ScratchDatabase& db() { return *db_; }

 private:
  std::unique_ptr<ScratchDatabase> db_;
};

// As after a restart of the database or a network fault: every pooled
// connection is dead, and the next calls make new ones.
TEST_F(PostgresStore_, LostConnectionsAreMadeAgain) {
  auto store = Store::open(db().address());
  ASSERT_TRUE(store) << store.error().message();
  auto before = sample(1);
  ASSERT_TRUE((*store)->save(before, deviceA));
  for (int round = 0; round < 3; ++round) {
    db().dropConnections();
    auto r = sample(2 + round);
    auto id = (*store)->save(r, deviceA);
    ASSERT_TRUE(id) << id.error().message();
    db().dropConnections();
    auto h = (*store)->history(deviceA);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->front().id, *id);
    EXPECT_EQ(h->size(), static_cast<std::size_t>(round + 2));
  }
  EXPECT_EQ(db().exec("SELECT count(*) FROM results"), "4");
}

// Each call's statements are prepared on a connection once: a connection made
// again in between, which has none of them, prepares them again.
TEST_F(PostgresStore_, EveryCallPreparesAgainOnANewConnection) {
  auto store = Store::open(db().address());
  ASSERT_TRUE(store) << store.error().message();
  Store& st = **store;
  auto r = sample(1);
  ASSERT_TRUE(st.save(r, deviceA));
  const auto ttl = std::chrono::seconds(60);
  int notes = 0;  // a new note each time, so that each call writes
  // What went wrong, or "" when the call answered as it should.
  auto check = [](const auto& x, bool answered = true) -> std::string {
    if (!x) return x.error().message();
    return answered ? "" : "a wrong answer";
  };
  std::vector<std::pair<std::string, std::function<std::string()>>> calls{
      {"save",
       [&] {
         auto s = sample(2);
         return check(st.save(s, deviceB));
       }},
      {"get",
       [&] {
         auto g = st.get(r.id);
         return check(g, g && g->has_value());
       }},
      {"history",
       [&] {
         auto h = st.history(deviceA, {.since = r.created, .limit = 5});
         return check(h, h && h->size() == 1);
       }},
      {"note",
       [&] {
         auto n = st.setNote(r.id, deviceA, "note " + std::to_string(++notes));
         return check(n, n && *n);
       }},
      {"clear", [&] { return check(st.clearHistory(deviceB)); }},
      {"announce", [&] { return check(st.announce("me", {"http://a.example", "A", ""}, ttl)); }},
      {"list",
       [&] {
         auto l = st.listedServers(10);
         return check(l, l && l->size() == 1);
       }},
      {"withdraw", [&] { return check(st.withdraw("me")); }},
  };
  for (auto& [name, call] : calls) {
    ASSERT_EQ(call(), "") << name;
    db().dropConnections();
    EXPECT_EQ(call(), "") << name << ", on a new connection";
  }
}

// A statement the database refuses to prepare fails its call like any other,
// and the connection prepares it again once it can.
TEST_F(PostgresStore_, AFailedPrepareIsAnErrorAndIsTriedAgain) {
  auto store = Store::open(db().address());
  ASSERT_TRUE(store) << store.error().message();
  auto r = sample(1);
  ASSERT_TRUE((*store)->save(r, deviceA));
  db().exec("ALTER TABLE results RENAME TO moved");
  auto refused = (*store)->history(deviceA);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("reading the history: ")) << refused.error().message();
  db().exec("ALTER TABLE moved RENAME TO results");
  auto h = (*store)->history(deviceA);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->size(), 1u);
}

// Servers of a fleet start together: one makes the schema, the rest wait for it.
TEST_F(PostgresStore_, ServersStartingTogetherMigrateOnce) {
  std::vector<std::future<Expected<std::unique_ptr<Store>>>> opened;
  for (int i = 0; i < 4; ++i) {
    opened.push_back(std::async(std::launch::async, [&] { return Store::open(db().address()); }));
  }
  for (auto& f : opened) {
    auto s = f.get();
    EXPECT_TRUE(s) << s.error().message();
  }
  EXPECT_EQ(db().exec("SELECT string_agg(version::text, ',') FROM orvalent_schema"), "1");
}

// The fleet's list: two servers given the same address by mistake show once
// and never remove each other's entry; the database's clock ends an entry.
TEST_F(PostgresStore_, ServerListEntriesAreOnePerAddressAndRunOut) {
  // A database an older server made, without the list's table, gains it.
  ASSERT_TRUE(Store::open(db().address()));
  db().exec("DROP TABLE servers");
  auto store = Store::open(db().address());
  ASSERT_TRUE(store) << store.error().message();
  Store& st = **store;
  ASSERT_TRUE(st.keepsServerList());
  auto listed = [&](std::size_t limit = 100) {
    auto l = st.listedServers(limit);
    EXPECT_TRUE(l) << l.error().message();
    std::string out;
    for (const auto& e : *l) out += e.url + " " + e.name + " " + e.location + ";";
    return out;
  };
  const auto ttl = std::chrono::seconds(60);
  ASSERT_TRUE(st.announce("first", {"http://b.example", "One", "Here"}, ttl));
  ASSERT_TRUE(st.announce("second", {"http://b.example", "Two", "There"}, ttl));
  ASSERT_TRUE(st.announce("other", {"http://a.example", "A", ""}, ttl));
  EXPECT_EQ(listed(), "http://a.example A ;http://b.example Two There;");
  EXPECT_EQ(listed(1), "http://a.example A ;");
  ASSERT_TRUE(st.announce("first", {"http://b.example", "One again", "Here"}, ttl));  // renewed: newest
  EXPECT_EQ(listed(), "http://a.example A ;http://b.example One again Here;");
  ASSERT_TRUE(st.withdraw("first"));
  EXPECT_EQ(listed(), "http://a.example A ;http://b.example Two There;");
  db().exec("UPDATE servers SET expires = now() - interval '1 second' WHERE instance = 'second'");
  EXPECT_EQ(listed(), "http://a.example A ;");
  EXPECT_EQ(db().exec("SELECT count(*) FROM servers"), "2");  // run out, not removed
}

// A peer that takes the connection and never answers: the open fails, in
// the address's own connect_timeout, instead of hanging the server's start.
TEST(PostgresStore, ADatabaseThatNeverAnswersFailsTheOpen) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a = testing::loopback(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::string address = "postgres://orvalent@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                        "/orvalent?connect_timeout=2&sslmode=disable";
  auto start = std::chrono::steady_clock::now();
  auto store = Store::open(address);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(listener);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("connecting to postgres://orvalent@127.0.0.1:"))
      << store.error().message();
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(PostgresStore, MessagesNeverShowThePassword) {
  struct Case {
    const char* db;
    const char* shown;
  };
  for (auto [db, shown] : std::initializer_list<Case>{
           {"postgres://u:secret@h/db", "postgres://u:***@h/db"},
           {"postgresql://h/db?user=u&password=secret&sslmode=require",
            "postgresql://h/db?user=u&password=***&sslmode=require"},
           {"postgres://u@h/db", "postgres://u@h/db"},
           {"results.db", "results.db"},
       }) {
    EXPECT_EQ(shownAddress(db), shown) << db;
  }
  EXPECT_TRUE(isPostgresAddress("PostgreSQL://h/db"));
  EXPECT_FALSE(isPostgresAddress("postgres.db"));
  auto refused = Store::open("postgres://u:secret@127.0.0.1:1/db?connect_timeout=2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("secret"), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace orvalent::server
