#include "pg_reader.hpp"

#include <libpq-fe.h>

#include <deque>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pq_handles.hpp"
#include "store.hpp"

namespace orvalent::server {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* statementName = "orv_page_body";

// A statement sent on the connection and not yet answered. Answers come in
// the order sent, each ended by its own sync, so that a failed statement
// fails no other.
struct Sent {
  explicit Sent(asio::io_context& loop) : wake(loop) {}
  asio::steady_timer wake;  // cancelled once done
  Rows rows;                // what a successful statement returned
  bool failed = false;
  bool done = false;
};

}  // namespace

class PgReader : public std::enable_shared_from_this<PgReader> {
 public:
  PgReader(asio::io_context& loop, asio::any_io_executor connector, std::string address, PgReaderLimits limits)
      : loop_(loop), connector_(std::move(connector)), address_(std::move(address)), limits_(limits), socket_(loop) {}
  // Last in a loop's end, perhaps: ends the connection and touches no timer.
  ~PgReader() {
    if (socket_.is_open()) socket_.release();
    if (conn_) PQfinish(conn_);
  }

  asio::awaitable<PgRead> read(std::string id);
  bool ready() const { return state_ == State::ready; }

 private:
  enum class State { idle, connecting, ready };

  void connect();
  void connected(unsigned generation, Conn c);
  bool begin();
  // Each coroutine holds the reader while it waits.
  asio::awaitable<void> readAnswers(std::shared_ptr<PgReader> keep, unsigned generation);
  bool takeAnswers();
  void flushSoon();
  asio::awaitable<void> writeOut(std::shared_ptr<PgReader> keep, unsigned generation);
  void fail();
  void close();

  asio::io_context& loop_;
  asio::any_io_executor connector_;  // where connections are made
  std::string address_;
  PgReaderLimits limits_;
  State state_ = State::idle;
  PGconn* conn_ = nullptr;
  Descriptor socket_;  // the connection's socket; libpq owns and closes it
  std::deque<std::shared_ptr<Sent>> sent_;
  unsigned generation_ = 0;  // counts connections: the coroutines of an ended one stop
  Clock::time_point nextTry_{};
  bool flushPosted_ = false;
  bool writing_ = false;
};

asio::awaitable<PgRead> PgReader::read(std::string id) {
  if (state_ != State::ready) {
    if (state_ == State::idle && Clock::now() >= nextTry_) connect();
    co_return PgRead{};
  }
  if (sent_.size() >= limits_.waiting) co_return PgRead{};
  const char* value = id.c_str();
  if (!PQsendQueryPrepared(conn_, statementName, 1, &value, nullptr, nullptr, 0) || !PQpipelineSync(conn_)) {
    fail();
    co_return PgRead{};
  }
  auto sent = std::make_shared<Sent>(loop_);
  sent->wake.expires_after(limits_.answer);
  sent_.push_back(sent);
  flushSoon();
  co_await sent->wake.async_wait(tuple);
  if (!sent->done) {
    // Stalled: answers come in order, so none behind this one comes either.
    fail();
    co_return PgRead{};
  }
  if (sent->failed || !sent->rows) co_return PgRead{};
  PgRead out{true, std::nullopt};
  if (PQntuples(sent->rows.get()) == 0) co_return out;
  auto r = results::decodeResult(std::string_view(PQgetvalue(sent->rows.get(), 0, 0),
                                                  static_cast<std::size_t>(PQgetlength(sent->rows.get(), 0, 0))));
  if (!r) co_return PgRead{};  // the store's threads say what is wrong with it
  out.result = std::move(*r);
  co_return out;
}

// Made on the store's threads: libpq looks a host name up, and waits for
// it, on the thread that connects. The address's connect_timeout bounds it.
void PgReader::connect() {
  state_ = State::connecting;
  asio::post(connector_, [self = shared_from_this(), generation = ++generation_] {
    PostgresParams params = postgresParams(self->address_);
    Conn c(PQconnectdbParams(params.keys.data(), params.values.data(), 1));
    asio::post(self->loop_, [self, generation, c = std::move(c)]() mutable {
      self->connected(generation, std::move(c));
    });
  });
}

void PgReader::connected(unsigned generation, Conn c) {
  if (generation != generation_) return;
  if (!c || PQstatus(c.get()) != CONNECTION_OK) {
    fail();
    return;
  }
  conn_ = c.release();
  if (!begin()) {
    fail();
    return;
  }
  state_ = State::ready;
  asio::co_spawn(loop_, readAnswers(shared_from_this(), generation), asio::detached);
  flushSoon();
}

// Readies a new connection: without blocking, as a pipeline, with the query prepared.
bool PgReader::begin() {
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  boost::system::error_code ec;
  socket_.assign(PQsocket(conn_), ec);
  if (ec || PQsetnonblocking(conn_, 1) != 0 || PQenterPipelineMode(conn_) != 1) return false;
  if (!PQsendPrepare(conn_, statementName, resultBodySql, 1, nullptr) || !PQpipelineSync(conn_)) return false;
  sent_.push_back(std::make_shared<Sent>(loop_));
  return true;
}

asio::awaitable<void> PgReader::readAnswers(std::shared_ptr<PgReader> /*keep*/, unsigned generation) {
  for (;;) {
    auto [ec] = co_await socket_.async_wait(Descriptor::wait_read, tuple);
    if (generation != generation_) co_return;
    if (ec || !PQconsumeInput(conn_) || !takeAnswers()) {
      fail();
      co_return;
    }
  }
}

// Hands every statement that is done its answer. false: the connection is
// of no more use.
bool PgReader::takeAnswers() {
  bool ended = false;  // the last call ended a statement's results
  while (!sent_.empty() && !PQisBusy(conn_)) {
    Rows r(PQgetResult(conn_));
    if (!r) {
      if (ended) break;
      ended = true;
      continue;
    }
    ended = false;
    Sent& front = *sent_.front();
    switch (PQresultStatus(r.get())) {
      case PGRES_PIPELINE_SYNC: {
        auto done = std::move(sent_.front());
        sent_.pop_front();
        done->done = true;
        done->wake.cancel();
        // Made again, its statement is prepared again: a pooler in between
        // may have dropped it, or the database may be going away.
        if (done->failed) return false;
        break;
      }
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        if (!front.rows) front.rows = std::move(r);
        break;
      default:
        front.failed = true;
        break;
    }
  }
  return PQstatus(conn_) == CONNECTION_OK;
}

// The statements of one pass of the loop leave in one write.
void PgReader::flushSoon() {
  if (flushPosted_ || writing_) return;
  flushPosted_ = true;
  asio::post(loop_, [this, self = shared_from_this(), generation = generation_] {
    flushPosted_ = false;
    if (generation != generation_ || state_ != State::ready) return;
    int left = PQflush(conn_);
    if (left < 0) {
      fail();
    } else if (left > 0) {
      writing_ = true;
      asio::co_spawn(loop_, writeOut(self, generation), asio::detached);
    }
  });
}

asio::awaitable<void> PgReader::writeOut(std::shared_ptr<PgReader> /*keep*/, unsigned generation) {
  for (;;) {
    auto [ec] = co_await socket_.async_wait(Descriptor::wait_write, tuple);
    if (generation != generation_) co_return;
    int left = ec ? -1 : PQflush(conn_);
    if (left <= 0) {
      writing_ = false;
      if (left < 0) fail();
      co_return;
    }
  }
}

// Ends the connection; whoever waits goes to the store's threads, and the
// next connection is made after a pause.
void PgReader::fail() {
  close();
  nextTry_ = Clock::now() + limits_.pause;
}

void PgReader::close() {
  ++generation_;
  state_ = State::idle;
  writing_ = false;
  if (socket_.is_open()) socket_.release();  // ends its waits
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  for (auto& s : sent_) {
    s->failed = s->done = true;
    s->wake.cancel();
  }
  sent_.clear();
}

std::shared_ptr<PgReader> makePgReader(asio::io_context& loop, asio::any_io_executor connector, std::string address,
                                       PgReaderLimits limits) {
  return std::make_shared<PgReader>(loop, std::move(connector), std::move(address), limits);
}

asio::awaitable<PgRead> readResult(std::shared_ptr<PgReader> reader, std::string id) {
  co_return co_await reader->read(std::move(id));
}

bool pgReaderReady(const PgReader& reader) { return reader.ready(); }

}  // namespace orvalent::server
