/*
 * Parses WebSocket frames incrementally, from input that may be cut at any byte. feed collects
 * header bytes in hdr_, headerDone checks them in two passes, and frameDone decides what the
 * caller is told when the payload has run out. State lives in the members between calls, so a
 * header, a mask or a character may span several inputs. After a close or a fault, ended_ makes
 * feed take nothing more.
 */
#include "orvalent/base/ws_frames.hpp"

#include <algorithm>

namespace orvalent {

namespace {

constexpr std::uint16_t protocolError = 1002;
constexpr std::uint16_t badText = 1007;
constexpr std::uint16_t tooBig = 1009;

// Codes outside these ranges, such as 1005, make frameDone report a protocol error instead of a
// close.
bool validCloseCode(std::uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

}  // namespace

FrameReader::Got FrameReader::fault(std::uint16_t code) {
  ended_ = true;
  faultCode_ = code;
  return Got::fault;
}

// Called once the first two header bytes are in, and again once all are.
FrameReader::Got FrameReader::headerDone() {
  const std::uint8_t b0 = hdr_[0], b1 = hdr_[1];
  // The first pass sees just two bytes: it checks flags, mask bit and opcode, then works out how
  // long the whole header is. The second pass reads the length and key.
  if (!lengthRead_) {
    lengthRead_ = true;
    fin_ = (b0 & 0x80) != 0;
    opcode_ = b0 & 0x0F;
    if ((b0 & 0x70) != 0) return fault(protocolError);  // no extension was agreed
    if (((b1 & 0x80) != 0) != masked_) return fault(protocolError);
    const std::uint8_t len7 = b1 & 0x7F;
    switch (opcode_) {
      case 0:
        // A continuation needs an open message, and a new data frame below needs none open.
        // Control frames may come between fragments and leave inMessage_ untouched.
        if (!inMessage_) return fault(protocolError);
        break;
      case 1:
      case 2:
        if (inMessage_) return fault(protocolError);
        text_ = opcode_ == 1;
        break;
      case 8:
      case 9:
      case 10:
        if (!fin_ || len7 > 125) return fault(protocolError);
        break;
      default:
        return fault(protocolError);
    }
    // A masked frame with len7 of 126 needs 2 + 2 + 4 = 8 bytes; the longest header, 2 + 8 + 4 =
    // 14, just fills hdr_.
    hdrNeed_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked_ ? 4 : 0);
    return Got::more;
  }
  const std::uint8_t len7 = b1 & 0x7F;
  std::uint64_t n = len7;
  std::size_t at = 2;
  if (len7 == 126) {
    n = (std::uint64_t{hdr_[2]} << 8) | hdr_[3];
    // The length must use its shortest form: 100 sent in the two-byte form is a fault, as is 65535
    // in the eight-byte form below.
    if (n < 126) return fault(protocolError);
    at = 4;
  } else if (len7 == 127) {
    n = 0;
    for (std::size_t i = 2; i < 10; ++i) n = (n << 8) | hdr_[i];
    if (n >> 63 != 0 || n <= 0xFFFF) return fault(protocolError);
    at = 10;
  }
  if (opcode_ < 8) {
    if (opcode_ != 0) messageBytes_ = 0;
    // Subtracting keeps the test free of overflow, as messageBytes_ never exceeds the limit. With
    // a limit of 1000 and 900 counted, a fragment of 101 bytes is a fault.
    if (n > messageLimit_ - messageBytes_) return fault(tooBig);
    messageBytes_ += n;
  }
  if (masked_) std::copy_n(hdr_.begin() + at, 4, key_.begin());
  left_ = n;
  keyPos_ = 0;
  ctrlLen_ = 0;
  inPayload_ = true;
  hdrHave_ = 0;
  hdrNeed_ = 2;
  lengthRead_ = false;
  return Got::more;
}

FrameReader::Got FrameReader::frameDone() {
  inPayload_ = false;
  switch (opcode_) {
    case 9: return Got::ping;
    case 10: return Got::pong;
    case 8: {
      ended_ = true;
      if (ctrlLen_ == 0) return Got::close;
      if (ctrlLen_ == 1) return fault(protocolError);
      if (!validCloseCode(static_cast<std::uint16_t>((ctrl_[0] << 8) | ctrl_[1]))) return fault(protocolError);
      Utf8Check reason;
      if (!reason.write({ctrl_.data() + 2, ctrlLen_ - 2}) || !reason.complete()) return fault(badText);
      return Got::close;
    }
    default:
      inMessage_ = !fin_;
      // Checked just at the last fragment, since a character may be split between fragments.
      // Passing also leaves utf8_ ready for the next message.
      if (fin_ && text_ && !utf8_.complete()) return fault(badText);
      return fin_ && keep_ ? Got::message : Got::more;
  }
}

FrameReader::Step FrameReader::feed(std::span<std::uint8_t> in) {
  Step s;
  if (ended_) return s;
  while (s.used < in.size()) {
    if (!inPayload_) {
      const std::size_t take = std::min(hdrNeed_ - hdrHave_, in.size() - s.used);
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(s.used), take, hdr_.begin() + hdrHave_);
      hdrHave_ += take;
      s.used += take;
      if (hdrHave_ < hdrNeed_) break;
      if ((s.got = headerDone()) != Got::more) return s;
      // An unmasked frame's header may be whole with its first two bytes.
      if (!inPayload_ && hdrHave_ == hdrNeed_ && (s.got = headerDone()) != Got::more) return s;
      if (!inPayload_) continue;  // the length and key are still to come
      // A frame without payload ends here; the code below would wait for input that may not come.
      if (left_ == 0 && (s.got = frameDone()) != Got::more) return s;
      continue;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - s.used));
    std::uint8_t* p = in.data() + s.used;
    if (opcode_ >= 8 || text_ || keep_) {
      if (masked_) {
        // keyPos_ carries the place in the key to the next input: after 5 bytes it is 1, so the
        // next byte uses key_[1].
        for (std::size_t i = 0; i < n; ++i) p[i] ^= key_[(keyPos_ + i) & 3];
        keyPos_ = (keyPos_ + n) & 3;
      }
      if (opcode_ >= 8) {
        // This fits in ctrl_, because headerDone refuses control frames longer than 125 bytes.
        std::copy_n(p, n, ctrl_.begin() + ctrlLen_);
        ctrlLen_ += n;
      } else if (text_ && !utf8_.write({p, n})) {
        s.used += n;
        s.got = fault(badText);
        return s;
      } else if (keep_) {
        keep_->append(reinterpret_cast<const char*>(p), n);
      }
    }
    if (opcode_ < 8) s.payload += n;
    s.used += n;
    left_ -= n;
    if (left_ == 0 && (s.got = frameDone()) != Got::more) return s;
  }
  return s;
}

}  // namespace orvalent
