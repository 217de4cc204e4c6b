#pragma once
// Address helpers of the network layer.
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "orvalent/base/drop_buffer.hpp"
#include "orvalent/base/text.hpp"
#include "orvalent/net/engine.hpp"

namespace orvalent::net {

bool isIpLiteral(std::string_view host);
bool sameIp(std::string_view a, std::string_view b);
bool ipInCidr(std::string_view host, std::string_view cidr);
// "localhost", names under ".localhost" and loopback addresses.
bool isLoopbackHost(std::string_view host);

// The system's message for an error code, starting with a small letter.
std::string systemMessage(const boost::system::error_code& ec);
// What kind of failure a system error is.
Error::Kind systemKind(const boost::system::error_code& ec);
// The system's message with its kind.
Error systemError(const boost::system::error_code& ec);

// Waits until s has something to read. Where stamped (KernelTimes::start on
// s), also the kernel's time from the last send to that first byte.
struct FirstByte {
  boost::system::error_code ec;
  std::optional<std::chrono::nanoseconds> roundTrip;
};
Task<FirstByte> awaitFirstByte(boost::asio::ip::tcp::socket& s, bool stamped);

// A completion condition for asio::async_write that hands the socket all
// that is left in each call. The default hands it at most 64 KiB a call:
// a system call (and on loopback a segment) per 64 KiB of a large write.
struct AllAtOnce {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

// Resolves host and port; ends early with ctx.
Task<Expected<boost::asio::ip::tcp::resolver::results_type>> resolve(Ctx ctx, std::string host, std::string port);

}  // namespace orvalent::net
