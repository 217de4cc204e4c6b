/*
 * Writes and reads the datagrams byte by byte in big-endian order, so the result does not depend
 * on the host's byte order. putHeader lays down the 28 common bytes; makeEcho, putSummary and
 * putStatus then touch only the kind at byte 5 and the payload from byte 28, so a complete header
 * must stand in the buffer before they run. The payload parsers go through parseHeader first and
 * check their own longer size before reading past the header.
 */
#include "orvalent/udptest/wire.hpp"

#include <cstring>

namespace orvalent::udptest {

namespace {
constexpr std::uint8_t magic[4] = {'O', 'R', 'V', 'U'};
}

void putU32(std::uint8_t* p, std::uint32_t v) {
  // Fills from the end because the low byte comes off first: 0x01020304 is stored as 01 02 03 04.
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

std::uint32_t getU32(const std::uint8_t* p) {
  // Widened before the shift: a byte of 0x80 or more, promoted to int, would reach the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void putU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

std::uint64_t getU64(const std::uint8_t* p) { return (std::uint64_t{getU32(p)} << 32) | getU32(p + 4); }

void putHeader(std::span<std::uint8_t> buf, const Header& h) {
  std::uint8_t* p = buf.data();
  std::memcpy(p, magic, 4);
  p[4] = wireVersion;
  p[5] = static_cast<std::uint8_t>(h.kind);
  p[6] = h.flags;
  p[7] = 0;
  putU64(p + 8, h.testId);
  putU32(p + 16, h.seq);
  putU64(p + 20, static_cast<std::uint64_t>(h.sendTime));
}

std::optional<Header> parseHeader(std::span<const std::uint8_t> d) {
  if (d.size() < headerSize || std::memcmp(d.data(), magic, 4) != 0 || d[4] != wireVersion) return std::nullopt;
  Header h;
  // The enum's underlying type is fixed, so an unnamed kind is still a valid value; accept ignores
  // it.
  h.kind = static_cast<Kind>(d[5]);
  h.testId = getU64(d.data() + 8);
  h.seq = getU32(d.data() + 16);
  h.sendTime = static_cast<std::int64_t>(getU64(d.data() + 20));
  h.flags = d[6];
  return h;
}

void makeEcho(std::span<std::uint8_t> probe) { probe[5] = static_cast<std::uint8_t>(Kind::echo); }

void putSummary(std::span<std::uint8_t> buf, const Summary& counts) {
  buf[5] = static_cast<std::uint8_t>(Kind::summary);
  for (std::size_t i = 0; i < counts.size(); ++i) putU32(buf.data() + headerSize + 4 * i, counts[i]);
}

std::optional<Summary> parseSummary(std::span<const std::uint8_t> d) {
  auto h = parseHeader(d);
  if (!h || h->kind != Kind::summary || d.size() < summarySize) return std::nullopt;
  const std::uint8_t* p = d.data() + headerSize;
  return Summary{getU32(p), getU32(p + 4), getU32(p + 8), getU32(p + 12)};
}

void putStatus(std::span<std::uint8_t> buf, TestStatus status) {
  buf[5] = static_cast<std::uint8_t>(Kind::status);
  putU32(buf.data() + headerSize, static_cast<std::uint32_t>(status));
}

std::optional<TestStatus> parseStatus(std::span<const std::uint8_t> d) {
  auto h = parseHeader(d);
  if (!h || h->kind != Kind::status || d.size() < statusSize) return std::nullopt;
  return static_cast<TestStatus>(getU32(d.data() + headerSize));
}

}  // namespace orvalent::udptest
