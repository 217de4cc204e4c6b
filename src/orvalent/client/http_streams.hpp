#pragma once
// Download and upload stream sets over HTTP: each stream repeats one large
// request after another and adds the bytes it moves to the set's counter.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "orvalent/client/measure.hpp"
#include "orvalent/net/http.hpp"
#include "orvalent/net/task_scope.hpp"

namespace orvalent::client {

inline constexpr std::int64_t downloadRequestBytes = 1073741824;  // 1 GiB
inline constexpr std::int64_t uploadRequestBytes = 67108864;      // 64 MiB
inline constexpr std::size_t streamBufferBytes = 262144;          // 256 KiB
inline constexpr std::chrono::nanoseconds retryPause = std::chrono::milliseconds(200);

// The body of one upload request: 64 MiB cut from the shared payload block,
// never built in memory, and counted into n (when given) as they are handed out.
struct UploadBody {
  std::int64_t left = uploadRequestBytes;
  std::int64_t off = 0;
  std::shared_ptr<Counter> n;

  // Places up to p.size() bytes at the start of p, never past the end of the
  // block; 0 once the whole body has been handed out.
  std::size_t read(std::span<std::uint8_t> p);
  // The same bytes and count as Read, handed out in place: the next piece of
  // at most max bytes, empty once the whole body has been handed out.
  std::span<const std::uint8_t> next(std::size_t max);
};

// Both start one task per stream in scope and return at once; the tasks run
// until the scope ends and never fail (a request without a response is
// retried after 200 ms).
ByteCount httpDownload(net::TaskScope& scope, net::HttpClientPtr client, std::string server, std::int64_t streams);
ByteCount httpUpload(net::TaskScope& scope, net::HttpClientPtr client, std::string server, std::int64_t streams);

}  // namespace orvalent::client
