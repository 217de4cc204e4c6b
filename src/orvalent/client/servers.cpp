/*
 * Turns a published server list into checked addresses and times up to maxListed of them in
 * parallel. Addresses pass normalizeUrl when the list is decoded and again before probing, because
 * measureServers takes entries from any caller. Each probed server gets its own task, which warms
 * up a connection, runs its timed probes one after another and stores one row in the shared
 * Measuring state. The last task to finish wakes measureServers, which ends the scope and returns
 * the rows in the caller's order, ready for nearest.
 */
#include "orvalent/client/servers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>

#include <boost/url/parse.hpp>

#include "orvalent/base/json.hpp"
#include "orvalent/base/round.hpp"
#include "orvalent/base/text.hpp"
#include "orvalent/client/answers.hpp"
#include "orvalent/client/http_clients.hpp"
#include "orvalent/client/payload.hpp"
#include "orvalent/client/pinger.hpp"
#include "orvalent/client/settings.hpp"
#include "orvalent/net/task_scope.hpp"

namespace orvalent::client {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

// "https://" + a 253-character name + ":65535", with room to spare; anything
// longer is not an address of a test point.
constexpr std::size_t maxUrlBytes = 300;

// More than a ping's answer ever holds.
constexpr std::size_t warmUpBodyLimit = 64 * 1024;

bool plainHostName(std::string_view h) {
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

bool validPort(std::string_view p) {
  // Five digits at most keep n below 100000, so it cannot overflow; 0 and 65536 then fail the
  // range check.
  if (p.empty() || p.size() > 5) return false;
  int n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

// "scheme://host[:port]" in lower case, or nothing for anything else.
std::optional<std::string> normalizeUrl(std::string_view url) {
  if (url.size() > maxUrlBytes) return std::nullopt;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return std::nullopt;
  std::string scheme = lowerAscii(u->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (u->has_userinfo() || !u->encoded_path().empty() || u->has_query()) return std::nullopt;
  // Escapes in a name would be decoded on the way to a proxy.
  switch (u->host_type()) {
    case boost::urls::host_type::name:
      if (!plainHostName(u->encoded_host())) return std::nullopt;
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      break;
    default:
      return std::nullopt;
  }
  if (u->has_port() && !validPort(u->port())) return std::nullopt;
  std::string out = scheme + "://" + lowerAscii(u->encoded_host_and_port());
  // Whatever the list says, only what the server field itself takes.
  Settings check;
  check.server = out;
  check.ping = true;
  // The comparison refuses an address that normalize() accepts only by rewriting it.
  if (!check.normalize() || check.server != out) return std::nullopt;
  return out;
}

// Printable text on one line: controls and bytes that are no UTF-8 become
// U+FFFD, and at most maxServerText characters are kept.
std::string cleanText(const Json* value) {
  if (value == nullptr || !value->is_string()) return {};
  const auto& text = value->get_ref<const std::string&>();
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < maxServerText; ++chars) {
    std::size_t n = utf8Length(std::string_view(text).substr(i));
    std::uint32_t first = static_cast<unsigned char>(text[i]);
    // C1 controls take two bytes: C2 85 becomes a single U+FFFD and both bytes are skipped.
    // Testing n == 2 first keeps text[i + 1] inside the string.
    bool c1 = n == 2 && first == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (n == 0 || (n == 1 && (first < 0x20 || first == 0x7F)) || c1) {
      out += "\xEF\xBF\xBD";
      // An invalid byte has length 0, so one byte is stepped over; otherwise i would stay put and
      // the rest of the text would never be reached.
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
  return std::string(trimSpace(out));
}

}  // namespace

Expected<ServerList> serverListFromJson(const nlohmann::ordered_json& in) {
  ORV_TRY(jsonread::expectObject(in, "server list"));
  const Json* servers = findKey(in, "servers");
  if (servers == nullptr || !servers->is_array()) return fail("server list: \"servers\" is not a list", Error::Kind::protocol);
  ServerList list;
  std::set<std::string> seen;
  for (const auto& entry : *servers) {
    std::optional<std::string> url;
    // Once the list is full, url stays empty and further entries are only counted: 40 distinct
    // valid entries give 32 servers and dropped = 8. Entries refused earlier take up no place.
    if (list.servers.size() < maxListed && entry.is_object()) {
      const Json* u = findKey(entry, "url");
      if (u != nullptr && u->is_string()) url = normalizeUrl(u->get_ref<const std::string&>());
    }
    // insert runs only when there is a url, and reports false for one already seen, so the first
    // of two duplicates is kept.
    if (!url || !seen.insert(*url).second) {
      ++list.dropped;
      continue;
    }
    list.servers.push_back({*url, cleanText(findKey(entry, "name")), cleanText(findKey(entry, "location"))});
  }
  return list;
}

net::Task<Expected<ServerList>> fetchServerList(net::Ctx ctx, std::string server) {
  ServerList list;
  auto decode = [&list](const Json& j) -> Expected<void> {
    ORV_TRY_ASSIGN(list, serverListFromJson(j));
    return {};
  };
  auto got = co_await getJson(ctx, server + "/api/servers", decode, maxServerListBytes);
  if (!got) {
    // Keeping the notFound kind lets a caller tell a server without a list from a failed request.
    if (got.error().kind() == Error::Kind::notFound) {
      co_return fail(server + " publishes no server list", Error::Kind::notFound);
    }
    co_return std::unexpected(Error::wrap("server list of " + server + ": ", got.error()));
  }
  co_return list;
}

namespace {

// 5000 gives "5 s", while 1500 stays "1500 ms".
std::string durationText(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Opens the connection the timed probes then use, and finds out whether the
// address is a test point at all: anything but 200 is not.
net::Task<Expected<void>> warmUp(net::Ctx ctx, std::string server, net::HttpClientPtr client) {
  net::HttpRequest req;
  req.url = server + "/api/ping?r=" + nonce();
  ORV_CO_TRY_ASSIGN(auto res, co_await client->send(ctx, std::move(req)));
  if (res->status() != 200) co_return fail("answers the ping with " + quoteExcerpt(res->statusText()));
  std::array<std::uint8_t, 4096> sink;
  // A read error is ignored because the status has already decided the outcome. Sixteen full reads
  // of 4096 bytes reach the limit.
  for (std::size_t total = 0; total < warmUpBodyLimit;) {
    auto n = co_await res->read(sink);
    if (!n || *n == 0) break;
    total += *n;
  }
  res->close();
  co_return Expected<void>{};
}

// Why a probe failed, in words for a list: a time limit says which.
std::string probeError(const Error& e, const net::Ctx& probeCtx, const net::Ctx& all, const MeasureOptions& o) {
  // The whole measurement is asked about first: its end can also end the probe's derived context,
  // and the other order would then name the wrong limit.
  if (all->done()) return "no answer within " + durationText(o.total);
  if (probeCtx->done()) return "no answer within " + durationText(o.probeTimeout);
  return e.message();
}

// Without samples the median stays empty and the last error stands; a single answer is enough to
// clear the errors of failed probes. For 40, 10, 14 and 12 ms the median is (12 + 14) / 2 = 13 and
// min is 10.
void summarize(ServerLatency& out, std::vector<double> ms) {
  out.answered = static_cast<int>(ms.size());
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  std::size_t mid = ms.size() / 2;
  double median = ms.size() % 2 == 1 ? ms[mid] : (ms[mid - 1] + ms[mid]) / 2;
  out.median = round2(median);
  out.min = round2(ms.front());
  out.error.clear();
}

net::Task<ServerLatency> measureOne(net::Ctx all, std::string url, net::HttpClientPtr client, MeasureOptions o) {
  ServerLatency out;
  out.url = url;
  std::vector<double> ms;
  auto warmCtx = all->withTimeout(o.probeTimeout);
  auto warm = co_await warmUp(warmCtx, url, client);
  // The reason is worked out before warmCtx is cancelled; afterwards done() would make other
  // failures read as a timeout.
  if (!warm) out.error = probeError(warm.error(), warmCtx, all, o);
  warmCtx->cancel();
  if (!warm) co_return out;
  auto probe = httpPinger(url, client);
  for (int i = 0; i < o.probes && !all->done(); ++i) {
    auto probeCtx = all->withTimeout(o.probeTimeout);
    auto took = co_await probe(probeCtx);
    // An answer timed above the limit counts as unanswered. A failed probe does not end the loop,
    // so later ones can still supply a median.
    if (took && *took <= o.probeTimeout) {
      ms.push_back(static_cast<double>(took->count()) / 1e6);
    } else {
      out.error = took ? "no answer within " + durationText(o.probeTimeout) : probeError(took.error(), probeCtx, all, o);
    }
    probeCtx->cancel();
  }
  summarize(out, std::move(ms));
  // Reached when the warm-up succeeded but no probe ran, as with probes = 0 or a total that ran
  // out in between.
  if (out.answered == 0 && out.error.empty()) out.error = "not probed";
  co_return out;
}

// What the probing tasks share: the figures, and who is still measuring.
struct Measuring {
  std::mutex mu;
  std::vector<ServerLatency> results;
  std::atomic<std::size_t> left{0};
  net::SignalPtr allDone = net::Signal::make();
  std::function<void(const ServerLatency&)> each;

  void done(std::size_t i, ServerLatency r) {
    // Called outside the lock, so a slow callback does not keep other tasks from storing their
    // rows; calls from several tasks can overlap.
    if (each) each(r);
    {
      std::lock_guard lock(mu);
      results[i] = std::move(r);
    }
    // fetch_sub returns the value before the decrement, so the task that sees 1 is the last. Rows
    // are stored and callbacks have returned before the count drops, so the waiter finds them
    // complete.
    if (left.fetch_sub(1) == 1) allDone->raise();
  }
};

// Parameters are taken by value so that the coroutine's frame owns them, and m lives as long as a
// task still needs it.
net::Task<void> measureInto(std::shared_ptr<Measuring> m, std::size_t i, net::Ctx all, std::string url,
                            net::HttpClientPtr client, MeasureOptions o) {
  auto r = co_await measureOne(std::move(all), std::move(url), std::move(client), o);
  m->done(i, std::move(r));
}

net::HttpClientPtr newMeasureClient() {
  net::HttpProfile p;
  p.maxIdle = 2 * maxListed;
  return net::HttpClient::make(p);
}

// Empties the shared vector, so it belongs after the tasks have ended: done() indexes into that
// vector.
std::vector<ServerLatency> takeResults(Measuring& m) {
  std::lock_guard lock(m.mu);
  return std::move(m.results);
}

}  // namespace

net::Task<std::vector<ServerLatency>> measureServers(net::Ctx ctx, std::vector<ServerEntry> servers,
                                                     MeasureOptions options,
                                                     std::function<void(const ServerLatency&)> each) {
  auto m = std::make_shared<Measuring>();
  m->each = std::move(each);
  m->results.resize(servers.size());
  options.probes = std::max(options.probes, 0);
  // Its connections are this measurement's alone, and end with it.
  auto client = newMeasureClient();
  auto all = ctx->withTimeout(options.total);
  auto scope = net::TaskScope::make(all);
  std::vector<std::pair<std::size_t, std::string>> probed;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto& r = m->results[i];
    r.url = servers[i].url;
    auto url = normalizeUrl(servers[i].url);
    if (!url) {
      r.error = "not an http(s) address";
    } else if (probed.size() == maxListed) {
      // Invalid addresses take no place, so this is reached from the 33rd valid one on. No task is
      // started for such a row, and each is not called for it.
      r.error = "left out: more than " + std::to_string(maxListed) + " servers";
    } else {
      probed.emplace_back(i, *url);
    }
  }
  // The full count is set before the first spawn. Counted up along the way, it could reach zero
  // after one quick task and raise allDone while others had yet to start.
  m->left = probed.size();
  for (auto& [i, url] : probed) {
    scope->spawn(measureInto(m, i, scope->ctx(), std::move(url), client, options));
  }
  // With nothing probed, no task would raise allDone. The wait's result is ignored because a
  // timeout and a normal end go through the same steps below.
  if (!probed.empty()) (void)co_await net::waitFor(all, m->allDone, nanoseconds::zero());
  co_await scope->end();
  all->cancel();
  client->closeIdleConnections();
  auto results = takeResults(*m);
  // The address as given, even where it was written another way.
  for (std::size_t i = 0; i < results.size(); ++i) results[i].url = servers[i].url;
  co_return results;
}

std::optional<std::size_t> nearest(const std::vector<ServerLatency>& measured) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < measured.size(); ++i) {
    if (!measured[i].median) continue;
    // Medians are already rounded, so 12.341 and 12.344 ms both compare as 12.34 and the earlier
    // entry wins.
    if (!best || *measured[i].median < *measured[*best].median) best = i;
  }
  return best;
}

std::string displayName(const ServerEntry& entry) {
  if (!entry.name.empty()) return entry.name;
  auto u = boost::urls::parse_absolute_uri(entry.url);
  if (u && !u->encoded_host().empty()) return std::string(u->encoded_host());
  return entry.url;
}

}  // namespace orvalent::client
