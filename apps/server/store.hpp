#pragma once
// The result store: an SQLite file of this server's own, or a PostgreSQL
// database that several servers share. Every call blocks, so the server runs
// them off its network threads. Safe to use from several threads.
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

class Store {
 public:
  static constexpr int schemaVersion = 1;
  static constexpr std::size_t historyLimit = 100;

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
  // The device's results, newest first, at most historyLimit.
  virtual Expected<std::vector<results::Result>> history(const std::string& device) = 0;
  // Unlinks the device's results; they stay reachable by identifier.
  virtual Expected<void> clearHistory(const std::string& device) = 0;
  virtual Expected<std::optional<results::Result>> get(const std::string& id) = 0;

  // How many calls may usefully run at once: the server runs that many.
  virtual int concurrency() const = 0;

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

bool isPostgresAddress(std::string_view db);
// The address with any password left out, for messages.
std::string shownAddress(std::string_view db);

Expected<std::unique_ptr<Store>> openSqliteStore(const std::string& path, std::int64_t maxBytes);
Expected<std::unique_ptr<Store>> openPostgresStore(const std::string& address, std::int64_t maxBytes);

}  // namespace orvalent::server
