/*
 * Declares the coroutine that runs and measures one download or upload over HTTP or WebSocket
 * streams.
 */
#pragma once
// Throughput: one direction of a transfer phase.
#include <chrono>
#include <string>

#include "orvalent/client/session.hpp"

namespace orvalent::client {

// settings and hooks are taken by reference and must outlive the task.
net::Task<Expected<results::Transfer>> transfer(net::Ctx ctx, net::SignalPtr finish, net::HttpClientPtr client,
                                                Direction direction, std::chrono::nanoseconds total, TickFn tick,
                                                const Settings& settings, const Hooks& hooks);

}  // namespace orvalent::client
