/*
 * Asks the kernel, through TCP socket options, how many bytes the peer has acknowledged and how
 * large a segment is; a failed query becomes nothing or 0, which callers take as unknown.
 */
#include "orvalent/net/delivered.hpp"

#include <cstddef>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace orvalent::net {

std::optional<std::int64_t> acknowledgedBytes(NativeSocket s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // Kernels before 4.1 fill a shorter record without the count.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return static_cast<std::int64_t>(info.tcpi_bytes_acked);
}

std::size_t segmentBytes(NativeSocket s) {
  int mss = 0;
  socklen_t len = sizeof mss;
  if (::getsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &mss, &len) != 0 || mss <= 0) return 0;
  return static_cast<std::size_t>(mss);
}

}  // namespace orvalent::net
