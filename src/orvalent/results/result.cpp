#include "orvalent/results/result.hpp"

#include "orvalent/base/json.hpp"

namespace orvalent::results {

using jsonread::get;

namespace {

template <class Record>
Expected<void> optionalRecord(const Json& in, std::string_view key, std::optional<Record>& out) {
  const Json* v = findKey(in, key);
  if (v == nullptr || v->is_null()) return {};
  Record rec = out.value_or(Record{});
  ORV_TRY(fromJSON(*v, rec));
  out = std::move(rec);
  return {};
}

}  // namespace

Json toJSON(const Ping& p) {
  Json j = Json::object();
  j["median"] = p.Median;
  j["min"] = p.Min;
  j["max"] = p.Max;
  j["jitter"] = p.Jitter;
  j["samples"] = p.Samples;
  if (p.P95 != 0) j["p95"] = p.P95;
  if (p.P99 != 0) j["p99"] = p.P99;
  if (p.Timeouts != 0) j["timeouts"] = p.Timeouts;
  if (p.Seconds != 0) j["seconds"] = p.Seconds;
  if (!p.Series.empty()) j["series"] = seriesJSON(p.Series);
  return j;
}

Json toJSON(const Latency& l) {
  Json j = Json::object();
  j["median"] = l.Median;
  j["p95"] = l.P95;
  j["jitter"] = l.Jitter;
  j["samples"] = l.Samples;
  j["timeouts"] = l.Timeouts;
  return j;
}

Json toJSON(const Transfer& t) {
  Json j = Json::object();
  j["mbps"] = t.Mbps;
  j["bytes"] = t.Bytes;
  j["seconds"] = t.Seconds;
  if (!t.Series.empty()) j["series"] = seriesJSON(t.Series);
  if (t.Latency) j["latency"] = toJSON(*t.Latency);
  return j;
}

Json toJSON(const UDP& u) {
  Json j = Json::object();
  j["sent"] = u.Sent;
  j["received"] = u.Received;
  j["lossPct"] = u.LossPct;
  j["upLossPct"] = u.UpLossPct;
  j["downLossPct"] = u.DownLossPct;
  j["outOfOrder"] = u.OutOfOrder;
  j["duplicates"] = u.Duplicates;
  j["rttMedian"] = u.RTTMedian;
  j["rttMin"] = u.RTTMin;
  j["rttMax"] = u.RTTMax;
  j["jitter"] = u.Jitter;
  j["rate"] = u.Rate;
  j["size"] = u.Size;
  j["seconds"] = u.Seconds;
  return j;
}

Json toJSON(const Result& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["created"] = formatRFC3339(r.Created);
  j["client"] = r.Client;
  j["tests"] = r.Tests;
  j["proto"] = r.Proto;
  j["port"] = r.Port;
  j["streams"] = r.Streams;
  j["durationSec"] = r.DurationSec;
  j["mode"] = r.Mode;
  if (r.Ping) j["ping"] = toJSON(*r.Ping);
  if (r.Download) j["download"] = toJSON(*r.Download);
  if (r.Upload) j["upload"] = toJSON(*r.Upload);
  if (r.UDP) j["udp"] = toJSON(*r.UDP);
  j["server"] = r.Server;
  return j;
}

Expected<void> fromJSON(const Json& in, Ping& p) {
  ORV_TRY(jsonread::expectObject(in, "ping"));
  ORV_TRY(get(in, "median", p.Median));
  ORV_TRY(get(in, "min", p.Min));
  ORV_TRY(get(in, "max", p.Max));
  ORV_TRY(get(in, "jitter", p.Jitter));
  ORV_TRY(get(in, "samples", p.Samples));
  ORV_TRY(get(in, "p95", p.P95));
  ORV_TRY(get(in, "p99", p.P99));
  ORV_TRY(get(in, "timeouts", p.Timeouts));
  ORV_TRY(get(in, "seconds", p.Seconds));
  ORV_TRY(get(in, "series", p.Series));
  return {};
}

Expected<void> fromJSON(const Json& in, Latency& l) {
  ORV_TRY(jsonread::expectObject(in, "latency"));
  ORV_TRY(get(in, "median", l.Median));
  ORV_TRY(get(in, "p95", l.P95));
  ORV_TRY(get(in, "jitter", l.Jitter));
  ORV_TRY(get(in, "samples", l.Samples));
  ORV_TRY(get(in, "timeouts", l.Timeouts));
  return {};
}

Expected<void> fromJSON(const Json& in, Transfer& t) {
  ORV_TRY(jsonread::expectObject(in, "transfer"));
  ORV_TRY(get(in, "mbps", t.Mbps));
  ORV_TRY(get(in, "bytes", t.Bytes));
  ORV_TRY(get(in, "seconds", t.Seconds));
  ORV_TRY(get(in, "series", t.Series));
  ORV_TRY(optionalRecord(in, "latency", t.Latency));
  return {};
}

Expected<void> fromJSON(const Json& in, UDP& u) {
  ORV_TRY(jsonread::expectObject(in, "udp"));
  ORV_TRY(get(in, "sent", u.Sent));
  ORV_TRY(get(in, "received", u.Received));
  ORV_TRY(get(in, "lossPct", u.LossPct));
  ORV_TRY(get(in, "upLossPct", u.UpLossPct));
  ORV_TRY(get(in, "downLossPct", u.DownLossPct));
  ORV_TRY(get(in, "outOfOrder", u.OutOfOrder));
  ORV_TRY(get(in, "duplicates", u.Duplicates));
  ORV_TRY(get(in, "rttMedian", u.RTTMedian));
  ORV_TRY(get(in, "rttMin", u.RTTMin));
  ORV_TRY(get(in, "rttMax", u.RTTMax));
  ORV_TRY(get(in, "jitter", u.Jitter));
  ORV_TRY(get(in, "rate", u.Rate));
  ORV_TRY(get(in, "size", u.Size));
  ORV_TRY(get(in, "seconds", u.Seconds));
  return {};
}

Expected<void> fromJSON(const Json& in, Result& r) {
  ORV_TRY(jsonread::expectObject(in, "result"));
  ORV_TRY(get(in, "id", r.ID));
  std::string created;
  bool hasCreated = false;
  if (const Json* v = findKey(in, "created"); v != nullptr && !v->is_null()) {
    ORV_TRY(get(in, "created", created));
    hasCreated = true;
  }
  if (hasCreated) {
    auto t = parseRFC3339(created);
    if (!t) return std::unexpected(t.error());
    r.Created = *t;
  }
  ORV_TRY(get(in, "client", r.Client));
  ORV_TRY(get(in, "tests", r.Tests));
  ORV_TRY(get(in, "proto", r.Proto));
  ORV_TRY(get(in, "port", r.Port));
  ORV_TRY(get(in, "streams", r.Streams));
  ORV_TRY(get(in, "durationSec", r.DurationSec));
  ORV_TRY(get(in, "mode", r.Mode));
  ORV_TRY(optionalRecord(in, "ping", r.Ping));
  ORV_TRY(optionalRecord(in, "download", r.Download));
  ORV_TRY(optionalRecord(in, "upload", r.Upload));
  ORV_TRY(optionalRecord(in, "udp", r.UDP));
  ORV_TRY(get(in, "server", r.Server));
  return {};
}

Expected<std::string> EncodeResult(const Result& r) { return encodeJSON(toJSON(r)); }

Expected<Result> DecodeResult(std::string_view text) {
  auto j = parseJSON(text);
  if (!j) return std::unexpected(j.error());
  Result r;
  ORV_TRY(fromJSON(*j, r));
  return r;
}

}  // namespace orvalent::results
