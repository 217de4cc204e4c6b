// The result store in a PostgreSQL database, shared by every server that
// names it: each server holds a few connections of its own.
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "orvalent/base/text.hpp"
#include "pq_handles.hpp"
#include "store.hpp"

namespace orvalent::server {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int poolSize = 4;
// Every wait on the database has an end: defaults that an address may override.
constexpr std::array<std::pair<const char*, const char*>, 8> connectDefaults{{
    {"connect_timeout", "10"},
    {"application_name", "orvalent-server"},
    {"keepalives", "1"},
    {"keepalives_idle", "15"},
    {"keepalives_interval", "5"},
    {"keepalives_count", "3"},
    {"tcp_user_timeout", "20000"},
    {"options", "-c statement_timeout=20000 -c idle_in_transaction_session_timeout=60000"},
}};
// A lost connection is made again this many times, these pauses apart.
constexpr std::array<Clock::duration, 3> retryPauses{100ms, 500ms, 2s};
// Other servers fill the database too: its size is read again this often.
constexpr auto sizeRecheck = 10s;

// Held across every server's start, so that one migrates while the others wait.
constexpr const char* migrationLock = "7293011840176";

constexpr const char* schemaV1 = R"sql(
CREATE TABLE results (
  seq     BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,  -- insertion order: newest is highest
  id      TEXT NOT NULL UNIQUE,
  device  TEXT,                                             -- NULL once the device cleared its history
  created TEXT NOT NULL,
  body    TEXT NOT NULL                                     -- the result's JSON
);
CREATE INDEX results_by_device ON results (device, seq);
)sql";

// The fleet's list of servers. Made whatever the schema's version, so that
// older servers sharing the database, which know no such table, keep working.
// Times are the database's own, so the servers' clocks never matter.
constexpr const char* serversTable = R"sql(
CREATE TABLE IF NOT EXISTS servers (
  instance  TEXT PRIMARY KEY,      -- a random key of one running server
  url       TEXT NOT NULL,
  name      TEXT NOT NULL,
  location  TEXT NOT NULL,
  last_seen TIMESTAMPTZ NOT NULL,
  expires   TIMESTAMPTZ NOT NULL   -- left out of the list from then on
)
)sql";
// Entries of servers that were killed are removed this long after they expired.
constexpr const char* forgetAfter = "1 hour";

// The statements every call runs, prepared on a connection when it first
// runs each, so that the database parses and plans them once.
enum class Query : std::uint8_t {
  insert,
  body,
  history,
  ownBody,
  writeNote,
  clear,
  announce,
  forget,
  withdraw,
  list,
  size,
};
constexpr std::size_t queryCount = static_cast<std::size_t>(Query::size) + 1;

struct Prepared {
  const char* name;
  std::string sql;
};

const std::array<Prepared, queryCount>& queries() {
  static const std::array<Prepared, queryCount> all{{
      {"orv_insert",
       "INSERT INTO results (id, device, created, body) VALUES ($1, NULLIF($2, ''), $3, $4) "
       "ON CONFLICT (id) DO NOTHING RETURNING seq"},
      {"orv_body", resultBodySql},
      {"orv_history", std::string("SELECT body FROM results WHERE device = $1 AND ($3::text IS NULL OR ") +
                          createdKeySql + " >= $3) ORDER BY seq DESC LIMIT $2"},
      {"orv_own_body", "SELECT body FROM results WHERE id = $1 AND device = $2"},
      {"orv_write_note", "UPDATE results SET body = $3 WHERE id = $1 AND device = $2 AND body = $4 RETURNING seq"},
      {"orv_clear", "UPDATE results SET device = NULL WHERE device = $1"},
      {"orv_announce",
       "INSERT INTO servers (instance, url, name, location, last_seen, expires) "
       "VALUES ($1, $2, $3, $4, now(), now() + make_interval(secs => $5::integer)) "
       "ON CONFLICT (instance) DO UPDATE SET url = EXCLUDED.url, name = EXCLUDED.name, "
       "location = EXCLUDED.location, last_seen = EXCLUDED.last_seen, expires = EXCLUDED.expires"},
      {"orv_forget", "DELETE FROM servers WHERE expires < now() - $1::interval"},
      {"orv_withdraw", "DELETE FROM servers WHERE instance = $1"},
      {"orv_list",
       "SELECT url, name, location FROM (SELECT DISTINCT ON (url) url, name, location FROM servers "
       "WHERE expires > now() ORDER BY url, last_seen DESC) AS fresh ORDER BY url COLLATE \"C\" LIMIT $1"},
      {"orv_size", "SELECT pg_total_relation_size('results')"},
  }};
  return all;
}

// A pooled connection and what it has prepared: one made again prepares again.
struct Link {
  Conn conn;
  std::uint32_t prepared = 0;  // a bit per Query
};

// What a failed statement says about the connection it ran on.
enum class Failure { none, statement, connection, full };

struct Outcome {
  Rows rows;
  Failure failure = Failure::none;
  std::string message;
};

Outcome classify(PGconn* c, PGresult* raw) {
  Outcome o{Rows(raw)};
  auto status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return o;
  const char* state = raw ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
  std::string_view code = state ? state : "";
  o.message = trimSpace(raw && *PQresultErrorMessage(raw) ? PQresultErrorMessage(raw) : PQerrorMessage(c));
  if (PQstatus(c) != CONNECTION_OK || code.starts_with("08") || code == "57P01" || code == "57P02" ||
      code == "57P03") {
    o.failure = Failure::connection;
  } else if (code == "53100") {
    o.failure = Failure::full;
  } else {
    o.failure = Failure::statement;
  }
  return o;
}

Outcome run(PGconn* c, const char* sql, std::initializer_list<const char*> params = {}) {
  // Without parameters, a text of several statements may run at once.
  if (params.size() == 0) return classify(c, PQexec(c, sql));
  std::vector<const char*> values(params);
  return classify(c, PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                  nullptr, 0));
}

Outcome run(Link& l, Query q, std::initializer_list<const char*> params) {
  auto i = static_cast<std::size_t>(q);
  const Prepared& p = queries()[i];
  PGconn* c = l.conn.get();
  std::vector<const char*> values(params);
  for (bool again = true;; again = false) {
    if ((l.prepared & (1u << i)) == 0) {
      // Types as the server infers them, exactly as an unprepared statement's.
      Outcome made = classify(c, PQprepare(c, p.name, p.sql.c_str(), static_cast<int>(values.size()), nullptr));
      if (made.failure != Failure::none) return made;
      l.prepared |= 1u << i;
    }
    Outcome o = classify(c, PQexecPrepared(c, p.name, static_cast<int>(values.size()), values.data(), nullptr,
                                           nullptr, 0));
    // Gone from the session (DISCARD ALL, a pooler in between): prepared once more.
    const char* state = o.rows ? PQresultErrorField(o.rows.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (again && o.failure == Failure::statement && state && std::string_view(state) == "26000") {
      l.prepared &= ~(1u << i);
      continue;
    }
    return o;
  }
}

std::string_view cell(const Outcome& o, int row, int col) {
  return {PQgetvalue(o.rows.get(), row, col), static_cast<std::size_t>(PQgetlength(o.rows.get(), row, col))};
}

class PostgresStore final : public Store {
 public:
  PostgresStore(std::string address, std::int64_t maxBytes) : address_(std::move(address)), maxBytes_(maxBytes) {}

  Expected<void> start();

  Expected<std::string> save(results::Result& r, const std::string& device) override;
  Expected<std::vector<results::Result>> history(const std::string& device, const HistoryQuery& query) override;
  Expected<bool> setNote(const std::string& id, const std::string& device, const std::string& note) override;
  Expected<void> clearHistory(const std::string& device) override;
  Expected<std::optional<results::Result>> get(const std::string& id) override;
  int concurrency() const override { return poolSize; }
  bool keepsServerList() const override { return true; }
  Expected<void> announce(const std::string& instance, const ListedServer& self, std::chrono::seconds ttl) override;
  Expected<void> withdraw(const std::string& instance) override;
  Expected<std::vector<ListedServer>> listedServers(std::size_t limit) override;

 private:
  // Runs f on a pooled connection. When the connection is lost, f runs again
  // on a new one, so f must be safe to repeat. Other failures end the call.
  Expected<void> withConnection(const std::string& what, const std::function<Outcome(Link&)>& f);
  Expected<Conn> connect();
  Expected<void> migrate(PGconn* c);
  // Whether the database has room for bytes more, read from the database at times.
  Expected<bool> room(std::size_t bytes);

  std::string address_;
  std::int64_t maxBytes_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<Link> idle_;  // made when first needed and again when lost
  int out_ = 0;             // connections taken from idle_ or being made

  std::mutex sizeMu_;
  std::int64_t knownBytes_ = 0;  // the last size read plus what this server saved since
  Clock::time_point sizeRead_{};
};

Expected<Conn> PostgresStore::connect() {
  PostgresParams params = postgresParams(address_);
  Conn c(PQconnectdbParams(params.keys.data(), params.values.data(), 1));
  if (!c) return fail("connecting to " + shownAddress(address_) + ": out of memory");
  if (PQstatus(c.get()) != CONNECTION_OK) {
    return fail("connecting to " + shownAddress(address_) + ": " + std::string(trimSpace(PQerrorMessage(c.get()))));
  }
  // Notices ("already exists, skipping") are not for the server's log.
  PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

Expected<void> PostgresStore::withConnection(const std::string& what, const std::function<Outcome(Link&)>& f) {
  Link c;
  {
    std::unique_lock lock(mu_);
    returned_.wait(lock, [&] { return !idle_.empty() || out_ < poolSize; });
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    ++out_;
  }
  std::string lastError;
  for (std::size_t attempt = 0;; ++attempt) {
    if (!c.conn) {
      auto made = connect();
      if (made) {
        c = Link{std::move(*made)};
      } else {
        lastError = made.error().message();
      }
    }
    if (c.conn) {
      Outcome o = f(c);
      if (o.failure == Failure::none || o.failure == Failure::statement || o.failure == Failure::full) {
        std::lock_guard lock(mu_);
        idle_.push_back(std::move(c));
        --out_;
        returned_.notify_one();
        if (o.failure == Failure::full) {
          return fail(Error(what + ": the result store is full", Error::Kind::exhausted));
        }
        if (o.failure == Failure::statement) return fail(what + ": " + o.message);
        return {};
      }
      lastError = what + ": " + o.message;
      c = Link{};
    }
    if (attempt >= retryPauses.size()) break;
    std::this_thread::sleep_for(retryPauses[attempt]);
  }
  std::lock_guard lock(mu_);
  --out_;
  returned_.notify_one();
  return fail(lastError);
}

Expected<void> PostgresStore::migrate(PGconn* c) {
  auto step = [&](const char* sql, std::initializer_list<const char*> params = {}) -> Expected<Outcome> {
    Outcome o = run(c, sql, params);
    if (o.failure != Failure::none) return fail("migrating the schema: " + o.message);
    return o;
  };
  ORV_TRY(step("BEGIN"));
  auto body = [&]() -> Expected<void> {
    ORV_TRY(step("SELECT pg_advisory_xact_lock($1::bigint)", {migrationLock}));
    ORV_TRY(step("CREATE TABLE IF NOT EXISTS orvalent_schema (version INTEGER NOT NULL)"));
    ORV_TRY_ASSIGN(auto v, step("SELECT max(version) FROM orvalent_schema"));
    int version = PQgetisnull(v.rows.get(), 0, 0) ? 0 : std::atoi(PQgetvalue(v.rows.get(), 0, 0));
    if (version > schemaVersion) {
      return fail("database schema version " + std::to_string(version) + " is newer than this server's (" +
                  std::to_string(schemaVersion) + ")");
    }
    if (version < schemaVersion) {
      if (version < 1) ORV_TRY(step(schemaV1));
      ORV_TRY(step("DELETE FROM orvalent_schema"));
      ORV_TRY(step("INSERT INTO orvalent_schema (version) VALUES (1)"));
    }
    ORV_TRY(step(serversTable));
    return {};
  }();
  if (!body) {
    (void)run(c, "ROLLBACK");
    return body;
  }
  ORV_TRY(step("COMMIT"));
  return {};
}

Expected<void> PostgresStore::start() {
  ORV_TRY_ASSIGN(auto c, connect());
  if (auto ok = migrate(c.get()); !ok) return fail(Error::wrap("opening " + shownAddress(address_) + ": ", ok.error()));
  std::lock_guard lock(mu_);
  idle_.push_back(Link{std::move(c)});
  return {};
}

Expected<bool> PostgresStore::room(std::size_t bytes) {
  if (maxBytes_ <= 0) return true;
  std::lock_guard lock(sizeMu_);
  auto now = Clock::now();
  bool stale = now - sizeRead_ >= sizeRecheck;
  // Before refusing, make sure: results may have been deleted since.
  if (stale || knownBytes_ + static_cast<std::int64_t>(bytes) > maxBytes_) {
    std::int64_t size = 0;
    auto read = withConnection("reading the store's size", [&](Link& c) {
      Outcome o = run(c, Query::size, {});
      if (o.failure == Failure::none) size = std::atoll(PQgetvalue(o.rows.get(), 0, 0));
      return o;
    });
    if (!read) return std::unexpected(read.error());
    knownBytes_ = size;
    sizeRead_ = now;
  }
  if (knownBytes_ + static_cast<std::int64_t>(bytes) > maxBytes_) return false;
  knownBytes_ += static_cast<std::int64_t>(bytes);
  return true;
}

Expected<std::string> PostgresStore::save(results::Result& r, const std::string& device) {
  std::string created = results::formatRfc3339(r.created);
  for (int attempt = 0; attempt < saveAttempts; ++attempt) {
    ORV_TRY_ASSIGN(auto id, newResultId());
    r.id = id;
    ORV_TRY_ASSIGN(auto body, results::encodeResult(r));
    ORV_TRY_ASSIGN(bool fits, room(body.size()));
    if (!fits) return fail(Error("saving the result: the result store is full", Error::Kind::exhausted));
    bool stored = false;
    auto saved = withConnection("saving the result", [&](Link& c) {
      Outcome o = run(c, Query::insert, {id.c_str(), device.c_str(), created.c_str(), body.c_str()});
      if (o.failure != Failure::none) return o;
      if (PQntuples(o.rows.get()) == 1) {
        stored = true;
        return o;
      }
      // Taken: by another result, or by this one when a commit's answer was
      // lost with its connection and this is the repeat.
      Outcome mine = run(c, Query::body, {id.c_str()});
      if (mine.failure == Failure::none) stored = PQntuples(mine.rows.get()) == 1 && cell(mine, 0, 0) == body;
      return mine;
    });
    if (!saved) return std::unexpected(saved.error());
    if (stored) return r.id;
    // An identifier that is already taken: draw another.
  }
  return fail("saving the result: no free identifier");
}

Expected<std::vector<results::Result>> PostgresStore::history(const std::string& device,
                                                              const HistoryQuery& query) {
  std::vector<results::Result> out;
  std::string limit = std::to_string(boundedLimit(query.limit));
  std::optional<std::string> since;
  if (query.since) since = createdKey(*query.since);
  Expected<void> decoded;
  auto read = withConnection("reading the history", [&](Link& c) {
    Outcome o = run(c, Query::history, {device.c_str(), limit.c_str(), since ? since->c_str() : nullptr});
    if (o.failure != Failure::none) return o;
    out.clear();
    for (int i = 0; i < PQntuples(o.rows.get()) && decoded; ++i) {
      auto r = results::decodeResult(cell(o, i, 0));
      if (!r) {
        decoded = fail(Error::wrap("reading the history: ", r.error()));
      } else {
        if (!query.series) dropSeries(*r);
        out.push_back(std::move(*r));
      }
    }
    return o;
  });
  if (!read) return std::unexpected(read.error());
  if (!decoded) return std::unexpected(decoded.error());
  return out;
}

Expected<bool> PostgresStore::setNote(const std::string& id, const std::string& device, const std::string& note) {
  // A result saved without a device, or whose device cleared it, has no owner.
  if (device.empty()) return false;
  // Read, then write only over what was read: another server may change the
  // same result in between, and then this one reads again.
  for (int attempt = 0; attempt < saveAttempts; ++attempt) {
    enum class Done { no, found, missing } done = Done::no;
    Expected<void> decoded;
    auto changed = withConnection("changing a note", [&](Link& c) {
      done = Done::no;
      Outcome o = run(c, Query::ownBody, {id.c_str(), device.c_str()});
      if (o.failure != Failure::none) return o;
      if (PQntuples(o.rows.get()) == 0) {
        done = Done::missing;
        return o;
      }
      std::string before(cell(o, 0, 0));
      auto r = results::decodeResult(before);
      if (!r) {
        decoded = fail(Error::wrap("changing a note: ", r.error()));
        return o;
      }
      r->note = note;
      auto after = results::encodeResult(*r);
      if (!after) {
        decoded = std::unexpected(after.error());
        return o;
      }
      // Also what a repeat finds when the first write's answer was lost.
      if (*after == before) {
        done = Done::found;
        return o;
      }
      Outcome w = run(c, Query::writeNote, {id.c_str(), device.c_str(), after->c_str(), before.c_str()});
      if (w.failure == Failure::none && PQntuples(w.rows.get()) == 1) done = Done::found;
      return w;
    });
    if (!changed) return std::unexpected(changed.error());
    if (!decoded) return std::unexpected(decoded.error());
    if (done == Done::missing) return false;
    if (done == Done::found) return true;
  }
  return fail("changing a note: the result kept changing");
}

Expected<void> PostgresStore::clearHistory(const std::string& device) {
  return withConnection("clearing the history", [&](Link& c) { return run(c, Query::clear, {device.c_str()}); });
}

Expected<std::optional<results::Result>> PostgresStore::get(const std::string& id) {
  std::optional<results::Result> found;
  Expected<void> decoded;
  auto read = withConnection("reading the result", [&](Link& c) {
    Outcome o = run(c, Query::body, {id.c_str()});
    if (o.failure != Failure::none || PQntuples(o.rows.get()) == 0) return o;
    auto r = results::decodeResult(cell(o, 0, 0));
    if (!r) {
      decoded = fail(Error::wrap("reading the result: ", r.error()));
    } else {
      found = std::move(*r);
    }
    return o;
  });
  if (!read) return std::unexpected(read.error());
  if (!decoded) return std::unexpected(decoded.error());
  return found;
}

Expected<void> PostgresStore::announce(const std::string& instance, const ListedServer& self,
                                       std::chrono::seconds ttl) {
  std::string seconds = std::to_string(ttl.count());
  return withConnection("announcing this server", [&](Link& c) {
    Outcome o = run(c, Query::announce,
                    {instance.c_str(), self.url.c_str(), self.name.c_str(), self.location.c_str(), seconds.c_str()});
    if (o.failure != Failure::none) return o;
    return run(c, Query::forget, {forgetAfter});
  });
}

Expected<void> PostgresStore::withdraw(const std::string& instance) {
  return withConnection("withdrawing this server",
                        [&](Link& c) { return run(c, Query::withdraw, {instance.c_str()}); });
}

Expected<std::vector<ListedServer>> PostgresStore::listedServers(std::size_t limit) {
  std::vector<ListedServer> out;
  std::string max = std::to_string(limit);
  auto read = withConnection("reading the server list", [&](Link& c) {
    Outcome o = run(c, Query::list, {max.c_str()});
    if (o.failure != Failure::none) return o;
    out.clear();
    for (int i = 0; i < PQntuples(o.rows.get()); ++i) {
      out.push_back({std::string(cell(o, i, 0)), std::string(cell(o, i, 1)), std::string(cell(o, i, 2))});
    }
    return o;
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace

PostgresParams postgresParams(const std::string& address) {
  PostgresParams p;
  for (auto& [k, v] : connectDefaults) {
    p.keys.push_back(k);
    p.values.push_back(v);
  }
  // After the defaults, so that the address's own settings win.
  p.keys.push_back("dbname");
  p.values.push_back(address.c_str());
  p.keys.push_back(nullptr);
  p.values.push_back(nullptr);
  return p;
}

Expected<std::unique_ptr<Store>> openPostgresStore(const std::string& address, std::int64_t maxBytes) {
  auto s = std::make_unique<PostgresStore>(address, maxBytes);
  ORV_TRY(s->start());
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace orvalent::server
