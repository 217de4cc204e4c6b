// The statistics query came with Windows 10 1703; the rest of the build asks for Windows 10 only.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003  // NTDDI_WIN10_RS2
#endif
#include "orvalent/net/delivered.hpp"

#include <winsock2.h>

#include <mstcpip.h>

namespace orvalent::net {

// Windows counts bytes sent, retransmissions among them, and bytes in flight;
// what is neither retransmitted nor in flight has been acknowledged. Its
// unsent queue is not in the count at all, which is what we want.
std::optional<std::int64_t> acknowledgedBytes(NativeSocket s) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (::WSAIoctl(static_cast<SOCKET>(s), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
                 nullptr) != 0 ||
      got < sizeof info) {
    return std::nullopt;
  }
  auto acked = static_cast<std::int64_t>(info.BytesOut) - static_cast<std::int64_t>(info.BytesRetrans) -
               static_cast<std::int64_t>(info.BytesInFlight);
  return acked < 0 ? 0 : acked;
}

// The headers this is built with have no name for the query: writes keep their size.
std::size_t segmentBytes(NativeSocket) { return 0; }

}  // namespace orvalent::net
