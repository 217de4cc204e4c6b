/*
 * Runs the speed-test command line: runCli() checks options and configuration, then lists servers,
 * shows or clears the history, or measures once or on a schedule. A run goes through
 * runInterruptible(), whose hooks feed LiveLine and Warnings while it lasts; then save() stores
 * the result and a Report of references to both goes to a text or JSON printer. interrupt() comes
 * from another thread and meets the run only through the shared Control, under its mutex. So
 * beginStep() needs its endStep(), and the live line has to be cleared before results are printed.
 */
#include "cli.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <utility>
#include <variant>
#include <vector>

#include "options.hpp"
#include "orvalent/base/json.hpp"
#include "orvalent/base/text.hpp"
#include "orvalent/client/servers.hpp"
#include "orvalent/client/session.hpp"
#include "orvalent/client/store.hpp"
#include "orvalent/config/config.hpp"
#include "orvalent/results/export.hpp"
#include "orvalent/version.hpp"

namespace orvalent::cli {

namespace {

using namespace std::chrono;

// The run being interrupted, if any.
struct Control {
  // Guards all the fields below: interrupt() may come from any thread while the run's own thread
  // sets or resets them.
  std::mutex mu;
  // Set only while runInterruptible() is running a test; null tells interrupt() that there is no
  // run to end.
  std::shared_ptr<client::Session> session;
  net::Ctx ctx;
  bool unlimited = false;
  // Counted from the start of the current run, since runInterruptible() sets it back to 0. The
  // first press on an unlimited run is treated differently from the second.
  int presses = 0;
  // Set when a press cancelled the run, not when it merely asked an unlimited one to finish.
  bool stopped = false;
  // Asked to end: runs on a schedule start no more, and the wait between them ends.
  bool quit = false;
  // A step before a run (reading and measuring the fleet's list), which Ctrl-C cancels.
  net::Ctx step;
  bool stepStopped = false;
  std::condition_variable wake;
};

Control& control() {
  // Never destroyed: the signal thread may still call interrupt() while the
  // process exits (SIGTERM presses twice, and the first ends the run).
  static Control* c = new Control;
  return *c;
}

std::string fixed(double v, int decimals) {
  std::ostringstream ss;
  ss << std::fixed << std::setprecision(decimals) << v;
  return ss.str();
}

std::string fmtMbps(double v) { return fixed(v, v < 10 ? 2 : v < 100 ? 1 : 0); }
std::string fmtMs(double v) { return fixed(v, v < 10 ? 2 : 1); }
std::string fmtPct(double v) { return fixed(v, v < 10 ? 2 : 1); }

// Whole seconds, rounded down; hours drop the seconds. 42.9 gives "42 s", 125 gives "2 min 5 s"
// and 3725 gives "1 h 2 min".
std::string formatElapsed(double seconds) {
  auto s = static_cast<std::int64_t>(std::floor(seconds));
  if (s < 60) return std::to_string(s) + " s";
  auto h = s / 3600, m = (s % 3600) / 60;
  if (h != 0) return std::to_string(h) + " h " + std::to_string(m) + " min";
  return std::to_string(m) + " min " + std::to_string(s % 60) + " s";
}

// Decimal units, not powers of 1024: 1,500,000 gives "1.5 MB", while 999,999 is still written out
// as "999999 B".
std::string bytesText(std::int64_t b) {
  if (b >= 1'000'000'000) return fixed(static_cast<double>(b) / 1e9, 2) + " GB";
  if (b >= 1'000'000) return fixed(static_cast<double>(b) / 1e6, 1) + " MB";
  return std::to_string(b) + " B";
}

}  // namespace

// At most n characters of text (UTF-8), cut at a character's start.
std::string cutToColumns(const std::string& text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; they belong to the character already
    // counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    // Cuts only where character n + 1 begins, so a text of exactly n characters comes back whole.
    // With "añb" and n = 2, "b" at byte 3 is one too many and bytes 0 to 2 are kept.
    if (chars++ == n) return text.substr(0, i);
  }
  return text;
}

namespace {

// The live line: one phase, redrawn in place.
class LiveLine {
 public:
  LiveLine(std::ostream* os, std::function<int()> columns) : os_(os), columns_(std::move(columns)) {}

  // Takes the progress as a fraction from 0 to 1, or a negative number when there is no known end;
  // draw() then shows the elapsed time instead of a bar. The old figures go when the name changes,
  // as they belong to the phase before.
  void phase(const std::string& name, nanoseconds elapsed, double progress) {
    std::lock_guard lock(mu_);
    if (name != name_) value_.clear();
    name_ = name;
    progress_ = progress;
    elapsed_ = duration<double>(elapsed).count();
    draw();
  }
  // Each key holds one figure, and a new text for the same key replaces the old one. The shown
  // string is rebuilt from the whole map, so the figures stand in the order of their keys, not in
  // the order they came.
  void value(const std::string& key, const std::string& text) {
    std::lock_guard lock(mu_);
    values_[key] = text;
    value_.clear();
    for (const auto& [k, v] : values_) value_ += (value_.empty() ? "" : "  ") + v;
    draw();
  }
  // Erases the line only if something was drawn, so a run without a live line leaves no escape
  // sequences in the output.
  void clear() {
    std::lock_guard lock(mu_);
    if (os_ != nullptr && drawn_) *os_ << "\r\033[K" << std::flush;
    drawn_ = false;
    values_.clear();
  }
  void newPhase() {
    std::lock_guard lock(mu_);
    values_.clear();
    value_.clear();
  }

 private:
  // Expects mu_ to be held by the caller: the public methods lock it, and it is not recursive.
  void draw() {
    if (os_ == nullptr) return;
    std::string line = name_;
    if (progress_ < 0) {
      line += " · " + formatElapsed(elapsed_);
    } else {
      // At a progress of 0.5 this gives 12 "#", 12 "-" and "50%".
      int width = 24, filled = static_cast<int>(std::lround(progress_ * width));
      line += " [" + std::string(filled, '#') + std::string(width - filled, '-') + "] " +
              std::to_string(static_cast<int>(std::lround(progress_ * 100))) + "%";
    }
    if (!value_.empty()) line += "  " + value_;
    // A line as wide as the terminal or wider would wrap, and every redraw
    // would then leave a copy behind: it is cut one column short.
    int width = columns_ ? columns_() : 0;
    // With no callback, or one that doesn't know the width, 80 columns are assumed, so the line is
    // cut at 79 characters.
    if (width <= 0) width = 80;
    *os_ << "\r\033[K" << cutToColumns(line, static_cast<std::size_t>(width - 1)) << std::flush;
    drawn_ = true;
  }

  std::ostream* os_;
  std::function<int()> columns_;
  std::mutex mu_;
  std::string name_, value_;
  std::map<std::string, std::string> values_;
  double progress_ = 0, elapsed_ = 0;
  bool drawn_ = false;
};

// Starts the task and blocks the calling thread until its result is there; this is how the plain
// functions here use the engine's asynchronous ones.
template <class T>
T runTask(net::Task<T> task) {
  return net::spawn(std::move(task)).get();
}

std::string timeoutsText(std::int64_t n) { return std::to_string(n) + " timeout" + (n == 1 ? "" : "s"); }

// "47.12 ms under load  (+42.05 ms over idle · p95 … · jitter … · n samples)"
std::string loadedText(const results::Latency& l, const std::optional<results::Ping>& idle) {
  if (l.samples == 0) return "no answer under load  (" + timeoutsText(l.timeouts) + ")";
  std::string extra;
  if (idle && idle->samples > 0) {
    double added = l.median - idle->median;
    // The sign is written by hand and the size passed without it, because fmtMs() picks its
    // decimals by "v < 10", which any negative number meets. A median of 30 over an idle 12.5
    // gives "+17.5 ms over idle".
    extra += (added >= 0 ? "+" : "−") + fmtMs(std::abs(added)) + " ms over idle · ";
  }
  extra += "p95 " + fmtMs(l.p95) + " · jitter " + fmtMs(l.jitter) + " ms · " + std::to_string(l.samples) + " samples";
  if (l.timeouts != 0) extra += " · " + timeoutsText(l.timeouts);
  return fmtMs(l.median) + " ms under load  (" + extra + ")";
}

// A field the server chose, made safe to show and short enough for one line.
std::string serverField(const std::string& text) {
  constexpr std::size_t most = 64;
  std::string cut = cutToColumns(text, most);
  // The lengths are compared before displayText() runs, so the "…" tells only of the cut and not
  // of what displayText() may change.
  return displayText(cut) + (cut.size() < text.size() ? "…" : "");
}

// A note as stored, which the server may have made longer than any of ours.
std::string noteText(const std::string& note) {
  std::string cut = cutToColumns(note, results::noteLimit);
  return displayText(cut) + (cut.size() < note.size() ? "…" : "");
}

// "2026-12-17 23:40:14" (in the time's own zone).
std::string dateText(const results::Time& t) {
  // The first 19 characters of an RFC 3339 time are the date, a "T" at index 10 and the time to
  // the second; fractions and the zone fall away.
  std::string date = results::formatRfc3339(t).substr(0, 19);
  date[10] = ' ';
  return date;
}

// "http://host:8080  (name · version 1.4.0)", as far as the server told.
std::string serverText(const client::Settings& s, const std::optional<client::Info>& info) {
  std::string about;
  if (info && !info->hostname.empty()) about = serverField(info->hostname);
  if (info && !info->version.empty()) {
    about += (about.empty() ? "version " : " · version ") + serverField(info->version);
  }
  return displayText(s.server) + (about.empty() ? "" : "  (" + about + ")");
}

// Every figure comes from the result: the options as typed may leave a value
// to its default.
void printSummary(std::ostream& os, const results::Result& r, const client::Settings& s,
                  const std::optional<client::Info>& info) {
  // The value isn't padded, only the label, so values may hold any UTF-8 text without upsetting
  // the layout.
  auto row = [&](const std::string& k, const std::string& v) { os << std::left << std::setw(13) << k << v << "\n"; };
  row("Server", serverText(s, info));
  std::string proto = r.proto == "ws" ? "WebSocket" : "HTTP";
  if (r.ping) {
    const auto& p = *r.ping;
    std::string extra = "min " + fmtMs(p.min) + " · max " + fmtMs(p.max);
    // A p95 of 0 is taken as not given and left out.
    if (p.p95 != 0) extra += " · p95 " + fmtMs(p.p95);
    extra += " · " + std::to_string(p.samples) + " samples";
    if (p.timeouts != 0) extra += " · " + timeoutsText(p.timeouts);
    row("Ping", fmtMs(p.median) + " ms  (" + extra + ")");
    row("Jitter", fmtMs(p.jitter) + " ms");
  }
  // Pairs each label with a pointer to its optional result, so that both directions share one
  // body; a direction without a result is skipped.
  for (auto [name, t] : {std::pair{"Download", &r.download}, std::pair{"Upload", &r.upload}}) {
    if (!*t) continue;
    row(name, fmtMbps((*t)->mbps) + " Mbps  (" + bytesText((*t)->bytes) + " in " + fixed((*t)->seconds, 1) +
                  " s · " + std::to_string(r.streams) + " × " + proto + ")");
    if ((*t)->latency) row("  latency", loadedText(*(*t)->latency, r.ping));
  }
  if (r.udp && r.udp->lossPct < 0) {
    // The server would not count the test; a warning says why.
    row("Packet loss", "–  (not measured)");
  } else if (r.udp) {
    const auto& u = *r.udp;
    std::string line = fmtPct(u.lossPct) + " %  (";
    // A negative loss per direction means that only the total is known, so the split is left out.
    if (u.upLossPct >= 0) line += "up " + fmtPct(u.upLossPct) + " % · down " + fmtPct(u.downLossPct) + " % · ";
    line += "rtt " + fmtMs(u.rttMedian) + " ms · jitter " + fmtMs(u.jitter) + " ms · " + std::to_string(u.sent) +
            " sent)";
    row("Packet loss", line);
  }
  if (!r.note.empty()) row("Note", noteText(r.note));
}

// Serves both --clear-history style and listing options against the server's store for this
// device, within one limit of ten seconds. Clearing is looked at first, and CSV wins over JSON
// when both are set. CSV and JSON are written before the check for an empty list, so scripts get
// their own format even when nothing is stored.
int history(const Options& o, const config::Config& cfg, Terminal& t) {
  auto ctx = net::Context::background()->withTimeout(seconds(10));
  if (o.clearHistory) {
    auto r = runTask(client::clearHistory(ctx, o.settings.server, cfg.device));
    if (!r) {
      t.err << "orvalent-cli: " << displayText(r.error().message()) << "\n";
      return 1;
    }
    if (o.json) {
      t.out << R"({"cleared":true})" << "\n";
    } else {
      t.out << "History cleared.\n";
    }
    return 0;
  }
  auto list = runTask(client::history(ctx, o.settings.server, cfg.device));
  if (!list) {
    t.err << "orvalent-cli: " << displayText(list.error().message()) << "\n";
    return 1;
  }
  if (o.csv) {
    std::string csv = results::historyCsv(*list, o.settings.server);
    // Left as they are, the "\r\n" line ends would come out as "\r\r\n". Only the "\r" is erased,
    // and the search goes on from the same place, which then holds the "\n".
    if (t.textMode) {
      // The stream writes each "\n" as "\r\n" itself.
      for (auto at = csv.find("\r\n"); at != std::string::npos; at = csv.find("\r\n", at)) csv.erase(at, 1);
    }
    t.out << csv;
    return 0;
  }
  if (o.json) {
    auto text = results::historyJson(*list, o.settings.server);
    t.out << (text ? *text : "[]") << "\n";
    return 0;
  }
  if (list->empty()) {
    t.out << "No stored results for this device.\n";
    return 0;
  }
  // std::left stays set on the stream, but setw() holds for the next item only, which is why each
  // cell repeats it.
  t.out << std::left << std::setw(22) << "Date" << std::setw(12) << "Ping" << std::setw(14) << "Download"
        << std::setw(14) << "Upload" << std::setw(10) << "Loss" << "Link\n";
  for (const auto& r : *list) {
    t.out << std::setw(22) << dateText(r.created) << std::setw(12) << (r.ping ? fmtMs(r.ping->median) + " ms" : "–")
          << std::setw(14) << (r.download ? fmtMbps(r.download->mbps) + " Mbps" : "–") << std::setw(14)
          << (r.upload ? fmtMbps(r.upload->mbps) + " Mbps" : "–") << std::setw(10)
          << (r.udp && r.udp->lossPct >= 0 ? fmtPct(r.udp->lossPct) + " %" : "–")
          << (r.id.empty() ? "" : displayText(client::resultUrl(o.settings.server, r.id)))
          << (r.note.empty() ? "" : "  " + noteText(r.note)) << "\n";
  }
  return 0;
}

}  // namespace

void interrupt() {
  auto& c = control();
  std::lock_guard lock(c.mu);
  // Set on every press, even with no step or run under way, so that a schedule caught between two
  // runs still ends.
  c.quit = true;
  c.wake.notify_all();
  ++c.presses;
  // A step comes before the run it prepares, so a press during one cancels the step and doesn't
  // reach for a session.
  if (c.step) {
    c.stepStopped = true;
    c.step->cancel();
    return;
  }
  if (!c.session) return;
  // The first press lets an unlimited run come to its own end through finish(); with a timed run,
  // or on the second press, the context is cancelled and the run counts as stopped.
  if (c.presses == 1 && c.unlimited) {
    c.session->finish();
  } else {
    c.stopped = true;
    c.ctx->cancel();
  }
}

namespace {

// Warnings from the engine's threads, kept for the end.
struct Warnings {
  std::mutex mu;
  std::vector<std::string> list;
};

// The live line's hooks; the line and the warnings outlive the run.
client::Hooks liveHooks(LiveLine& live, Warnings& warnings, const Terminal& t) {
  client::Hooks hooks;
  auto observed = [&t] {
    if (t.onProgress) t.onProgress();
  };
  hooks.phase = [&live, observed](const std::string& n, nanoseconds e, double p) {
    live.phase(n, e, p);
    observed();
  };
  hooks.ping = [&live](const client::PingStats& s, bool final) {
    // Shows the latest round trip, or the median while there is no latest one (0). The final call
    // is skipped, since the summary or run line reports the ping.
    if (!final) live.value("ping", "ping " + fmtMs(s.now != 0 ? s.now : s.median) + " ms");
  };
  hooks.connecting = [&live](client::Direction d, std::int64_t n, std::int64_t total) {
    // The same key as in the throughput hook, so the first speed replaces the count of connections
    // in the line.
    std::string key(client::toText(d));
    live.value(key, key + " connecting " + std::to_string(n) + "/" + std::to_string(total));
  };
  hooks.throughput = [&live](client::Direction d, double mbps, nanoseconds,
                             const std::optional<results::Latency>& latency) {
    std::string key(client::toText(d));
    std::string text = key + " " + fmtMbps(mbps) + " Mbps";
    if (latency && latency->samples > 0) text += " · latency " + fmtMs(latency->median) + " ms";
    live.value(key, text);
  };
  hooks.udp = [&live, observed](const udptest::Progress& p) {
    live.value("udp", "loss " + fmtPct(p.lossPct) + " % · " + std::to_string(p.sent) + " sent · rtt " + fmtMs(p.rtt) +
                          " ms");
    observed();
  };
  hooks.warn = [&warnings](const std::string& m) {
    // The engine may warn from several threads, and push_back on a shared vector needs the lock.
    std::lock_guard lock(warnings.mu);
    warnings.list.push_back(m);
  };
  return hooks;
}

// Runs the test where Ctrl+C can reach it; stopped: the user ended it. A
// scheduled run that was asked to end before it began ends at once.
std::pair<client::RunOutcome, bool> runInterruptible(const client::Settings& settings, const client::Hooks& hooks,
                                                     bool scheduled = false) {
  auto session = client::Session::newSession();
  auto ctx = net::Context::background()->withCancel();
  {
    auto& c = control();
    std::lock_guard lock(c.mu);
    // Session and context are registered together and before run() starts, so a press finds either
    // both or neither.
    c.session = session;
    c.ctx = ctx;
    c.unlimited = settings.unlimited;
    c.presses = 0;
    // Catches a press that came after the last wait or step ended but before this run was
    // registered, when interrupt() had no session to cancel. A single run doesn't look at quit.
    c.stopped = scheduled && c.quit;
    if (c.stopped) ctx->cancel();
  }
  auto outcome = runTask(session->run(ctx, settings, "cli", hooks));
  bool stopped;
  {
    auto& c = control();
    std::lock_guard lock(c.mu);
    c.session.reset();
    // Both are needed: a press that came so late that the run still ended without an error doesn't
    // make it a stopped one, and its result is kept.
    stopped = c.stopped && outcome.error.has_value();
    c.ctx.reset();
  }
  return {std::move(outcome), stopped};
}

// With all fields empty, nothing was sent to the store. Otherwise either url and stored are set,
// or error alone is.
struct Saved {
  std::optional<std::string> url, error;
  std::optional<client::StoredResult> stored;
};

Saved save(const Options& o, const config::Config& cfg, const client::RunOutcome& outcome) {
  Saved saved;
  // A run that failed or was stopped carries an error and is not stored, even if it has some
  // figures.
  if (outcome.error || o.noSave) return saved;
  auto saveCtx = net::Context::background()->withTimeout(seconds(15));
  auto id = runTask(client::saveResult(saveCtx, o.settings.server, cfg.device, outcome.result));
  if (id) {
    // The link has to be made before the next line moves the stored record out of id.
    saved.url = client::resultUrl(o.settings.server, id->id);
    saved.stored = std::move(*id);
  } else {
    saved.error = id.error().message();
  }
  return saved;
}

// Only references, apart from the flag: a Report is built just before printing and must not
// outlive the outcome, the save result and the warnings it points to.
struct Report {
  const client::RunOutcome& outcome;
  bool stopped;
  const Saved& saved;
  const std::vector<std::string>& warnings;
};

void printJson(std::ostream& out, const Report& r) {
  const auto& result = r.outcome.result;
  bool measured = result.ping || result.download || result.upload || result.udp;
  // Figures measured before an error are still written, next to the error. Only a run that failed
  // before measuring anything starts from an empty object.
  Json j = (measured || !r.outcome.error) ? results::toJson(result) : Json::object();
  // A stop also leaves an error in the outcome, so it is tested first; scripts then see "stopped"
  // and no "error".
  if (r.stopped) {
    j["stopped"] = true;
  } else if (r.outcome.error) {
    j["error"] = r.outcome.error->message();
  }
  if (const auto& stored = r.saved.stored) {
    // What the store gave the result, in the places the record has for it.
    j["id"] = stored->id;
    if (!stored->created.isZero()) j["created"] = results::formatRfc3339(stored->created);
    if (!stored->server.empty()) j["server"] = stored->server;
  }
  if (r.saved.url) j["url"] = *r.saved.url;
  if (r.saved.error) j["saveError"] = *r.saved.error;
  j["warnings"] = r.warnings;
  auto text = encodeJson(j);
  out << (text ? *text : R"({"error":")" + text.error().message() + "\"}") << "\n";
}

// What the server said reaches the terminal only through displayText.
void printText(Terminal& t, const Report& r, const client::Settings& settings) {
  const auto& result = r.outcome.result;
  bool measured = result.ping || result.download || result.upload || result.udp;
  // A run that failed before any figure gets no summary; runOnce() prints its error afterwards.
  if (measured || !r.outcome.error) printSummary(t.out, result, settings, r.outcome.info);
  if (r.saved.url) t.out << std::left << std::setw(13) << "Result" << displayText(*r.saved.url) << "\n";
  for (const auto& w : r.warnings) t.err << "orvalent-cli: warning: " << displayText(w) << "\n";
  if (r.saved.error) t.err << "orvalent-cli: could not save the result: " << displayText(*r.saved.error) << "\n";
  if (r.stopped) t.err << "orvalent-cli: stopped\n";
}

// A step before a run, where Ctrl-C reaches it; on a schedule, one asked to
// end already ends at once.
net::Ctx beginStep(bool scheduled) {
  auto ctx = net::Context::background()->withCancel();
  auto& c = control();
  std::lock_guard lock(c.mu);
  c.step = ctx;
  c.stepStopped = scheduled && c.quit;
  if (c.stepStopped) ctx->cancel();
  return ctx;
}

// Whether Ctrl-C ended the step.
bool endStep() {
  auto& c = control();
  std::lock_guard lock(c.mu);
  c.step.reset();
  // Reads the flag and clears it under the same lock, so the next step starts without it.
  return std::exchange(c.stepStopped, false);
}

// The two lists run in parallel: measured[i] belongs to list.servers[i], and the printers and
// chooseNearest() use one index for both.
struct Fleet {
  client::ServerList list;
  std::vector<client::ServerLatency> measured;
};

// The servers the fleet lists, each measured; stopped: Ctrl-C ended it.
Expected<Fleet> measureFleet(const std::string& fleet, const Terminal& t, bool scheduled, bool& stopped) {
  auto ctx = beginStep(scheduled);
  Fleet f;
  // The fetch has its own limit of 20 seconds, derived from the step's context so that a press
  // ends it too. The measuring below gets the step's context without that limit.
  auto list = runTask(client::fetchServerList(ctx->withTimeout(seconds(20)), fleet));
  if (list) {
    f.list = std::move(*list);
    // A note while it lasts, only where nothing is kept.
    bool note = t.errIsTerminal && t.redraws && !f.list.servers.empty();
    // Written without a line end, so that the erase sequence after the measuring can remove it.
    if (note) t.err << "Measuring the latency to " << f.list.servers.size() << " servers…" << std::flush;
    f.measured = runTask(client::measureServers(ctx, f.list.servers));
    if (note) t.err << "\r\033[K" << std::flush;
  }
  stopped = endStep();
  // Asked before the list's own error, because a cancelled fetch may fail as well and the caller
  // should then see a stop, not a failure. endStep() is reached on both paths.
  if (stopped) return std::unexpected(Error::canceled());
  if (!list) return std::unexpected(list.error());
  return f;
}

// Indices of the measured servers, lowest median first, the unanswered last.
std::vector<std::size_t> nearestFirst(const std::vector<client::ServerLatency>& m) {
  std::vector<std::size_t> order(m.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&m](std::size_t a, std::size_t b) {
    // If either has no median, a goes first only when it is the one that answered. Two unanswered
    // servers count as equal, and the stable sort keeps them in list order: medians of 30, none
    // and 12 give the order 2, 0, 1.
    if (!m[a].median || !m[b].median) return m[a].median.has_value() && !m[b].median.has_value();
    return *m[a].median < *m[b].median;
  });
  return order;
}

// Counts characters the way cutToColumns() does, one column for each byte that isn't a
// continuation byte.
std::size_t columnsOf(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Used instead of setw(), which counts bytes and would pad a name such as "São" one column short.
// A text already wide enough is returned without padding.
std::string padded(const std::string& text, std::size_t width) {
  std::size_t used = columnsOf(text);
  return text + std::string(used < width ? width - used : 0, ' ');
}

void printServerListJson(std::ostream& out, const Fleet& f, const std::vector<std::size_t>& order) {
  Json servers = Json::array();
  for (auto i : order) {
    const auto& e = f.list.servers[i];
    const auto& m = f.measured[i];
    Json j = Json::object();
    j["url"] = e.url;
    j["name"] = e.name;
    j["location"] = e.location;
    // A server without a median gets null, not 0, which could be read as a very fast answer; min
    // is treated the same way when nothing was answered.
    j["median"] = m.median ? Json(*m.median) : Json(nullptr);
    j["min"] = m.answered > 0 ? Json(m.min) : Json(nullptr);
    j["answered"] = m.answered;
    j["error"] = m.error;
    servers.push_back(std::move(j));
  }
  Json doc = Json::object();
  doc["servers"] = std::move(servers);
  doc["dropped"] = f.list.dropped;
  auto text = encodeJson(doc);
  out << (text ? *text : R"({"error":")" + text.error().message() + "\"}") << "\n";
}

void printServerTable(std::ostream& out, const Fleet& f, const std::vector<std::size_t>& order) {
  // The headings are an ordinary first row, so they count towards the column widths too.
  std::vector<std::array<std::string, 4>> rows{{"Server", "Place", "Address", "Ping"}};
  for (auto i : order) {
    const auto& e = f.list.servers[i];
    const auto& m = f.measured[i];
    rows.push_back({serverField(client::displayName(e)), e.location.empty() ? "–" : serverField(e.location),
                    displayText(e.url), m.median ? fmtMs(*m.median) + " ms" : displayText(m.error)});
  }
  // Three widths for four columns: the last one ends the line and needs no padding. Each width is
  // the longest cell plus 2 for the gap.
  std::array<std::size_t, 3> width{};
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < width.size(); ++c) width[c] = std::max(width[c], columnsOf(row[c]) + 2);
  }
  for (const auto& row : rows) {
    out << padded(row[0], width[0]) << padded(row[1], width[1]) << padded(row[2], width[2]) << row[3] << "\n";
  }
}

int listServers(const std::string& fleet, bool json, Terminal& t) {
  bool stopped = false;
  auto f = measureFleet(fleet, t, false, stopped);
  // Tested before the error, since a stopped measurement returns an error as well.
  if (stopped) {
    t.err << "orvalent-cli: stopped\n";
    return 130;
  }
  if (!f) {
    t.err << "orvalent-cli: " << displayText(f.error().message()) << "\n";
    return 1;
  }
  auto order = nearestFirst(f->measured);
  if (json) {
    printServerListJson(t.out, *f, order);
    return 0;
  }
  if (f->list.servers.empty()) {
    t.out << displayText(fleet) << " lists no servers.\n";
  } else {
    printServerTable(t.out, *f, order);
  }
  // Only the text form gets here; in JSON the number is the "dropped" field.
  if (f->list.dropped != 0) {
    t.err << "orvalent-cli: " << f->list.dropped << (f->list.dropped == 1 ? " entry" : " entries")
          << " of the list left out (no http(s) address, listed twice, or past " << client::maxListed << ")\n";
  }
  return 0;
}

// The nearest server of the fleet, said on stderr; stopped: Ctrl-C ended the choice.
Expected<std::string> chooseNearest(const std::string& fleet, Terminal& t, bool scheduled, bool& stopped) {
  // Returns early with measureFleet()'s error, also after a stop, so callers look at stopped
  // before they report the error.
  ORV_TRY_ASSIGN(auto f, measureFleet(fleet, t, scheduled, stopped));
  // An index into measured that also finds the server in the list. The median is read below
  // without a check, which relies on nearest() choosing only servers that have one.
  auto best = client::nearest(f.measured);
  if (!best) {
    if (f.list.servers.empty()) return fail(fleet + " lists no servers");
    return fail("none of the " + std::to_string(f.list.servers.size()) + " servers listed by " + fleet + " answered",
                Error::Kind::unreachable);
  }
  const auto& e = f.list.servers[*best];
  t.err << "orvalent-cli: nearest server: " << serverField(client::displayName(e)) << " (" << displayText(e.url)
        << "), " << fmtMs(*f.measured[*best].median) << " ms\n";
  return e.url;
}

// Waits for then, or until asked to end: false then.
bool waitUntil(steady_clock::time_point then) {
  auto& c = control();
  std::unique_lock lock(c.mu);
  // wait_until() gives back the value of quit, hence the negation. The condition is checked before
  // sleeping too, so a press that came while the last result was being saved or printed ends the
  // wait at once.
  return !c.wake.wait_until(lock, then, [&c] { return c.quit; });
}

// A scheduled run as one line: "2026-12-17 23:40:14  ping 12.3 ms  down 94.1 Mbps  …  link".
void printRunLine(Terminal& t, const results::Time& started, const Report& r) {
  const auto& result = r.outcome.result;
  for (const auto& w : r.warnings) t.err << "orvalent-cli: warning: " << displayText(w) << "\n";
  // A failed run puts nothing on stdout, where each line is then a run that worked; its time and
  // reason go to stderr.
  if (r.outcome.error) {
    t.err << "orvalent-cli: " << dateText(started) << " the run failed: " << displayText(r.outcome.error->message())
          << "\n";
    return;
  }
  std::string line = dateText(started);
  if (result.ping) line += "  ping " + fmtMs(result.ping->median) + " ms";
  if (result.download) line += "  down " + fmtMbps(result.download->mbps) + " Mbps";
  if (result.upload) line += "  up " + fmtMbps(result.upload->mbps) + " Mbps";
  if (result.udp) line += result.udp->lossPct < 0 ? "  loss –" : "  loss " + fmtPct(result.udp->lossPct) + " %";
  if (r.saved.url) line += "  " + displayText(*r.saved.url);
  // Flushed per run, since the next line may be a whole interval away and a reader behind a pipe
  // would otherwise wait for the buffer to fill.
  t.out << line << "\n" << std::flush;
  if (r.saved.error) t.err << "orvalent-cli: could not save the result: " << displayText(*r.saved.error) << "\n";
}

void printRunJson(std::ostream& out, const results::Time& started, const Report& r) {
  if (!r.outcome.error) {
    printJson(out, r);
  } else {
    // A failed run is reduced to its error and start time, without partial figures, and is still
    // one document on stdout like the others.
    Json j = Json::object();
    j["error"] = r.outcome.error->message();
    j["time"] = results::formatRfc3339(started);
    auto text = encodeJson(j);
    out << (text ? *text : R"({"error":")" + text.error().message() + "\"}") << "\n";
  }
  out << std::flush;
}

// The tests again and again until asked to end; a failed run waits for the next.
int schedule(const Options& o, const config::Config& cfg, Terminal& t, bool json, std::ostream* liveOut,
             const std::string& fleet) {
  {
    auto& c = control();
    std::lock_guard lock(c.mu);
    // Cleared once, before the loop, and not between rounds: a press at any point of a round has
    // to last until the next check.
    c.quit = false;
  }
  const nanoseconds interval = seconds(o.every);
  // Spread, so that clients started together do not meet the server on the minute.
  const nanoseconds spread = std::min<nanoseconds>(interval / 10, seconds(60));
  std::mt19937_64 rng{std::random_device{}()};
  // With an interval of 300 seconds the offset is 0 to 30 seconds; from 600 seconds on it stays at
  // 0 to 60.
  std::uniform_int_distribution<nanoseconds::rep> offset(0, spread.count());
  for (;;) {
    auto started = steady_clock::now();
    auto startedAt = results::Time::now();
    // Each run against the server nearest just then.
    Options run = o;
    // Stays the fixed server unless one is to be chosen; o itself isn't changed, so each round
    // starts from the same settings.
    Expected<std::string> chosen = o.settings.server;
    if (o.autoServer) {
      bool stopped = false;
      chosen = chooseNearest(fleet, t, true, stopped);
      if (stopped) break;
      if (chosen) run.settings.server = *chosen;
    }
    // Made anew in each round, so no figure or warning of an earlier run shows up in this one.
    LiveLine live(liveOut, t.columns);
    Warnings warnings;
    client::RunOutcome outcome;
    if (chosen) {
      auto [ran, stopped] = runInterruptible(run.settings, liveHooks(live, warnings, t), true);
      live.clear();
      // A stopped run ends the schedule here and is neither saved nor printed.
      if (stopped) break;
      outcome = std::move(ran);
    } else {
      // A failed choice is treated like a failed run: save() skips it, the printers report it, and
      // the loop goes on to the next round.
      outcome.error = chosen.error();
    }
    Saved saved = save(run, cfg, outcome);
    Report report{outcome, false, saved, warnings.list};
    if (json) {
      printRunJson(t.out, startedAt, report);
    } else {
      printRunLine(t, startedAt, report);
    }
    // Counted from the start of the run, so its length doesn't add to the interval. With 300
    // seconds and a run of 40, the next begins 300 to 330 seconds after this one began; a run of
    // 320 seconds moves that to 320 to 350.
    auto next = std::max(started + interval, steady_clock::now()) + nanoseconds(offset(rng));
    if (!waitUntil(next)) break;
  }
  if (!json) t.err << "orvalent-cli: stopped\n";
  return 0;
}

// The server whose list is read, by the rule --server has.
Expected<std::string> fleetAddress(const Options& o, const std::string& configured) {
  client::Settings f;
  // Asks whether the option was typed, not what it holds, so the configured server stands in only
  // when it wasn't.
  bool given = std::find(o.given.begin(), o.given.end(), "fleet") != o.given.end();
  f.server = given ? o.fleet : configured;
  f.ping = true;
  // A Settings made only for this call: normalize() checks the address and may rewrite it, and the
  // result is read back from it.
  ORV_TRY(f.normalize());
  return f.server;
}

// The nearest server for --server auto, or the exit status when there is none.
std::variant<std::string, int> pickNearest(const std::string& fleet, Terminal& t, bool json) {
  bool stopped = false;
  auto chosen = chooseNearest(fleet, t, false, stopped);
  if (stopped) {
    if (json) t.out << R"({"stopped":true})" << "\n";
    t.err << "orvalent-cli: stopped\n";
    return 130;
  }
  if (!chosen) {
    if (json) {
      auto text = encodeJson(Json{{"error", chosen.error().message()}});
      t.out << (text ? *text : R"({"error":"no server chosen"})") << "\n";
    }
    t.err << "orvalent-cli: " << displayText(chosen.error().message()) << "\n";
    return 1;
  }
  return *chosen;
}

int runOnce(const Options& o, const config::Config& cfg, Terminal& t, bool json, std::ostream* liveOut) {
  LiveLine live(liveOut, t.columns);
  Warnings warnings;
  auto [outcome, stopped] = runInterruptible(o.settings, liveHooks(live, warnings, t));
  // The live line may be on the same stream as the results, so it has to be gone before anything
  // is printed.
  live.clear();

  Saved saved = save(o, cfg, outcome);
  Report report{outcome, stopped, saved, warnings.list};
  if (json) {
    printJson(t.out, report);
  } else {
    printText(t, report, o.settings);
  }
  // A stopped run also has an error; asked in the other order, it would print that error and exit
  // with 1 instead of 130.
  if (stopped) return 130;
  if (outcome.error) {
    t.err << "orvalent-cli: " << displayText(outcome.error->message()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int runCli(const std::vector<std::string>& args, Terminal t) {
  auto opts = parseOptions(args);
  auto usageError = [&](const std::string& m) {
    t.err << "orvalent-cli: " << displayText(m) << "\nRun 'orvalent-cli --help' for usage.\n";
    return 2;
  };
  if (!opts) return usageError(opts.error().message());
  Options o = *opts;
  // Answered before the configuration is loaded, so help and version don't depend on it.
  if (o.help) {
    t.out << usageText();
    return 0;
  }
  if (o.version) {
    t.out << "orvalent-cli " << version << "\n";
    return 0;
  }
  config::Config cfg = config::loadConfig();
  if (!cfg.warning.empty()) t.err << "orvalent-cli: " << displayText(cfg.warning) << "\n";
  std::string configured = cfg.settings.server.empty() ? std::string(client::defaultServer) : cfg.settings.server;
  // The order of choice is the server typed, then the configured one, then the built-in default.
  if (!o.serverGiven) o.settings.server = configured;
  std::string fleet;
  if (o.listServers || o.autoServer) {
    auto f = fleetAddress(o, configured);
    if (!f) return usageError(f.error().message());
    fleet = std::move(*f);
  }
  if (o.listServers) return listServers(fleet, o.json, t);
  // Settings are checked on a copy before any test begins, so a usage error ends with 2 and no
  // traffic. With automatic choice the fleet's address stands in for the server not yet chosen.
  // Only the address is taken back from the copy.
  client::Settings checked = o.settings;
  if (o.autoServer) checked.server = fleet;
  if (auto ok = checked.normalize(); !ok) return usageError(ok.error().message());
  o.settings.server = checked.server;
  // The history goes by o.json alone, so unlike a run it keeps its table when the output is piped.
  if (o.history || o.clearHistory) return history(o, cfg, t);

  // A run whose output goes to a file or a pipe is written as JSON without being asked.
  bool json = o.json || !t.outIsTerminal;
  // Nothing redrawn goes where output is kept: only to a terminal, and only
  // when the output itself goes to one.
  std::ostream* liveOut = !t.outIsTerminal || !t.redraws ? nullptr : !json ? &t.out : (t.errIsTerminal ? &t.err : nullptr);
  // Comes before the automatic choice below, because a schedule chooses its server again in each
  // round.
  if (o.every != 0) return schedule(o, cfg, t, json, liveOut, fleet);
  if (o.autoServer) {
    auto picked = pickNearest(fleet, t, json);
    if (auto* status = std::get_if<int>(&picked)) return *status;
    o.settings.server = std::get<std::string>(std::move(picked));
  }
  return runOnce(o, cfg, t, json, liveOut);
}

}  // namespace orvalent::cli
