#pragma once
// A connection's socket as the system names it, for the few calls Asio does
// not wrap (what the kernel says of a connection).
#include <cstdint>

namespace orvalent::net {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

}  // namespace orvalent::net
