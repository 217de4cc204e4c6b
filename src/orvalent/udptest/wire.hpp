#pragma once
// The datagram format of the packet-loss test, shared by client and server.
// Every datagram starts with a 28-byte big-endian header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvalent::udptest {

inline constexpr std::size_t headerSize = 28;
inline constexpr std::size_t summarySize = 44;
inline constexpr std::uint8_t wireVersion = 1;

enum class Kind : std::uint8_t { probe = 1, echo = 2, summaryRequest = 3, summary = 4 };

struct Header {
  Kind kind = Kind::probe;
  std::uint64_t testID = 0;
  std::uint32_t seq = 0;
  std::int64_t sendTime = 0;  // ns since the test start on the client's clock

  friend bool operator==(const Header&, const Header&) = default;
};

// Writes the header into the first 28 bytes; buf must hold at least that many.
void putHeader(std::span<std::uint8_t> buf, const Header& h);

// Accepts datagrams of at least 28 bytes with the magic and version 1; the kind
// byte is returned as it came, whatever its value.
std::optional<Header> parseHeader(std::span<const std::uint8_t> datagram);

// The server's summary: its count of our probes, then three values the
// client does not use (duplicates, out of order, highest sequence number).
using Summary = std::array<std::uint32_t, 4>;

// Turns a probe, in place, into its echo: the same bytes, another kind.
void makeEcho(std::span<std::uint8_t> probe);
// Makes the first 44 bytes of buf a summary: the header that stands there
// (the request's, or one just put) with the summary's kind, then the counts.
void putSummary(std::span<std::uint8_t> buf, const Summary& counts);
// The counts of a summary datagram of at least 44 bytes.
std::optional<Summary> parseSummary(std::span<const std::uint8_t> datagram);

void putU32(std::uint8_t* p, std::uint32_t v);
std::uint32_t getU32(const std::uint8_t* p);
void putU64(std::uint8_t* p, std::uint64_t v);
std::uint64_t getU64(const std::uint8_t* p);

}  // namespace orvalent::udptest
