#pragma once
// A database of a test's own in the PostgreSQL cluster that scripts/test
// starts; its address comes from ORVALENT_TEST_POSTGRES.
#include <libpq-fe.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "orvalent/base/random.hpp"

namespace orvalent::server::testing {

inline std::optional<std::string> postgresCluster() {
  const char* base = std::getenv("ORVALENT_TEST_POSTGRES");
  if (base == nullptr || *base == '\0') return std::nullopt;
  return std::string(base);
}

// Runs statements as the cluster's superuser, on one database.
class PostgresSession {
 public:
  explicit PostgresSession(const std::string& address) : c_(PQconnectdb(address.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) throw std::runtime_error(std::string("postgres: ") + PQerrorMessage(c_));
  }
  ~PostgresSession() { PQfinish(c_); }
  PostgresSession(const PostgresSession&) = delete;
  PostgresSession& operator=(const PostgresSession&) = delete;

  // The first column of the first row, or "" when there is none.
  std::string exec(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    auto status = PQresultStatus(r);
    std::string out;
    if (status == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    std::string err = PQresultErrorMessage(r);
    PQclear(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error("postgres: " + err);
    return out;
  }

 private:
  PGconn* c_;
};

// Made on construction, dropped with every connection to it on destruction.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& cluster) : cluster_(cluster) {
    auto suffix = randomId(12);
    if (!suffix) throw std::runtime_error("no random name");
    name_ = "t_" + *suffix;
    for (auto& ch : name_) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    PostgresSession(cluster_).exec("CREATE DATABASE " + name_);
    auto u = boost::urls::parse_uri_reference(cluster_);
    if (!u) throw std::runtime_error("ORVALENT_TEST_POSTGRES is not an address");
    boost::urls::url addr = *u;
    addr.set_path("/" + name_);
    address_ = std::string(addr.buffer());
  }
  ~ScratchDatabase() {
    try {
      PostgresSession(cluster_).exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
    }
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& address() const { return address_; }
  const std::string& name() const { return name_; }
  std::string exec(const std::string& sql) { return PostgresSession(address_).exec(sql); }
  // Ends every other session on this database, as a restart of the database would.
  void dropConnections() {
    PostgresSession(cluster_).exec(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" + name_ + "'");
  }

 private:
  std::string cluster_, name_, address_;
};

}  // namespace orvalent::server::testing
