// libFuzzer target: the server's WebSocket frame reader. The input is read
// whole and again in pieces whose sizes come from its first bytes; both reads
// must see the same frames and ending, and the same count unless it ends in a fault;
// kept whole, the messages come between the same frames.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "orvalent/base/ws_frames.hpp"

namespace {

using orvalent::FrameReader;

struct Seen {
  std::uint64_t payload = 0;
  std::vector<std::string> events;
};

Seen read(std::vector<std::uint8_t> bytes, std::span<const std::uint8_t> sizes, bool keep) {
  Seen seen;
  FrameReader r(FrameReader::Sender::client, 1 << 16);
  std::string sink;
  if (keep) r.keepMessages(&sink);
  std::size_t at = 0, turn = 0;
  bool ended = false;
  while (at < bytes.size() && !ended) {
    std::size_t n = sizes.empty() ? bytes.size() : std::size_t{sizes[turn++ % sizes.size()]} + 1;
    std::span<std::uint8_t> in(bytes.data() + at, std::min(n, bytes.size() - at));
    for (;;) {
      auto s = r.feed(in);
      if (s.used > in.size()) std::abort();
      if (s.payload > s.used) std::abort();
      seen.payload += s.payload;
      at += s.used;
      in = in.subspan(s.used);
      if (s.got == FrameReader::Got::more) {
        if (!in.empty()) std::abort();  // "more" means all of it was taken
        break;
      }
      if (sink.size() > (1 << 16)) std::abort();  // the limit bounds what is kept
      if (s.got == FrameReader::Got::message) {
        if (!keep) std::abort();
        seen.events.push_back("m" + std::string(r.messageIsText() ? "t" : "b") + sink);
        sink.clear();
        continue;
      }
      auto c = r.control();
      if (c.size() > 125) std::abort();
      std::string e(1, static_cast<char>('0' + static_cast<int>(s.got)));
      if (s.got == FrameReader::Got::fault) {
        if (r.faultCode() != 1002 && r.faultCode() != 1007 && r.faultCode() != 1009) std::abort();
        e += std::to_string(r.faultCode());
      } else {
        e.append(reinterpret_cast<const char*>(c.data()), c.size());
      }
      seen.events.push_back(e);
      if (s.got == FrameReader::Got::close || s.got == FrameReader::Got::fault) {
        if (r.feed(in).used != 0) std::abort();  // nothing is read after the end
        ended = true;
        break;
      }
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t k = std::min<std::size_t>(data[0] % 8, size - 1);
  std::span<const std::uint8_t> sizes(data + 1, k);
  std::vector<std::uint8_t> bytes(data + 1 + k, data + size);
  // Kept messages are read a third time, in pieces, on a copy: reading unmasks in place.
  auto whole = read(bytes, {}, false);
  auto pieces = read(bytes, sizes, false);
  auto kept = read(bytes, sizes, true);
  if (whole.events != pieces.events) std::abort();
  std::vector<std::string> others;
  for (auto& e : kept.events) {
    if (e[0] != 'm') others.push_back(e);
  }
  if (others != whole.events || kept.payload != pieces.payload) std::abort();
  // Up to a fault, only the bytes before the read that brought it count.
  bool fault = !whole.events.empty() && whole.events.back()[0] == '0' + static_cast<int>(FrameReader::Got::fault);
  if (!fault && whole.payload != pieces.payload) std::abort();
  return 0;
}
