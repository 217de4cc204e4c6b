/*
 * Tests FrameReader, an incremental reader of WebSocket frames, against byte streams built here. A
 * test describes frames, wire turns them into bytes, and feed hands these to a reader in pieces of
 * a chosen size and gathers what it reports into an Outcome. The same stream is read in several
 * piece sizes, because the result must not depend on where reads split it. The tests cover payload
 * counts and whole messages, then the faults with their close codes, the rules for a server's
 * frames, the message limit and the accepted close codes.
 */
#include "orvalent/base/ws_frames.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvalent {
namespace {

// The defaults describe a final, masked binary frame, so a test names only what differs. Many
// tests fill the fields by position, as in {1, "gr", false}, so their order must stay.
struct Frame {
  int opcode = 2;
  std::string payload;
  bool fin = true;
  bool masked = true;
  int lengthForm = 0;  // 0: the shortest; 126 or 127 to force a longer one
  int rsv = 0;         // the three reserved bits, as 0x70 would set them all
};

// Encodes one frame even when it breaks the protocol, which the refusal tests need. A masked "ok"
// becomes 0x82, 0x82, the four key bytes and two masked bytes.
std::string wire(const Frame& f) {
  std::string out;
  out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | f.rsv | f.opcode));
  const std::uint64_t n = f.payload.size();
  const char m = f.masked ? '\x80' : '\0';
  // Picks the shortest length form unless one is forced: 125 fits the second byte, 126 needs the
  // 16-bit form and 65536 the 64-bit one.
  int form = f.lengthForm ? f.lengthForm : n < 126 ? 0 : n < 65536 ? 126 : 127;
  if (form == 0) {
    out.push_back(static_cast<char>(m | static_cast<char>(n)));
  } else if (form == 126) {
    out.push_back(static_cast<char>(m | 126));
    // Lengths go out with the high byte first: 300 becomes 0x01 0x2C.
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  const char key[4] = {'\x9a', '\x3c', '\x51', '\xe7'};
  if (f.masked) out.append(key, 4);
  // Masking is an XOR with the key byte at i % 4, so the reader undoes it with the same operation.
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(f.payload[i] ^ (f.masked ? key[i % 4] : 0)));
  return out;
}

std::string wire(const std::vector<Frame>& frames) {
  std::string out;
  for (const auto& f : frames) out += wire(f);
  return out;
}

// The code comes first, high byte leading, then the reason: 1000 gives 0x03 0xE8.
std::string closeBody(std::uint16_t code, std::string reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// What a reader reported over a whole stream. An empty close or fault means that none came,
// whereas a close holding an empty string is a close frame without a body.
struct Outcome {
  std::uint64_t payload = 0;
  std::vector<std::string> pings;
  int pongs = 0;
  std::optional<std::string> close;
  std::optional<std::uint16_t> fault;
  bool readPastTheEnd = false;
  std::vector<std::pair<bool, std::string>> messages;  // text?, payload; when kept
};

// Feeds bytes to a reader in pieces of at most chunk, as reads would bring them.
Outcome feed(std::string bytes, std::size_t chunk, FrameReader r = FrameReader(), bool keep = false) {
  Outcome o;
  std::string sink;
  if (keep) r.keepMessages(&sink);
  // The reader takes writable bytes. As bytes was passed by value, a change made in place stays
  // out of the caller's string, which the tests feed again.
  std::span<std::uint8_t> all(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  std::size_t at = 0;
  while (at < all.size()) {
    auto in = all.subspan(at, std::min(chunk, all.size() - at));
    // One piece can hold several frames, so the rest of it is fed again until the reader asks for
    // more.
    for (;;) {
      auto s = r.feed(in);
      o.payload += s.payload;
      in = in.subspan(s.used);
      at += s.used;
      auto c = r.control();
      std::string control(reinterpret_cast<const char*>(c.data()), c.size());
      if (s.got == FrameReader::Got::more) break;
      if (s.got == FrameReader::Got::ping) o.pings.push_back(control);
      if (s.got == FrameReader::Got::pong) ++o.pongs;
      if (s.got == FrameReader::Got::message) {
        // The sink holds exactly this message now; it is cleared at once so that the next one
        // starts empty.
        o.messages.emplace_back(r.messageIsText(), sink);
        sink.clear();
      }
      if (s.got == FrameReader::Got::close) o.close = control;
      if (s.got == FrameReader::Got::fault) o.fault = r.faultCode();
      if (o.close || o.fault) {
        // Whatever follows is never read.
        std::uint8_t more[6] = {0x82, 0x80, 1, 2, 3, 4};
        // These six bytes are a complete, empty, masked binary frame. A reader that has reported a
        // close or a fault must use none of them.
        o.readPastTheEnd = r.feed(more).used != 0;
        return o;
      }
    }
  }
  return o;
}

TEST(FrameReader, CountsEveryPayloadByteWhereverTheReadsSplitIt) {
  std::vector<Frame> frames;
  std::uint64_t want = 0;
  std::vector<std::pair<bool, std::string>> messages;
  // The sizes sit on both sides of the points where the length form changes: 125 and 126, 65535
  // and 65536.
  for (std::size_t n : {0, 1, 125, 126, 65535, 65536, 70000}) {
    std::string m(n, 'u');
    // A last byte that differs from the filler shows up a message that is cut short or shifted.
    if (n > 0) m[n - 1] = static_cast<char>(n % 251);
    frames.push_back({2, m});
    messages.emplace_back(false, m);
    want += n;
  }
  // A text message in three frames that split characters, with control frames between.
  frames.push_back({9, "are you there"});
  frames.push_back({1, "gr\xC3", false});
  frames.push_back({9, ""});
  frames.push_back({0, "\xBC\xC3\x9F" "e \xE2\x82", false});
  frames.push_back({10, "late"});
  frames.push_back({0, "\xAC \xF0\x9F\x98\x80", true});
  // Only data frames count towards the payload: the three text fragments have 3, 7 and 6 bytes,
  // and the pings and the pong between them add nothing.
  want += 3 + 7 + 6;
  frames.push_back({2, std::string(300, 'v'), false});
  frames.push_back({0, std::string(5, 'w'), true});
  want += 305;
  messages.emplace_back(true, "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80");
  messages.emplace_back(false, std::string(300, 'v') + std::string(5, 'w'));
  frames.push_back({8, closeBody(1000, "done")});
  // A server's frames are the same, unmasked.
  std::vector<Frame> unmasked = frames;
  // The reader refuses frames masked the wrong way for their sender, so each direction needs its
  // own bytes.
  for (auto& f : unmasked) f.masked = false;
  for (auto from : {FrameReader::Sender::client, FrameReader::Sender::server}) {
  const std::string bytes = wire(from == FrameReader::Sender::client ? frames : unmasked);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{13}, std::size_t{4096},
                            bytes.size()}) {
    SCOPED_TRACE(std::to_string(chunk) + (from == FrameReader::Sender::client ? " from a client" : " from a server"));
    // The limit equals the longest message, so this also shows that a message of exactly the limit
    // passes.
    auto o = feed(bytes, chunk, FrameReader(from, 70000));
    EXPECT_FALSE(o.fault) << *o.fault;
    EXPECT_EQ(o.payload, want);
    EXPECT_EQ(o.pings, (std::vector<std::string>{"are you there", ""}));
    EXPECT_EQ(o.pongs, 1);
    EXPECT_EQ(o.close, closeBody(1000, "done"));
    EXPECT_FALSE(o.readPastTheEnd);
    // Without a sink the reader only counts; it reports no finished messages.
    EXPECT_TRUE(o.messages.empty());
    // Kept, every message comes whole and unmasked, of its kind, between the same control frames.
    auto kept = feed(bytes, chunk, FrameReader(from, 70000), true);
    EXPECT_FALSE(kept.fault) << *kept.fault;
    EXPECT_EQ(kept.payload, want);
    EXPECT_EQ(kept.messages, messages);
    EXPECT_EQ(kept.pings, o.pings);
    EXPECT_EQ(kept.close, o.close);
  }
  }
}

TEST(FrameReader, LeavesBinaryPayloadAsItCame) {
  std::string bytes = wire(std::vector<Frame>{{2, std::string(1000, 'b')}, {2, std::string(70000, 'c')}});
  const std::string before = bytes;
  FrameReader r;
  auto s = r.feed({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_EQ(s.got, FrameReader::Got::more);
  EXPECT_EQ(s.used, bytes.size());
  EXPECT_EQ(s.payload, 71000u);
  // When nothing is kept, a binary payload is left masked in the buffer, so the bytes must equal
  // the copy taken before.
  EXPECT_EQ(bytes, before);
}

struct Bad {
  const char* name;
  std::string bytes;
  std::uint16_t code;
};

TEST(FrameReader, RefusesWhatTheProtocolForbids) {
  const std::string ok = wire(Frame{2, "ok"});
  // The first 14 bytes are the whole header: two fixed bytes, eight of length and four of key.
  // Byte 2 is the highest length byte, so 0x80 there sets the top bit.
  std::string msbLength = wire(Frame{2, std::string(70000, 'x')}).substr(0, 14);
  msbLength[2] = '\x80';
  // Protocol errors expect 1002 and invalid UTF-8 expects 1007. The long close has 2 bytes of code
  // and 124 of reason, 126 in all, one more than a control frame may carry.
  const std::vector<Bad> cases = {
      {"unmasked", wire(Frame{.payload = "x", .masked = false}), 1002},
      {"reserved bit", wire(Frame{.payload = "x", .rsv = 0x40}), 1002},
      {"reserved bits", wire(Frame{.payload = "x", .rsv = 0x70}), 1002},
      {"data opcode 3", wire(Frame{.opcode = 3}), 1002},
      {"control opcode 11", wire(Frame{.opcode = 11}), 1002},
      {"continuation first", wire(Frame{.opcode = 0, .payload = "x"}), 1002},
      {"new message inside one", wire(std::vector<Frame>{{2, "a", false}, {2, "b"}}), 1002},
      {"text inside binary", wire(std::vector<Frame>{{2, "a", false}, {1, "b"}}), 1002},
      {"fragmented ping", wire(Frame{.opcode = 9, .payload = "p", .fin = false}), 1002},
      {"long ping", wire(Frame{9, std::string(126, 'p')}), 1002},
      {"long close", wire(Frame{8, closeBody(1000, std::string(124, 'r'))}), 1002},
      {"16-bit length under 126", wire(Frame{.payload = std::string(125, 'x'), .lengthForm = 126}), 1002},
      {"64-bit length under 65536", wire(Frame{.payload = std::string(65535, 'x'), .lengthForm = 127}), 1002},
      {"64-bit length with its top bit", msbLength, 1002},
      {"close of one byte", wire(Frame{8, "\x03"}), 1002},
      {"close reason not UTF-8", wire(Frame{8, closeBody(1000, "\xC3(")}), 1007},
      {"overlong two bytes", ok + wire(Frame{1, "\xC0\x80"}), 1007},
      {"overlong three bytes", wire(Frame{1, "\xE0\x80\xAF"}), 1007},
      {"surrogate", wire(Frame{1, "a\xED\xA0\x80"}), 1007},
      {"above U+10FFFF", wire(Frame{1, "\xF4\x90\x80\x80"}), 1007},
      {"byte FF", wire(Frame{1, "\xFF"}), 1007},
      {"lone continuation byte", wire(Frame{1, "abc\x80"}), 1007},
      {"message ends inside a character", wire(std::vector<Frame>{{1, "\xE2", false}, {0, "\x82"}}), 1007},
  };
  for (const auto& c : cases) {
    // Single bytes make the reader find the fault across calls; the full size lets it see
    // everything at once.
    for (std::size_t chunk : {std::size_t{1}, c.bytes.size()}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(chunk) + (keep ? ", kept" : ""));
      auto o = feed(c.bytes, chunk, FrameReader(), keep);
      ASSERT_TRUE(o.fault);
      EXPECT_EQ(*o.fault, c.code);
      EXPECT_FALSE(o.close);
      EXPECT_FALSE(o.readPastTheEnd);
    }
    }
  }
}

TEST(FrameReader, HoldsAServerToItsRulesAndMessagesToTheLimit) {
  const FrameReader fromServer(FrameReader::Sender::server, 1000);
  const std::vector<Bad> cases = {
      {"masked by a server", wire(Frame{.payload = "x"}), 1002},
      {"one frame over the limit", wire(Frame{.payload = std::string(1001, 'x'), .masked = false}), 1009},
      {"fragments over the limit",
       wire(std::vector<Frame>{{.opcode = 1, .payload = std::string(600, 't'), .fin = false, .masked = false},
                               {.opcode = 9, .payload = "p", .masked = false},
                               {.opcode = 0, .payload = std::string(401, 't'), .masked = false}}),
       1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool keep : {false, true}) {
      // feed takes the reader by value, so each run starts from an unused copy of fromServer.
      auto o = feed(c.bytes, 7, fromServer, keep);
      EXPECT_EQ(o.fault, std::optional<std::uint16_t>(c.code));
      EXPECT_FALSE(o.readPastTheEnd);
      // The fragments add up to 600 + 401 = 1001 bytes, one over the limit, so no message may be
      // handed over.
      EXPECT_TRUE(o.messages.empty());
    }
  }
  // The limit is per message: two of it in a row pass.
  auto o = feed(wire(std::vector<Frame>{{.payload = std::string(1000, 'a'), .masked = false},
                                        {.opcode = 1, .payload = std::string(400, 'b'), .fin = false, .masked = false},
                                        {.opcode = 0, .payload = std::string(600, 'b'), .masked = false}}),
                64, fromServer);
  EXPECT_FALSE(o.fault) << *o.fault;
  // The second message is 400 + 600 bytes; it passes only if the count starts again at each
  // message.
  EXPECT_EQ(o.payload, 2000u);
}

TEST(FrameReader, TakesOnlyCloseCodesThatMayBeSent) {
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1011, 1014, 3000, 4999}) {
    SCOPED_TRACE(code);
    auto o = feed(wire(Frame{8, closeBody(static_cast<std::uint16_t>(code), "bye")}), 3);
    EXPECT_EQ(o.close, closeBody(static_cast<std::uint16_t>(code), "bye"));
  }
  // A close frame may have no body at all; a body of one byte is refused in the test above.
  EXPECT_EQ(feed(wire(Frame{8, ""}), 1).close, "");
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000, 65535}) {
    SCOPED_TRACE(code);
    auto o = feed(wire(Frame{8, closeBody(static_cast<std::uint16_t>(code))}), 3);
    EXPECT_EQ(o.fault, std::optional<std::uint16_t>(1002));
  }
}

}  // namespace
}  // namespace orvalent
