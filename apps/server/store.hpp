#pragma once
// The result store: one SQLite file in WAL mode. Every call blocks, so the
// server runs them off its network threads. Safe to use from several threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvalent/base/error.hpp"
#include "orvalent/results/result.hpp"

struct sqlite3;

namespace orvalent::server {

class Store {
 public:
  static constexpr int schemaVersion = 1;
  static constexpr std::size_t historyLimit = 100;

  // Opens or creates the database (readable by its owner only) and brings its
  // schema up to date. Past maxBytes saves fail with an exhausted error; reads
  // go on.
  static Expected<std::unique_ptr<Store>> Open(const std::string& path, std::int64_t maxBytes = 0);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores r under a new identifier, which it writes into r.ID and returns.
  // Returns once the write is durable. device may be empty.
  Expected<std::string> Save(results::Result& r, const std::string& device);
  // The device's results, newest first, at most historyLimit.
  Expected<std::vector<results::Result>> History(const std::string& device);
  // Unlinks the device's results; they stay reachable by identifier.
  Expected<void> ClearHistory(const std::string& device);
  Expected<std::optional<results::Result>> Get(const std::string& id);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Expected<void> migrate();
  Expected<void> exec(const char* sql);
  Error sqlError(const std::string& what) const;

  std::mutex mu_;
  sqlite3* db_;
};

// A new result identifier: 10 ASCII letters or digits from the secure random source.
Expected<std::string> NewResultID();

}  // namespace orvalent::server
