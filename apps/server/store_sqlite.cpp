/*
 * Keeps results as JSON text in one SQLite table behind the Store interface. openSqliteStore opens
 * the connection, switches it to WAL, migrates the schema and caps the file's size, in that order,
 * before it hands the store out. From then on each store call locks the mutex around the shared
 * connection, prepares its own Statement, binds, steps and turns the outcome into an Expected. The
 * id and device columns are what queries search by, while a note lives inside the JSON and is
 * changed by decoding and encoding it again.
 */
#include "store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include <sqlite3.h>

namespace orvalent::server {

namespace {

// Finalises on every way out.
class Statement {
 public:
  // A failed prepare leaves s_ null, which sqlite3_finalize accepts. Callers check ok() before
  // they bind or step.
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return s_; }

  void bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary such as the formatted
    // time in save may be gone by the time step runs.
    sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bindNullIfEmpty(int i, std::string_view text) {
    if (text.empty()) {
      sqlite3_bind_null(s_, i);
    } else {
      bind(i, text);
    }
  }
  int step() { return sqlite3_step(s_); }
  // The view points into SQLite's memory and lasts only until the next step or the statement's
  // end, so decode or copy it first. The text is fetched before its length because fetching may
  // convert the value. A NULL column gives an empty view.
  std::string_view column(int i) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i))) : std::string_view();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// The index holds one device's rows in seq order, so history reads the newest first without
// sorting. The UNIQUE on id is what lets save notice an identifier that is taken.
constexpr const char* schemaV1 = R"sql(
CREATE TABLE results (
  seq     INTEGER PRIMARY KEY AUTOINCREMENT,  -- insertion order: newest is highest
  id      TEXT NOT NULL UNIQUE,
  device  TEXT,                               -- NULL once the device cleared its history
  created TEXT NOT NULL,
  body    TEXT NOT NULL                       -- the result's JSON
);
CREATE INDEX results_by_device ON results (device, seq);
)sql";

// One file in WAL mode, one writer at a time.
class SQLiteStore final : public Store {
 public:
  // Takes ownership of the handle, including a null one or one from a failed open;
  // sqlite3_close_v2 accepts both.
  explicit SQLiteStore(sqlite3* db) : db_(db) {}
  ~SQLiteStore() override { sqlite3_close_v2(db_); }

  Expected<std::string> save(results::Result& r, const std::string& device) override;
  Expected<std::vector<results::Result>> history(const std::string& device, const HistoryQuery& query) override;
  Expected<bool> setNote(const std::string& id, const std::string& device, const std::string& note) override;
  Expected<void> clearHistory(const std::string& device) override;
  Expected<std::optional<results::Result>> get(const std::string& id) override;
  int concurrency() const override { return 1; }

  Expected<void> migrate();
  Expected<void> exec(const char* sql);
  Error sqlError(const std::string& what) const;
  sqlite3* db() const { return db_; }

 private:
  // Held for a whole call, since sqlite3_errmsg and sqlite3_changes speak of the connection's
  // latest operation. It is not recursive: exec and sqlError don't take it, so they can be called
  // with it held, but migrate takes it itself.
  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace

Expected<std::unique_ptr<Store>> openSqliteStore(const std::string& path, std::int64_t maxBytes) {
  // SQLite creates files with the process's default mode, and gives its
  // journal files the database's: made here first, all are private.
  if (path != ":memory:" && !path.starts_with("file:")) {
    // With O_EXCL a file that exists is left untouched, its mode included. A failure is not
    // reported here; the open below decides.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // Owns the handle before rc is checked: a failed open usually still yields a handle, which
  // carries the error message and must be closed.
  auto s = std::make_unique<SQLiteStore>(db);
  if (rc != SQLITE_OK) return fail(s->sqlError("opening " + path));
  // Without extended codes a duplicate id would come back as plain SQLITE_CONSTRAINT, and save
  // would fail instead of drawing another.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  {
    Statement wal(db, "PRAGMA journal_mode=WAL");
    if (!wal.ok() || wal.step() != SQLITE_ROW) return fail(s->sqlError("opening " + path));
    // SQLite answers with the mode now in effect rather than an error when it cannot switch, so
    // the answer itself has to be compared.
    if (wal.column(0) != "wal") return fail("opening " + path + ": the database cannot use WAL mode");
  }
  // FULL makes every commit durable in WAL mode, not just consistent.
  ORV_TRY(s->exec("PRAGMA synchronous=FULL"));
  ORV_TRY(s->migrate());
  if (maxBytes > 0) {
    Statement size(db, "PRAGMA page_size");
    if (!size.ok() || size.step() != SQLITE_ROW) return fail(s->sqlError("opening " + path));
    // Rounds down to whole pages: 10,000,000 bytes at 4096 a page gives 2441. A limit smaller than
    // a page still gives 1. The cap belongs to the connection, not the file, so it is set at every
    // open; writes that would pass it end in SQLITE_FULL.
    auto pages = std::max<std::int64_t>(1, maxBytes / std::max(1, sqlite3_column_int(size.get(), 0)));
    ORV_TRY(s->exec(("PRAGMA max_page_count = " + std::to_string(pages)).c_str()));
  }
  return std::unique_ptr<Store>(std::move(s));
}

Error SQLiteStore::sqlError(const std::string& what) const {
  return Error(what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
}

Expected<void> SQLiteStore::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return fail("database: " + text);
  }
  return {};
}

Expected<void> SQLiteStore::migrate() {
  std::lock_guard lock(mu_);
  // A new database reports user_version 0, so it gets the whole schema.
  int version = 0;
  {
    Statement st(db_, "PRAGMA user_version");
    if (!st.ok() || st.step() != SQLITE_ROW) return fail(sqlError("reading the schema version"));
    version = sqlite3_column_int(st.get(), 0);
  }
  if (version > schemaVersion) {
    return fail("database schema version " + std::to_string(version) + " is newer than this server's (" +
                std::to_string(schemaVersion) + ")");
  }
  if (version == schemaVersion) return {};
  ORV_TRY(exec("BEGIN IMMEDIATE"));
  // The lambda catches the early return of ORV_TRY, so a failure reaches the ROLLBACK instead of
  // leaving migrate with the transaction open. Tables and version number are committed together or
  // not at all.
  auto body = [&]() -> Expected<void> {
    if (version < 1) ORV_TRY(exec(schemaV1));
    return exec("PRAGMA user_version = 1");
  }();
  if (!body) {
    (void)exec("ROLLBACK");
    return body;
  }
  return exec("COMMIT");
}

Expected<std::string> SQLiteStore::save(results::Result& r, const std::string& device) {
  std::lock_guard lock(mu_);
  for (int attempt = 0; attempt < saveAttempts; ++attempt) {
    ORV_TRY_ASSIGN(r.id, newResultId());
    // Encoded anew on each attempt, after r.id has changed. The caller's result keeps the last id
    // drawn, even when saving fails.
    ORV_TRY_ASSIGN(auto body, results::encodeResult(r));
    Statement st(db_, "INSERT INTO results (id, device, created, body) VALUES (?1, ?2, ?3, ?4)");
    if (!st.ok()) return fail(sqlError("saving the result"));
    st.bind(1, r.id);
    // No device is stored as NULL, which an SQL equality never matches, so such a row appears in
    // no history.
    st.bindNullIfEmpty(2, device);
    st.bind(3, results::formatRfc3339(r.created));
    st.bind(4, body);
    int rc = st.step();
    if (rc == SQLITE_DONE) return r.id;
    // The low byte is the primary code, so every extended form of SQLITE_FULL matches.
    if ((rc & 0xFF) == SQLITE_FULL) return fail(Error("saving the result: the result store is full", Error::Kind::exhausted));
    // Compared whole, because the low byte of 2067, the unique violation, is 19, which all
    // constraint failures share. Only a duplicate is worth another attempt.
    if (rc != SQLITE_CONSTRAINT_UNIQUE) return fail(sqlError("saving the result"));
    // An identifier that is already taken: draw another.
  }
  return fail("saving the result: no free identifier");
}

Expected<std::vector<results::Result>> SQLiteStore::history(const std::string& device, const HistoryQuery& query) {
  std::lock_guard lock(mu_);
  static const std::string sql = std::string("SELECT body FROM results WHERE device = ?1 AND (?3 IS NULL OR ") +
                                 createdKeySql + " >= ?3) ORDER BY seq DESC LIMIT ?2";
  Statement st(db_, sql.c_str());
  if (!st.ok()) return fail(sqlError("reading the history"));
  st.bind(1, device);
  sqlite3_bind_int64(st.get(), 2, static_cast<sqlite3_int64>(boundedLimit(query.limit)));
  // Left unbound, ?3 is NULL and the query's time condition lets every row through.
  if (query.since) st.bind(3, createdKey(*query.since));
  std::vector<results::Result> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    auto r = results::decodeResult(st.column(0));
    // One body that cannot be decoded fails the whole call; no partial history is returned.
    if (!r) return fail(Error::wrap("reading the history: ", r.error()));
    if (!query.series) dropSeries(*r);
    out.push_back(std::move(*r));
  }
  if (rc != SQLITE_DONE) return fail(sqlError("reading the history"));
  return out;
}

Expected<bool> SQLiteStore::setNote(const std::string& id, const std::string& device, const std::string& note) {
  // A result saved without a device, or whose device cleared it, has no owner.
  if (device.empty()) return false;
  std::lock_guard lock(mu_);
  std::string body;
  {
    Statement read(db_, "SELECT body FROM results WHERE id = ?1 AND device = ?2");
    if (!read.ok()) return fail(sqlError("changing a note"));
    read.bind(1, id);
    read.bind(2, device);
    int rc = read.step();
    // An unknown id and another device's result give the same false.
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return fail(sqlError("changing a note"));
    auto r = results::decodeResult(read.column(0));
    if (!r) return fail(Error::wrap("changing a note: ", r.error()));
    r->note = note;
    ORV_TRY_ASSIGN(body, results::encodeResult(*r));
  }
  // Under the lock, on this store's one connection: nothing wrote in between.
  Statement write(db_, "UPDATE results SET body = ?3 WHERE id = ?1 AND device = ?2");
  if (!write.ok()) return fail(sqlError("changing a note"));
  write.bind(1, id);
  write.bind(2, device);
  write.bind(3, body);
  int rc = write.step();
  if ((rc & 0xFF) == SQLITE_FULL) return fail(Error("changing a note: the result store is full", Error::Kind::exhausted));
  if (rc != SQLITE_DONE) return fail(sqlError("changing a note"));
  return sqlite3_changes(db_) == 1;
}

Expected<void> SQLiteStore::clearHistory(const std::string& device) {
  std::lock_guard lock(mu_);
  // The rows stay, so get still finds them by id, while history and setNote no longer match them.
  // A device without results is a success too.
  Statement st(db_, "UPDATE results SET device = NULL WHERE device = ?1");
  if (!st.ok()) return fail(sqlError("clearing the history"));
  st.bind(1, device);
  if (st.step() != SQLITE_DONE) return fail(sqlError("clearing the history"));
  return {};
}

Expected<std::optional<results::Result>> SQLiteStore::get(const std::string& id) {
  std::lock_guard lock(mu_);
  Statement st(db_, "SELECT body FROM results WHERE id = ?1");
  if (!st.ok()) return fail(sqlError("reading the result"));
  st.bind(1, id);
  int rc = st.step();
  // A missing id is a success holding an empty optional, distinct from a database error.
  if (rc == SQLITE_DONE) return std::optional<results::Result>();
  if (rc != SQLITE_ROW) return fail(sqlError("reading the result"));
  auto r = results::decodeResult(st.column(0));
  if (!r) return fail(Error::wrap("reading the result: ", r.error()));
  return std::optional<results::Result>(std::move(*r));
}

}  // namespace orvalent::server
