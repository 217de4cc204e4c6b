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
  double Median = 0;
  double Min = 0;
  double Max = 0;
  double Jitter = 0;
  std::int64_t Samples = 0;
  double P95 = 0;
  double P99 = 0;
  std::int64_t Timeouts = 0;
  double Seconds = 0;
  results::Series Series;

  friend bool operator==(const Ping&, const Ping&) = default;
};

// Round trips measured while a transfer filled the link (ms).
struct Latency {
  double Median = 0;
  double P95 = 0;
  double Jitter = 0;
  std::int64_t Samples = 0;
  std::int64_t Timeouts = 0;

  friend bool operator==(const Latency&, const Latency&) = default;
};

struct Transfer {
  double Mbps = 0;
  std::int64_t Bytes = 0;
  double Seconds = 0;
  results::Series Series;
  std::optional<results::Latency> Latency;  // absent when no probe ran

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

struct UDP {
  std::int64_t Sent = 0;
  std::int64_t Received = 0;
  double LossPct = 0;
  double UpLossPct = 0;
  double DownLossPct = 0;
  std::int64_t OutOfOrder = 0;
  std::int64_t Duplicates = 0;
  double RTTMedian = 0;
  double RTTMin = 0;
  double RTTMax = 0;
  double Jitter = 0;
  std::int64_t Rate = 0;
  std::int64_t Size = 0;
  double Seconds = 0;

  friend bool operator==(const UDP&, const UDP&) = default;
};

struct Result {
  std::string ID;
  Time Created;
  std::string Client;
  std::vector<std::string> Tests;
  std::string Proto;
  std::int64_t Port = 0;
  std::int64_t Streams = 0;
  double DurationSec = 0;
  std::string Mode;
  std::optional<results::Ping> Ping;
  std::optional<Transfer> Download;
  std::optional<Transfer> Upload;
  std::optional<results::UDP> UDP;
  std::string Server;

  // The store's acceptance check; sets an empty Client to "web" first.
  Expected<void> Validate();

  friend bool operator==(const Result&, const Result&) = default;
};

// Whether text is a device identifier: 16 to 32 ASCII letters or digits.
bool ValidDevice(std::string_view text);
// Whether text is a stored result's identifier: 10 ASCII letters or digits.
bool ValidResultID(std::string_view text);

// JSON forms. Reading fails for values of the wrong type and never throws; text
// is written through encodeJSON, which refuses numbers that are not finite.
nlohmann::ordered_json toJSON(const Result& r);
nlohmann::ordered_json toJSON(const Ping& p);
nlohmann::ordered_json toJSON(const Latency& l);
nlohmann::ordered_json toJSON(const Transfer& t);
nlohmann::ordered_json toJSON(const UDP& u);
Expected<void> fromJSON(const nlohmann::ordered_json& in, Result& r);
Expected<void> fromJSON(const nlohmann::ordered_json& in, Ping& p);
Expected<void> fromJSON(const nlohmann::ordered_json& in, Latency& l);
Expected<void> fromJSON(const nlohmann::ordered_json& in, Transfer& t);
Expected<void> fromJSON(const nlohmann::ordered_json& in, UDP& u);

Expected<std::string> EncodeResult(const Result& r);
Expected<Result> DecodeResult(std::string_view text);

}  // namespace orvalent::results
