#include "store.hpp"

#include <atomic>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "orvalent/base/random.hpp"
#include "orvalent/base/text.hpp"

namespace orvalent::server {

namespace {
std::atomic<ResultIDSource> idSource{nullptr};
}

Expected<std::string> NewResultID() {
  if (auto source = idSource.load()) return source();
  return randomID(10);
}

void SetResultIDSource(ResultIDSource source) { idSource.store(source); }

bool IsPostgresAddress(std::string_view db) {
  auto starts = [&](std::string_view scheme) {
    return db.size() >= scheme.size() && equalFoldASCII(db.substr(0, scheme.size()), scheme);
  };
  return starts("postgres://") || starts("postgresql://");
}

std::string ShownAddress(std::string_view db) {
  if (!IsPostgresAddress(db)) return std::string(db);
  auto u = boost::urls::parse_uri_reference(db);
  if (!u) return "a postgres:// address";
  boost::urls::url shown = *u;
  if (shown.has_password()) shown.set_password("***");
  // libpq also takes a password from the query.
  if (auto it = shown.params().find("password"); it != shown.params().end()) {
    shown.params().set(it, "***");
  }
  return std::string(shown.buffer());
}

Expected<std::unique_ptr<Store>> Store::Open(const std::string& db, std::int64_t maxBytes) {
  if (IsPostgresAddress(db)) return OpenPostgresStore(db, maxBytes);
  return OpenSQLiteStore(db, maxBytes);
}

}  // namespace orvalent::server
