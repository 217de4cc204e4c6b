#pragma once
// Our WebSocket client (ws:// and wss://). A connection is bound to the context
// it was opened with: when that ends, the connection is closed at once, without
// the closing handshake. One read and one write may be in flight at a time; run
// them on the connection's executor.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "orvalent/net/engine.hpp"

namespace orvalent::net {

struct WsMessage {
  bool binary = false;
  std::span<const std::uint8_t> data;  // valid until the next read
};

struct WsPiece {
  std::size_t bytes = 0;
  bool messageDone = false;
  bool binary = false;
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  ~WebSocket();

  static constexpr std::chrono::nanoseconds dialLimit = std::chrono::seconds(10);

  // Opens a connection to url on the calling task's executor. Connecting, TLS
  // and the upgrade together take at most limit; the error then names the step.
  static Task<Expected<std::unique_ptr<WebSocket>>> dial(Ctx ctx, std::string url,
                                                         std::chrono::nanoseconds limit = dialLimit);

  asio::any_io_executor executor() const;

  // Largest message accepted (32768 bytes unless set).
  void setReadLimit(std::size_t bytes);

  Task<Expected<WsMessage>> read();
  // Reads the next piece of the current message (or of the next one) into buf.
  Task<Expected<WsPiece>> readSome(std::span<std::uint8_t> buf);
  // Reads and drops payload of the messages that come, text and binary
  // alike; the number of bytes, never 0. Pings and the close are answered.
  // A connection read with it is read with it only.
  Task<Expected<std::size_t>> skipSome();
  Task<Expected<void>> write(std::span<const std::uint8_t> data, bool binary);
  // Sends one message and reads the answer: the time from the send to the
  // answer's first byte, from the kernel's packet stamps where the system
  // keeps them (Linux), else as the program saw it.
  Task<Expected<std::chrono::nanoseconds>> roundTrip(std::span<const std::uint8_t> data, bool binary);

  // Closes at once without the closing handshake; safe to call more than once.
  // Call it on the connection's executor.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

}  // namespace orvalent::net
