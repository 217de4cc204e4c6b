#pragma once
// Download and upload stream sets over WebSocket: all connections of a set are
// opened at once before anything is measured, and all close at once when the
// stream context ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvalent/client/measure.hpp"
#include "orvalent/net/task_scope.hpp"
#include "orvalent/net/websocket.hpp"

namespace orvalent::client {

inline constexpr std::size_t downloadMessageLimit = 2097152;  // 2 MiB
inline constexpr std::size_t uploadMessageBytes = 262144;     // 256 KiB

// (connections open so far, connections wanted)
using ConnectedFn = std::function<void(std::int64_t connected, std::int64_t total)>;

// Opens one connection; tests replace it to make chosen streams fail.
using Dialer = std::function<net::Task<Expected<std::unique_ptr<net::WebSocket>>>(net::Ctx ctx, std::string url,
                                                                                 std::int64_t stream)>;

// Dials n connections at once, each bound to ctx, and waits for every dial.
// When any failed: closes those that opened and reports the first failed
// stream in stream order ("WebSocket stream 3: ..."). connected may be empty.
net::Task<Expected<std::vector<net::WebSocketPtr>>> dialAll(net::Ctx ctx, std::string url, std::int64_t n,
                                                            ConnectedFn connected, Dialer dial = {});

// Closes each connection at once, without the closing handshake, and lets it
// go on its own executor.
void closeAll(std::vector<net::WebSocketPtr> conns);

// Dial the set bound to the scope's context, then read or write on it from
// tasks of the scope until the scope ends.
net::Task<Expected<ByteCount>> wsDownload(net::TaskScopePtr scope, std::string base, std::int64_t n,
                                          ConnectedFn connected);
net::Task<Expected<ByteCount>> wsUpload(net::TaskScopePtr scope, std::string base, std::int64_t n,
                                        ConnectedFn connected);

// The running total in an upload report ({"b": bytes}), or none when the
// message is to be ignored (binary, not JSON, "b" not an integer).
std::optional<std::int64_t> uploadReport(bool binary, std::span<const std::uint8_t> data);

}  // namespace orvalent::client
