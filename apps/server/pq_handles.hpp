#pragma once
// libpq's connection and result handles, freed on every way out.
#include <libpq-fe.h>

#include <memory>

namespace orvalent::server {

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnFree>;

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Rows = std::unique_ptr<PGresult, ResultFree>;

}  // namespace orvalent::server
