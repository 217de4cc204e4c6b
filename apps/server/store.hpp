#pragma once
// The result store: an SQLite file of this server's own, or a PostgreSQL
// database that several servers share. Every call blocks, so the server runs
// them off its network threads. Safe to use from several threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalent/base/error.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::server {

// Which of a device's results to read, newest first.
struct HistoryQuery {
  std::optional<results::Time> since;  // only results created at or after it
  std::size_t limit = 100;             // at most this many; the store allows no more than Store::maxHistoryLimit
  bool series = true;                  // false: the results without their series, for long lists
};

// A server as the fleet's list shows it.
struct ListedServer {
  std::string url;  // its public address
  std::string name;
  std::string location;
};

class Store {
 public:
  static constexpr int schemaVersion = 1;
  static constexpr std::size_t historyLimit = HistoryQuery{}.limit;
  static constexpr std::size_t maxHistoryLimit = 5000;

  // db is a file path (SQLite) or a postgres:// or postgresql:// address.
  // Opens or creates the store and brings its schema up to date. Past
  // maxBytes saves fail with an exhausted error; reads go on.
  static Expected<std::unique_ptr<Store>> open(const std::string& db, std::int64_t maxBytes = 0);
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores r under a new identifier, which it writes into r.id and returns.
  // Returns once the write is committed and durable. device may be empty.
  virtual Expected<std::string> save(results::Result& r, const std::string& device) = 0;
  // The device's results, newest first, as the query asks.
  virtual Expected<std::vector<results::Result>> history(const std::string& device, const HistoryQuery& query) = 0;
  // The newest historyLimit with their series.
  Expected<std::vector<results::Result>> history(const std::string& device) { return history(device, HistoryQuery{}); }
  // Sets or (when empty) removes the note of the result id that device stored.
  // false: no such result stored by that device, or its device cleared it.
  virtual Expected<bool> setNote(const std::string& id, const std::string& device, const std::string& note) = 0;
  // Unlinks the device's results; they stay reachable by identifier.
  virtual Expected<void> clearHistory(const std::string& device) = 0;
  virtual Expected<std::optional<results::Result>> get(const std::string& id) = 0;

  // How many calls may usefully run at once: the server runs that many.
  virtual int concurrency() const = 0;

  // The fleet's list of servers, kept only by a store that several servers
  // share; the others list no one and keep nothing.
  virtual bool keepsServerList() const { return false; }
  // Puts or renews the entry of instance, a key of one running server, which
  // is left out of the list once ttl has passed on the store's clock.
  virtual Expected<void> announce(const std::string& instance, const ListedServer& self, std::chrono::seconds ttl) {
    (void)instance, (void)self, (void)ttl;
    return {};
  }
  // Removes the entry of instance.
  virtual Expected<void> withdraw(const std::string& instance) {
    (void)instance;
    return {};
  }
  // The entries not yet out of date, one per url (the newest), sorted by url, at most limit.
  virtual Expected<std::vector<ListedServer>> listedServers(std::size_t limit) {
    (void)limit;
    return std::vector<ListedServer>{};
  }

 protected:
  Store() = default;
};

// Tries a save this many times with fresh identifiers before giving up.
inline constexpr int saveAttempts = 5;

// A new result identifier: 10 ASCII letters or digits from the secure random source.
Expected<std::string> newResultId();
// Where newResultId draws from; tests replace it to force a collision.
// nullptr: the secure random source.
using ResultIDSource = Expected<std::string> (*)();
void setResultIdSource(ResultIDSource source);

// What both back ends compare "since" by: created times as fixed-width UTC
// text, so that text order is time order ("...T10:00:00.5Z" would sort before
// "...T10:00:00Z" as written). The stored times are always UTC.
std::string createdKey(const results::Time& t);
// The same key made in SQL from the created column; both back ends speak it.
inline constexpr const char* createdKeySql =
    "(substr(created, 1, 19) || substr(CASE WHEN substr(created, 20, 1) = '.' "
    "THEN substr(created, 21, length(created) - 21) ELSE '' END || '000000000', 1, 9))";
// The limit a query may have: at least 1, at most maxHistoryLimit.
std::size_t boundedLimit(std::size_t limit);
// Leaves out what a summary does not carry.
void dropSeries(results::Result& r);

bool isPostgresAddress(std::string_view db);
// The address with any password left out, for messages.
std::string shownAddress(std::string_view db);

// What every connection to a PostgreSQL store is opened with: time limits of
// ours under the address's own settings, as libpq's lists of keywords and
// values, each ending in null. They point into address.
struct PostgresParams {
  std::vector<const char*> keys, values;
};
PostgresParams postgresParams(const std::string& address);
// Reads the body of the result with identifier $1.
inline constexpr const char* resultBodySql = "SELECT body FROM results WHERE id = $1";

Expected<std::unique_ptr<Store>> openSqliteStore(const std::string& path, std::int64_t maxBytes);
Expected<std::unique_ptr<Store>> openPostgresStore(const std::string& address, std::int64_t maxBytes);

}  // namespace orvalent::server
