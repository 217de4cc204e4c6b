/*
 * Hands out callbacks that append what they are told to vectors in the recorder. The callbacks
 * capture the recorder's address, so it must outlive the session that holds them. Appends take the
 * recorder's mutex, so a test may read while callbacks still arrive on another thread, as long as
 * it locks too.
 */
#pragma once
// Records what a session tells its hooks, for tests to read under mu.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvalent/client/hooks.hpp"
#include "orvalent/client/session.hpp"

namespace orvalent::testing {

// One throughput report, with the direction already turned to text.
struct Tick {
  std::string dir;
  double mbps;
  std::chrono::nanoseconds elapsed;
  std::optional<results::Latency> latency;
};

// The throughput hooks; decide() may end the phase or the run from a tick.
struct Recorder {
  std::mutex mu;
  std::vector<Tick> ticks;
  std::vector<std::chrono::nanoseconds> phaseTicks;
  std::vector<std::string> connecting;
  std::vector<std::pair<std::string, results::Transfer>> done;
  std::function<void(const std::vector<Tick>&)> decide;

  client::Hooks hooks() {
    client::Hooks h;
    h.throughput = [this](client::Direction d, double mbps, std::chrono::nanoseconds e,
                          const std::optional<results::Latency>& latency) {
      std::lock_guard lock(mu);
      ticks.push_back({std::string(client::toText(d)), mbps, e, latency});
      // Runs with mu held, so decide must not lock mu itself; it gets the ticks so far, the new
      // one last.
      if (decide) decide(ticks);
    };
    h.connecting = [this](client::Direction d, std::int64_t k, std::int64_t n) {
      std::lock_guard lock(mu);
      // Stored as text, so k = 2 of n = 4 ends in " 2/4".
      connecting.push_back(std::string(client::toText(d)) + " " + std::to_string(k) + "/" + std::to_string(n));
    };
    h.transferDone = [this](client::Direction d, const results::Transfer& t) {
      std::lock_guard lock(mu);
      done.emplace_back(std::string(client::toText(d)), t);
    };
    return h;
  }
  client::TickFn tick() {
    return [this](std::chrono::nanoseconds e) {
      std::lock_guard lock(mu);
      phaseTicks.push_back(e);
    };
  }
};

// The Ping and Phase hooks of a run.
struct PingRecord {
  std::mutex mu;
  std::vector<client::PingStats> live, final;
  std::vector<std::pair<std::chrono::nanoseconds, double>> phases;

  client::Hooks hooks() {
    client::Hooks h;
    h.ping = [this](const client::PingStats& s, bool f) {
      std::lock_guard lock(mu);
      (f ? final : live).push_back(s);
    };
    h.phase = [this](const std::string& name, std::chrono::nanoseconds e, double p) {
      std::lock_guard lock(mu);
      // Reports of other phases are dropped.
      if (name == "Ping") phases.emplace_back(e, p);
    };
    return h;
  }
};

}  // namespace orvalent::testing
