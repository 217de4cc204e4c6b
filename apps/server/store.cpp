/*
 * Holds what both back ends share: result identifiers, time keys, query limits and address
 * handling. Store::open picks the back end by scheme, and anything without a PostgreSQL one is
 * opened as an SQLite path. The identifier source is the only mutable state, atomic so that
 * threads may swap and read it.
 */
#include "store.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "orvalent/base/random.hpp"
#include "orvalent/base/text.hpp"

namespace orvalent::server {

namespace {
std::atomic<ResultIDSource> idSource{nullptr};
}

Expected<std::string> newResultId() {
  // Loaded once, so the pointer tested is the one called even if another thread swaps it.
  if (auto source = idSource.load()) return source();
  return randomId(10);
}

void setResultIdSource(ResultIDSource source) { idSource.store(source); }

std::string createdKey(const results::Time& t) {
  results::Time whole = t;
  whole.nanos = 0;
  whole.offsetSeconds = 0;
  // The 19 characters end at the seconds. Nine digits follow without a dot, so 10:00:00.5 ends in
  // 10:00:00500000000, the form createdKeySql builds.
  std::string key = results::formatRfc3339(whole).substr(0, 19);
  char frac[16];
  std::snprintf(frac, sizeof frac, "%09d", t.nanos);
  return key + frac;
}

// A limit of 0 becomes 1, and 9000 becomes 5000.
std::size_t boundedLimit(std::size_t limit) { return std::clamp<std::size_t>(limit, 1, Store::maxHistoryLimit); }

void dropSeries(results::Result& r) {
  if (r.ping) r.ping->series.clear();
  if (r.download) r.download->series.clear();
  if (r.upload) r.upload->series.clear();
}

bool isPostgresAddress(std::string_view db) {
  auto starts = [&](std::string_view scheme) {
    return db.size() >= scheme.size() && equalFoldAscii(db.substr(0, scheme.size()), scheme);
  };
  return starts("postgres://") || starts("postgresql://");
}

std::string shownAddress(std::string_view db) {
  if (!isPostgresAddress(db)) return std::string(db);
  auto u = boost::urls::parse_uri_reference(db);
  // An address that does not parse is withheld whole, since a password in it cannot be located.
  if (!u) return "a postgres:// address";
  boost::urls::url shown = *u;
  if (shown.has_password()) shown.set_password("***");
  // libpq also takes a password from the query.
  if (auto it = shown.params().find("password"); it != shown.params().end()) {
    shown.params().set(it, "***");
  }
  return std::string(shown.buffer());
}

Expected<std::unique_ptr<Store>> Store::open(const std::string& db, std::int64_t maxBytes) {
  if (isPostgresAddress(db)) return openPostgresStore(db, maxBytes);
  return openSqliteStore(db, maxBytes);
}

}  // namespace orvalent::server
