/*
 * Turns a test record into JSON and back, as one pair of overloads for each record type. The
 * Result overloads are the outer layer: they handle the plain fields themselves and pass each test
 * that is present to its own overload, and Transfer does the same with its latency. Writing cannot
 * fail until encodeResult turns the finished tree into text. Reading stops at the first field that
 * fails and passes that error up through the nested calls to decodeResult.
 */
#include "orvalent/results/result.hpp"

#include "orvalent/base/json.hpp"

namespace orvalent::results {

using jsonread::get;

namespace {

// Reads a nested record that may be missing. An absent key and an explicit null both count as
// success and leave out untouched. The overload of fromJson is picked by the type of Record, so a
// new nested type needs its own overload.
template <class Record>
Expected<void> optionalRecord(const Json& in, std::string_view key, std::optional<Record>& out) {
  const Json* v = findKey(in, key);
  if (v == nullptr || v->is_null()) return {};
  // Parsing goes into a working copy, because fromJson fills its target field by field; if it
  // fails halfway, out still holds what it had before.
  Record rec = out.value_or(Record{});
  ORV_TRY(fromJson(*v, rec));
  out = std::move(rec);
  return {};
}

}  // namespace

Json toJson(const Ping& p) {
  Json j = Json::object();
  j["median"] = p.median;
  j["min"] = p.min;
  j["max"] = p.max;
  j["jitter"] = p.jitter;
  j["samples"] = p.samples;
  // From here on a key appears only for a non-zero or non-empty value, so a reader cannot tell a
  // measured zero from one never set. Latency differs: it writes "timeouts" even when it is 0.
  if (p.p95 != 0) j["p95"] = p.p95;
  if (p.p99 != 0) j["p99"] = p.p99;
  if (p.timeouts != 0) j["timeouts"] = p.timeouts;
  if (p.seconds != 0) j["seconds"] = p.seconds;
  if (!p.series.empty()) j["series"] = seriesJson(p.series);
  return j;
}

Json toJson(const Latency& l) {
  Json j = Json::object();
  j["median"] = l.median;
  j["p95"] = l.p95;
  j["jitter"] = l.jitter;
  j["samples"] = l.samples;
  j["timeouts"] = l.timeouts;
  return j;
}

Json toJson(const Transfer& t) {
  Json j = Json::object();
  j["mbps"] = t.mbps;
  j["bytes"] = t.bytes;
  j["seconds"] = t.seconds;
  if (!t.series.empty()) j["series"] = seriesJson(t.series);
  if (t.latency) j["latency"] = toJson(*t.latency);
  return j;
}

Json toJson(const UDP& u) {
  Json j = Json::object();
  j["sent"] = u.sent;
  j["received"] = u.received;
  // Loss figures go out unchanged, including the -1 that the CSV export turns into an empty cell.
  j["lossPct"] = u.lossPct;
  j["upLossPct"] = u.upLossPct;
  j["downLossPct"] = u.downLossPct;
  j["outOfOrder"] = u.outOfOrder;
  j["duplicates"] = u.duplicates;
  j["rttMedian"] = u.rttMedian;
  j["rttMin"] = u.rttMin;
  j["rttMax"] = u.rttMax;
  j["jitter"] = u.jitter;
  j["rate"] = u.rate;
  j["size"] = u.size;
  j["seconds"] = u.seconds;
  return j;
}

// The JSON type keeps insertion order, so the order of these assignments is the order of keys in
// the text.
Json toJson(const Result& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["created"] = formatRfc3339(r.created);
  j["client"] = r.client;
  j["tests"] = r.tests;
  j["proto"] = r.proto;
  j["port"] = r.port;
  j["streams"] = r.streams;
  j["durationSec"] = r.durationSec;
  j["mode"] = r.mode;
  // A test that did not run leaves no key at all, not a null; optionalRecord accepts either form
  // when reading.
  if (r.ping) j["ping"] = toJson(*r.ping);
  if (r.download) j["download"] = toJson(*r.download);
  if (r.upload) j["upload"] = toJson(*r.upload);
  if (r.udp) j["udp"] = toJson(*r.udp);
  j["server"] = r.server;
  // Written only when there is one, so that records without a note read as before.
  if (!r.note.empty()) j["note"] = r.note;
  return j;
}

Expected<void> fromJson(const Json& in, Ping& p) {
  ORV_TRY(jsonread::expectObject(in, "ping"));
  ORV_TRY(get(in, "median", p.median));
  ORV_TRY(get(in, "min", p.min));
  ORV_TRY(get(in, "max", p.max));
  ORV_TRY(get(in, "jitter", p.jitter));
  ORV_TRY(get(in, "samples", p.samples));
  ORV_TRY(get(in, "p95", p.p95));
  ORV_TRY(get(in, "p99", p.p99));
  ORV_TRY(get(in, "timeouts", p.timeouts));
  ORV_TRY(get(in, "seconds", p.seconds));
  ORV_TRY(get(in, "series", p.series));
  return {};
}

Expected<void> fromJson(const Json& in, Latency& l) {
  ORV_TRY(jsonread::expectObject(in, "latency"));
  ORV_TRY(get(in, "median", l.median));
  ORV_TRY(get(in, "p95", l.p95));
  ORV_TRY(get(in, "jitter", l.jitter));
  ORV_TRY(get(in, "samples", l.samples));
  ORV_TRY(get(in, "timeouts", l.timeouts));
  return {};
}

Expected<void> fromJson(const Json& in, Transfer& t) {
  ORV_TRY(jsonread::expectObject(in, "transfer"));
  ORV_TRY(get(in, "mbps", t.mbps));
  ORV_TRY(get(in, "bytes", t.bytes));
  ORV_TRY(get(in, "seconds", t.seconds));
  ORV_TRY(get(in, "series", t.series));
  ORV_TRY(optionalRecord(in, "latency", t.latency));
  return {};
}

Expected<void> fromJson(const Json& in, UDP& u) {
  ORV_TRY(jsonread::expectObject(in, "udp"));
  ORV_TRY(get(in, "sent", u.sent));
  ORV_TRY(get(in, "received", u.received));
  ORV_TRY(get(in, "lossPct", u.lossPct));
  ORV_TRY(get(in, "upLossPct", u.upLossPct));
  ORV_TRY(get(in, "downLossPct", u.downLossPct));
  ORV_TRY(get(in, "outOfOrder", u.outOfOrder));
  ORV_TRY(get(in, "duplicates", u.duplicates));
  ORV_TRY(get(in, "rttMedian", u.rttMedian));
  ORV_TRY(get(in, "rttMin", u.rttMin));
  ORV_TRY(get(in, "rttMax", u.rttMax));
  ORV_TRY(get(in, "jitter", u.jitter));
  ORV_TRY(get(in, "rate", u.rate));
  ORV_TRY(get(in, "size", u.size));
  ORV_TRY(get(in, "seconds", u.seconds));
  return {};
}

// Fills r in place, so after an error the fields read before it are already overwritten.
Expected<void> fromJson(const Json& in, Result& r) {
  ORV_TRY(jsonread::expectObject(in, "result"));
  ORV_TRY(get(in, "id", r.id));
  std::string created;
  bool hasCreated = false;
  // The flag records that the key was there, not that the text is non-empty: "created": "" still
  // goes to parseRfc3339, while an absent or null key skips it and leaves r.created as it was.
  if (const Json* v = findKey(in, "created"); v != nullptr && !v->is_null()) {
    ORV_TRY(get(in, "created", created));
    hasCreated = true;
  }
  if (hasCreated) {
    ORV_TRY_ASSIGN(r.created, parseRfc3339(created));
  }
  ORV_TRY(get(in, "client", r.client));
  ORV_TRY(get(in, "tests", r.tests));
  ORV_TRY(get(in, "proto", r.proto));
  ORV_TRY(get(in, "port", r.port));
  ORV_TRY(get(in, "streams", r.streams));
  ORV_TRY(get(in, "durationSec", r.durationSec));
  ORV_TRY(get(in, "mode", r.mode));
  ORV_TRY(optionalRecord(in, "ping", r.ping));
  ORV_TRY(optionalRecord(in, "download", r.download));
  ORV_TRY(optionalRecord(in, "upload", r.upload));
  ORV_TRY(optionalRecord(in, "udp", r.udp));
  ORV_TRY(get(in, "server", r.server));
  ORV_TRY(get(in, "note", r.note));
  return {};
}

Expected<std::string> encodeResult(const Result& r) { return encodeJson(toJson(r)); }

// Works on a local Result, so a caller gets a whole record or an error, not a half-filled one. It
// does not call validate().
Expected<Result> decodeResult(std::string_view text) {
  ORV_TRY_ASSIGN(auto j, parseJson(text));
  Result r;
  ORV_TRY(fromJson(j, r));
  return r;
}

}  // namespace orvalent::results
