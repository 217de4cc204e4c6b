#pragma once
// Reads a peer's WebSocket frames as they arrive off the socket. Every header
// is checked as strictly as a full reader would, but binary payload is only
// counted, never unmasked or looked at. Text payload and control frames are
// unmasked, text checked as UTF-8.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "orvalent/base/utf8_check.hpp"

namespace orvalent {

class FrameReader {
 public:
  // Whose frames are read: a client masks every frame, a server none.
  enum class Sender { client, server };
  enum class Got {
    more,   // all of the input was taken
    ping,   // a ping is complete: answer with control()
    pong,   // a pong is complete
    close,  // the peer's close is complete: reply with control(), then read no more
    fault,  // the peer broke the protocol: close with faultCode(), read no more
    message,  // a data message is complete in the keepMessages sink
  };
  struct Step {
    std::size_t used = 0;       // bytes taken from the input
    std::uint64_t payload = 0;  // data payload among them
    Got got = Got::more;
  };

  // A message whose payload runs past messageLimit is a fault (1009).
  explicit FrameReader(Sender from = Sender::client, std::uint64_t messageLimit = UINT64_MAX)
      : masked_(from == Sender::client), messageLimit_(messageLimit) {}

  // Takes bytes until the input ends or a control frame is complete or a
  // fault is found. Text and control payload is unmasked in place.
  Step feed(std::span<std::uint8_t> in);

  // From here data payload is unmasked too and appended to *sink, and the
  // end of each message is told; the caller empties the sink, which the
  // message limit bounds.
  void keepMessages(std::string* sink) { keep_ = sink; }
  // Whether the message told last was text.
  bool messageIsText() const { return text_; }

  // The last ping's or close's payload, unmasked; a close's is checked.
  std::span<const std::uint8_t> control() const { return {ctrl_.data(), ctrlLen_}; }
  // 1002 for a protocol error, 1007 for text that is not UTF-8, 1009 for a
  // message over the limit.
  std::uint16_t faultCode() const { return faultCode_; }

 private:
  Got fault(std::uint16_t code);
  Got headerDone();
  Got frameDone();

  bool masked_;
  std::uint64_t messageLimit_;
  std::uint64_t messageBytes_ = 0;
  std::array<std::uint8_t, 14> hdr_{};
  std::size_t hdrHave_ = 0, hdrNeed_ = 2;
  bool lengthRead_ = false;  // the first two bytes are in and checked
  bool inPayload_ = false;
  std::uint8_t opcode_ = 0;
  bool fin_ = false;
  std::uint64_t left_ = 0;
  std::array<std::uint8_t, 4> key_{};
  std::size_t keyPos_ = 0;
  bool inMessage_ = false, text_ = false;
  Utf8Check utf8_;
  std::array<std::uint8_t, 125> ctrl_{};
  std::size_t ctrlLen_ = 0;
  bool ended_ = false;
  std::string* keep_ = nullptr;
  std::uint16_t faultCode_ = 0;
};

}  // namespace orvalent
