#pragma once
// Upload bytes counted when the peer has acknowledged them, not when they were
// handed to the socket: what sits in a send buffer has not reached anybody,
// and on a slow link the buffers hold seconds of data that come and go.
//
// Each body being sent registers its socket; the total is what finished
// bodies delivered plus, for each body still going out, the payload bytes the
// peer's TCP has acknowledged so far (the kernel's count, less the request
// head), never more than was written. Where the system cannot say (an old
// kernel, Wine), a body counts what was written to its socket.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "orvalent/net/native_socket.hpp"

namespace orvalent::net {

// Bytes of the connection's outgoing stream the peer has acknowledged since it
// opened (Linux: TCP_INFO's bytes acknowledged; Windows: SIO_TCP_INFO's bytes
// out less those retransmitted and those in flight). Nothing where the system
// does not tell.
std::optional<std::int64_t> acknowledgedBytes(NativeSocket s);

// The largest segment the connection sends (Linux: TCP_MAXSEG); 0 where the
// system does not say. A write that ends inside a segment leaves a short one
// behind, pushed out on its own: on loopback, writes of 64 KiB sent two
// packets each and cost the receiver a quarter more.
std::size_t segmentBytes(NativeSocket s);

// step cut down to whole segments, or step itself when no segment fits.
inline std::size_t wholeSegments(std::size_t step, std::size_t segment) {
  return segment == 0 || segment > step ? step : step / segment * segment;
}

class Delivered : public std::enable_shared_from_this<Delivered> {
 public:
  class Body;

  static std::shared_ptr<Delivered> make() { return std::shared_ptr<Delivered>(new Delivered()); }

  // Payload bytes delivered so far; any thread.
  std::int64_t total() const;

  // A body about to go out on s, after a head of headBytes on the same
  // socket. Keep it until the body has gone out and been answered, and end it
  // (destroy it) before the socket closes.
  std::unique_ptr<Body> start(NativeSocket s, std::int64_t headBytes);

 private:
  Delivered() = default;
  struct Entry {
    NativeSocket socket;
    std::int64_t base;      // the kernel's acknowledged count before the head, or -1
    std::int64_t head;
    std::atomic<std::int64_t> written{0};
  };
  std::int64_t deliveredOf(const Entry& e) const;

  mutable std::mutex mu_;  // held while a socket is asked, so it cannot close meanwhile
  std::vector<std::shared_ptr<Entry>> live_;
  std::int64_t finished_ = 0;

 public:
  class Body {
   public:
    ~Body();
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    // n more payload bytes are in the socket's hands.
    void wrote(std::int64_t n) { entry_->written.fetch_add(n, std::memory_order_relaxed); }

   private:
    friend class Delivered;
    Body(std::shared_ptr<Delivered> owner, std::shared_ptr<Entry> entry)
        : owner_(std::move(owner)), entry_(std::move(entry)) {}
    std::shared_ptr<Delivered> owner_;
    std::shared_ptr<Entry> entry_;
  };
};

using DeliveredPtr = std::shared_ptr<Delivered>;

}  // namespace orvalent::net
