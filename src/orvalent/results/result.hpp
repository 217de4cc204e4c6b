#pragma once
// The record of one run: what a test produces, what the store keeps and lists.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvalent/base/error.hpp"
#include "orvalent/results/time.hpp"

namespace orvalent::results {

using Series = std::vector<std::array<double, 2>>;  // [seconds since phase start, value]

struct Ping {
  double median = 0;
  double min = 0;
  double max = 0;
  double jitter = 0;
  std::int64_t samples = 0;
  double p95 = 0;
  double p99 = 0;
  std::int64_t timeouts = 0;
  double seconds = 0;
  results::Series series;

  friend bool operator==(const Ping&, const Ping&) = default;
};

// Round trips measured while a transfer filled the link (ms).
struct Latency {
  double median = 0;
  double p95 = 0;
  double jitter = 0;
  std::int64_t samples = 0;
  std::int64_t timeouts = 0;

  friend bool operator==(const Latency&, const Latency&) = default;
};

struct Transfer {
  double mbps = 0;
  std::int64_t bytes = 0;
  double seconds = 0;
  results::Series series;
  std::optional<results::Latency> latency;  // absent when no probe ran

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

struct UDP {
  std::int64_t sent = 0;
  std::int64_t received = 0;
  double lossPct = 0;
  double upLossPct = 0;
  double downLossPct = 0;
  std::int64_t outOfOrder = 0;
  std::int64_t duplicates = 0;
  double rttMedian = 0;
  double rttMin = 0;
  double rttMax = 0;
  double jitter = 0;
  std::int64_t rate = 0;
  std::int64_t size = 0;
  double seconds = 0;

  friend bool operator==(const UDP&, const UDP&) = default;
};

struct Result {
  std::string id;
  Time created;
  std::string client;
  std::vector<std::string> tests;
  std::string proto;
  std::int64_t port = 0;
  std::int64_t streams = 0;
  double durationSec = 0;
  std::string mode;
  std::optional<results::Ping> ping;
  std::optional<Transfer> download;
  std::optional<Transfer> upload;
  std::optional<results::UDP> udp;
  std::string server;
  // The person's words on the result; empty when none.
  std::string note;

  // The store's acceptance check; sets an empty Client to "web" first.
  Expected<void> validate();

  friend bool operator==(const Result&, const Result&) = default;
};

// Whether text is a device identifier: 16 to 32 ASCII letters or digits.
bool validDevice(std::string_view text);
// Whether text is a stored result's identifier: 10 ASCII letters or digits.
bool validResultId(std::string_view text);
// Whether text may be a result's note: valid UTF-8, at most noteLimit
// characters, no control characters.
inline constexpr std::size_t noteLimit = 200;
bool validNote(std::string_view text);

// JSON forms. Reading fails for values of the wrong type and never throws; text
// is written through encodeJson, which refuses numbers that are not finite.
nlohmann::ordered_json toJson(const Result& r);
nlohmann::ordered_json toJson(const Ping& p);
nlohmann::ordered_json toJson(const Latency& l);
nlohmann::ordered_json toJson(const Transfer& t);
nlohmann::ordered_json toJson(const UDP& u);
Expected<void> fromJson(const nlohmann::ordered_json& in, Result& r);
Expected<void> fromJson(const nlohmann::ordered_json& in, Ping& p);
Expected<void> fromJson(const nlohmann::ordered_json& in, Latency& l);
Expected<void> fromJson(const nlohmann::ordered_json& in, Transfer& t);
Expected<void> fromJson(const nlohmann::ordered_json& in, UDP& u);

Expected<std::string> encodeResult(const Result& r);
Expected<Result> decodeResult(std::string_view text);

}  // namespace orvalent::results
