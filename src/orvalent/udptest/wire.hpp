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
inline constexpr std::size_t statusSize = 32;
inline constexpr std::uint8_t wireVersion = 1;

// A client may ask the server to take its test before the first probe
// (admissionRequest); the server answers that, and any probe or summary
// request of a test it does not count, with a status.
enum class Kind : std::uint8_t {
  probe = 1,
  echo = 2,
  summaryRequest = 3,
  summary = 4,
  admissionRequest = 5,
  status = 6,
};

// Bits of the header's byte 6, which older peers leave 0 and do not read.
// A probe with this bit belongs to a test opened by an admission request:
// it never opens one itself, so the server's count of a test always starts
// with its first probe.
inline constexpr std::uint8_t flagOpenedByRequest = 1;

struct Header {
  Kind kind = Kind::probe;
  std::uint64_t testId = 0;
  std::uint32_t seq = 0;
  std::int64_t sendTime = 0;  // ns since the test start on the client's clock
  std::uint8_t flags = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

// What a status datagram says of the test it names. Values other than these
// may come from later servers; a client takes anything but admitted as a no.
enum class TestStatus : std::uint32_t {
  admitted = 1,  // the server counts the test's probes
  busy = 2,      // the server will not take the test now
  unknown = 3,   // the server does not count this test (never opened, or forgotten)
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

// Makes the first 32 bytes of buf a status: the header that stands there
// with the status kind, then the status.
void putStatus(std::span<std::uint8_t> buf, TestStatus status);
// The status of a status datagram of at least 32 bytes.
std::optional<TestStatus> parseStatus(std::span<const std::uint8_t> datagram);

void putU32(std::uint8_t* p, std::uint32_t v);
std::uint32_t getU32(const std::uint8_t* p);
void putU64(std::uint8_t* p, std::uint64_t v);
std::uint64_t getU64(const std::uint8_t* p);

}  // namespace orvalent::udptest
