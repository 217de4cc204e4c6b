#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <set>

#include "loopback.hpp"
#include "store.hpp"

namespace orvalent::server {
namespace {

using testing::TempDir;

results::Result sample(double mbps) {
  results::Result r;
  r.Client = "cli";
  r.Tests = {"down"};
  r.Proto = "http";
  r.Port = 8080;
  r.Streams = 4;
  r.DurationSec = 10;
  r.Mode = "sequential";
  r.Download = results::Transfer{mbps, 1000, 10, {{0.5, mbps}}};
  r.Created = results::Time::now();
  r.Server = "http://127.0.0.1:8080";
  return r;
}

const std::string deviceA = "AAAAbbbbCCCCdddd0001";
const std::string deviceB = "AAAAbbbbCCCCdddd0002";

TEST(Store, SavedResultComesBackByIdentifier) {
  TempDir dir;
  auto store = Store::Open(dir.file("r.db"));
  ASSERT_TRUE(store) << store.error().message();
  auto r = sample(123.45);
  auto id = (*store)->Save(r, deviceA);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(results::ValidResultID(*id));
  EXPECT_EQ(r.ID, *id);
  auto got = (*store)->Get(*id);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, r);
  auto missing = (*store)->Get("ZZZZZZZZZZ");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST(Store, HistoryIsNewestFirstPerDeviceAndLimited) {
  TempDir dir;
  auto store = Store::Open(dir.file("r.db"));
  ASSERT_TRUE(store);
  std::vector<std::string> ids;
  for (int i = 0; i < 105; ++i) {
    auto r = sample(i);
    auto id = (*store)->Save(r, deviceA);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  auto other = sample(999);
  ASSERT_TRUE((*store)->Save(other, deviceB));
  auto anonymous = sample(998);
  ASSERT_TRUE((*store)->Save(anonymous, ""));

  auto h = (*store)->History(deviceA);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), Store::historyLimit);
  for (std::size_t i = 0; i < h->size(); ++i) EXPECT_EQ((*h)[i].ID, ids[104 - i]) << i;
  EXPECT_EQ((*h)[0].Download->Mbps, 104);

  auto hb = (*store)->History(deviceB);
  ASSERT_TRUE(hb);
  ASSERT_EQ(hb->size(), 1u);
  EXPECT_EQ((*hb)[0].ID, other.ID);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(Store, ClearingUnlinksButKeepsResults) {
  TempDir dir;
  auto store = Store::Open(dir.file("r.db"));
  ASSERT_TRUE(store);
  auto a = sample(1), b = sample(2);
  ASSERT_TRUE((*store)->Save(a, deviceA));
  ASSERT_TRUE((*store)->Save(b, deviceB));
  ASSERT_TRUE((*store)->ClearHistory(deviceA));
  EXPECT_TRUE((*store)->History(deviceA)->empty());
  EXPECT_EQ((*store)->History(deviceB)->size(), 1u);
  auto kept = (*store)->Get(a.ID);
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((**kept).Download->Mbps, 1);
}

TEST(Store, ResultsSurviveReopeningInWalMode) {
  TempDir dir;
  std::string path = dir.file("r.db");
  std::string id;
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store);
    auto r = sample(5);
    id = *(*store)->Save(r, deviceA);
  }
  auto store = Store::Open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->History(deviceA)->at(0).ID, id);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(Store, FilesAreTheOwnersOnlyAndSizeIsBounded) {
  TempDir dir;
  std::string path = dir.file("r.db");
  auto store = Store::Open(path, 64 * 1024);
  ASSERT_TRUE(store);
  std::string first;
  Expected<std::string> id = fail("none yet");
  for (int i = 0; i < 500; ++i) {
    auto r = sample(i);
    id = (*store)->Save(r, deviceA);
    if (!id) break;
    if (first.empty()) first = *id;
  }
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().is(Error::Kind::exhausted)) << id.error().message();
  // What was stored stays readable, and the rest of the store works.
  auto got = (*store)->Get(first);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE((*store)->History(deviceA));
  for (const char* suffix : {"", "-wal"}) {
    struct stat st {};
    ASSERT_EQ(stat((path + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST(Store, RefusesANewerSchema) {
  TempDir dir;
  std::string path = dir.file("r.db");
  ASSERT_TRUE(Store::Open(path));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto store = Store::Open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "database schema version 7 is newer than this server's (1)");
}

TEST(Store, DeviceTextIsDataNotSQL) {
  TempDir dir;
  auto store = Store::Open(dir.file("r.db"));
  ASSERT_TRUE(store);
  auto r = sample(1);
  ASSERT_TRUE((*store)->Save(r, deviceA));
  // The HTTP layer only passes valid devices; the store must still never run them.
  ASSERT_TRUE((*store)->ClearHistory("x' OR '1'='1"));
  EXPECT_EQ((*store)->History(deviceA)->size(), 1u);
}

TEST(Store, IdentifiersAreTenLettersOrDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = NewResultID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(results::ValidResultID(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace orvalent::server
