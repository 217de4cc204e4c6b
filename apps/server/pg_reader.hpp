#pragma once
// Result pages read from a PostgreSQL store on the network loop that serves
// them. A blocking store call costs a hand-over to the store's threads and
// back, and a thread that sleeps while the database works; here the loop
// sends the query and goes on, and the queries of one pass of the loop go
// out together on one connection (libpq's pipeline). Whatever this reader
// cannot answer at once, the store's threads answer.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "orvalent/results/result.hpp"

namespace orvalent::server {

struct PgReaderLimits {
  std::chrono::milliseconds answer{25'000};  // for each answer, beyond the database's own statement limit
  std::chrono::milliseconds pause{1'000};    // after a failure, before the next connection
  std::size_t waiting = 64;                  // queries sent and not yet answered
};

class PgReader;

// One per network loop; used on that loop's thread only. Its connections
// are made on connector (blocking: the store's threads).
std::shared_ptr<PgReader> makePgReader(boost::asio::io_context& loop, boost::asio::any_io_executor connector,
                                       std::string address, PgReaderLimits limits = {});

// What a read came to: unanswered when the reader has no connection ready,
// too many queries waiting, or its connection failed or stalled on the way.
struct PgRead {
  bool answered = false;
  std::optional<results::Result> result;  // answered: the result, or none stored under that id
};

// Reads the result stored under id. Called on the reader's loop.
boost::asio::awaitable<PgRead> readResult(std::shared_ptr<PgReader> reader, std::string id);

// Whether the reader has a connection ready for queries (for tests).
bool pgReaderReady(const PgReader& reader);

}  // namespace orvalent::server
