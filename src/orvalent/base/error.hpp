#pragma once
// Error values: a message plus, for wrapped errors, the cause they were made from,
// so callers can still ask whether a failure came from cancellation.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvalent {

class Error {
 public:
  // What went wrong, for callers that act on it; the message says it to people.
  enum class Kind {
    plain,
    canceled,
    deadlineExceeded,
    exhausted,    // out of room, by a set limit (a full store, a busy queue)
    refused,      // the peer turned the connection or datagram away
    unreachable,  // no route, no such host, or nothing answered
    protocol,     // the peer's answer broke the format it must follow
    tooLarge,     // an answer or message longer than the limit for it
    notFound,     // the peer has no such thing
    io,           // any other failure to read or write
  };

  explicit Error(std::string message, Kind kind = Kind::plain);

  // prefix + cause's message, keeping the cause ("%w").
  static Error wrap(std::string prefix, const Error& cause);

  static Error canceled();          // "context canceled"
  static Error deadlineExceeded();  // "context deadline exceeded"

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // Whether this error or any of its causes is of the given kind.
  bool is(Kind k) const;

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  Kind kind_ = Kind::plain;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, Error::Kind kind = Error::Kind::plain) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Returns the error of an Expected expression from the enclosing function.
#define ORV_TRY(expr)                                               \
  do {                                                              \
    if (auto orvTry_ = (expr); !orvTry_) return std::unexpected(orvTry_.error()); \
  } while (0)

// The same inside a coroutine.
#define ORV_CO_TRY(expr)                                               \
  do {                                                                 \
    if (auto orvTry_ = (expr); !orvTry_) co_return std::unexpected(orvTry_.error()); \
  } while (0)

#define ORV_CONCAT_(a, b) a##b
#define ORV_CONCAT(a, b) ORV_CONCAT_(a, b)

// Evaluates an Expected expression: returns its error from the enclosing
// function, or else assigns its value to lhs, which may declare it:
//   ORV_TRY_ASSIGN(auto conn, dial(url));
// The temporary is named after the line, so that two uses share a scope.
#define ORV_TRY_ASSIGN(lhs, ...) ORV_TRY_ASSIGN_(ORV_CONCAT(orvTry_, __LINE__), lhs, return, __VA_ARGS__)

// The same inside a coroutine:
//   ORV_CO_TRY_ASSIGN(auto body, co_await readAll(limit));
#define ORV_CO_TRY_ASSIGN(lhs, ...) ORV_TRY_ASSIGN_(ORV_CONCAT(orvTry_, __LINE__), lhs, co_return, __VA_ARGS__)

#define ORV_TRY_ASSIGN_(tmp, lhs, ret, ...)               \
  auto tmp = (__VA_ARGS__);                              \
  if (!tmp) ret std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// A double-quoted, escaped form of a text, as Go's %q writes it.
std::string quote(std::string_view text);

// quote of at most the first max bytes of a text (cut at a character's start),
// followed by "…" when cut: for outside values in error texts, which must stay short.
std::string quoteExcerpt(std::string_view text, std::size_t max = 40);

}  // namespace orvalent
