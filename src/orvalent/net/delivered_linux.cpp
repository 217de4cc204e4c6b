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

}  // namespace orvalent::net
