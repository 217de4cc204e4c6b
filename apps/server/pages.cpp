/*
 * Renders one stored result as a complete HTML page, built up in a single string. resultPage turns
 * each measurement into text with the small formatters and passes it to card, which escapes the
 * values and lays out the box. The whole result also travels as JSON in an attribute of the
 * chart's canvas, for scripts to read. A part the result lacks still gets its card, marked as
 * skipped, so the row keeps its five boxes.
 */
#include "pages.hpp"

#include <cstdio>
#include <ctime>

namespace orvalent::server {

namespace {

// Two decimals with the trailing zeros cut: 12.50 becomes "12.5" and 3.00 becomes "3". A tiny
// negative such as -0.001 prints as "-0.00", shrinks to "-0" and is returned as "0".
std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

// Card values: fewer decimals as the number grows, so it fits its card.
std::string cardNum(double v) {
  char buf[64];
  double a = v < 0 ? -v : v;
  // The size before rounding picks the decimals: 1234.6 gives "1235", 123.46 gives "123.5" and
  // 47.12 stays as it is.
  std::snprintf(buf, sizeof buf, a >= 1000 ? "%.0f" : a >= 100 ? "%.1f" : "%.2f", v);
  std::string s = buf;
  // Zeros may go only after a decimal point; without this test 1500 would shrink to "15".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::string dateText(const results::Time& t) {
  // An empty text tells resultPage to leave the date out of the heading.
  if (t.isZero()) return "";
  std::time_t secs = static_cast<std::time_t>(t.unixSeconds);
  std::tm tm{};
  // gmtime_r fails when the year does not fit into tm, so an extreme stored time also counts as no
  // date.
  if (gmtime_r(&secs, &tm) == nullptr) return "";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Only value, sub and loaded are escaped. id, label and unit go in as they are, because the labels
// of the transfer cards contain markup; they must stay literals from this code and never carry
// text from a result.
std::string card(std::string_view id, std::string_view label, bool present, const std::string& value,
                 std::string_view unit, const std::string& sub, const std::string& loaded = "") {
  std::string out = "<div class=\"card\" id=\"";
  out += id;
  out += "\" data-state=\"";
  out += present ? "done" : "skipped";
  out += "\"><div class=\"label\">";
  out += label;
  out += "</div><div class=\"value\"><span>";
  out += present ? escapeHtml(value) : "\u2013";
  out += "</span><small class=\"unit\">";
  out += unit;
  out += "</small></div><div class=\"sub\">";
  out += present ? escapeHtml(sub) : "";
  out += "</div>";
  if (present && !loaded.empty()) out += "<div class=\"sub loaded\">" + escapeHtml(loaded) + "</div>";
  out += "</div>\n";
  return out;
}

// "latency under load 47.12 ms · +42.05": the rise over the idle median when a ping ran.
std::string loadedSub(const std::optional<results::Transfer>& t, const std::optional<results::Ping>& idle) {
  if (!t || !t->latency) return "";
  const auto& l = *t->latency;
  // Without samples there is no median to show, so the number of time-outs stands in for it.
  if (l.samples == 0) return "latency under load: " + std::to_string(l.timeouts) + (l.timeouts == 1 ? " time-out" : " time-outs");
  std::string s = "latency under load " + cardNum(l.median) + " ms";
  if (idle && idle->samples > 0) {
    double added = l.median - idle->median;
    // The sign is written here, as a real minus character, so cardNum gets the bare amount: 10 ms
    // under load against 12.5 ms idle ends in "−2.5".
    s += (added < 0 ? " \u00b7 \u2212" : " \u00b7 +") + cardNum(added < 0 ? -added : added);
  }
  return s;
}

std::string transferSub(const results::Transfer& t) {
  // Decimal megabytes: 125000000 bytes show as "125 MB".
  return num(static_cast<double>(t.bytes) / 1e6) + " MB in " + num(t.seconds) + " s";
}

std::string udpSub(const results::UDP& u) {
  std::string s = std::to_string(u.received) + " of " + std::to_string(u.sent) + " back";
  // A negative loss means there is no figure for that direction; unless both are known, neither is
  // shown. The round-trip time likewise needs at least one packet back.
  if (u.upLossPct >= 0 && u.downLossPct >= 0) s += " \u00b7 up " + num(u.upLossPct) + " % \u00b7 down " + num(u.downLossPct) + " %";
  if (u.received > 0) s += " \u00b7 RTT " + num(u.rttMedian) + " ms";
  return s;
}

}  // namespace

// Works in one pass, so the ampersands it adds are not escaped again: "a<b&c" becomes
// "a&lt;b&amp;c". Both kinds of quote are covered because results also go into attributes.
// Escaping a text twice would show the entities to the reader.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string openInAppLink(std::string_view server) { return "orvalent://open?server=" + percentEncode(server); }

std::string resultPage(const results::Result& r) {
  std::vector<std::string> details;
  if (!r.client.empty()) details.push_back(r.client + " client");
  details.push_back(r.proto == "ws" ? "WebSocket" : "HTTP");
  details.push_back(std::to_string(r.streams) + (r.streams == 1 ? " stream" : " streams"));
  details.push_back(r.durationSec > 0 ? num(r.durationSec) + " s per phase" : "unlimited");
  // The order of the two transfers means something only when both ran.
  if (r.download && r.upload) details.push_back(r.mode == "simultaneous" ? "at the same time" : "one after the other");
  details.push_back("tests: " + join(r.tests, ", "));

  std::string json;
  // If encoding fails, json stays empty and the page is still written, with its cards but no data
  // for the chart.
  if (auto j = results::encodeResult(r)) json = *j;

  std::string p;
  p += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  p += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  p += "<title>Orvalent result " + escapeHtml(r.id) + "</title>\n";
  p += "<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body class=\"viewing\">\n";
  p += "<header class=\"top\"><div class=\"brand\">Orvalent</div><div class=\"meta\" id=\"meta\">Result " +
       escapeHtml(r.id) + "</div></header>\n<main>\n";
  p += "<section class=\"panel view-head\">\n<h1 class=\"view-title\">Speed test";
  if (auto d = dateText(r.created); !d.empty()) p += " of " + escapeHtml(d);
  p += "</h1>\n<p class=\"view-details\">" + escapeHtml(join(details, " \u00b7 ")) + "</p>\n";
  if (!r.server.empty()) {
    p += "<p class=\"view-details\">Server <a href=\"" + escapeHtml(r.server) + "/\">" + escapeHtml(r.server) +
         "</a></p>\n";
  }
  if (!r.note.empty()) p += "<p class=\"view-note\" id=\"note\">" + escapeHtml(r.note) + "</p>\n";
  p += "</section>\n<section class=\"results five\">\n";
  const auto& ping = r.ping;
  // Ping and jitter come from the same measurement, so without it both cards are skipped.
  p += card("c-ping", "Ping", ping.has_value(), ping ? cardNum(ping->median) : "", "ms",
            ping ? "min " + num(ping->min) + " \u00b7 max " + num(ping->max) + " ms" : "");
  p += card("c-jitter", "Jitter", ping.has_value(), ping ? cardNum(ping->jitter) : "", "ms",
            ping ? std::to_string(ping->samples) + " samples" : "");
  p += card("c-down", "<span class=\"dot down\"></span>Download", r.download.has_value(),
            r.download ? cardNum(r.download->mbps) : "", "Mbps", r.download ? transferSub(*r.download) : "",
            loadedSub(r.download, ping));
  p += card("c-up", "<span class=\"dot up\"></span>Upload", r.upload.has_value(), r.upload ? cardNum(r.upload->mbps) : "",
            "Mbps", r.upload ? transferSub(*r.upload) : "", loadedSub(r.upload, ping));
  // Has to be tested before the ordinary card, which would print the negative marker as a
  // percentage. Passing true for present keeps this apart from a skipped test, though both show a
  // dash.
  if (r.udp && r.udp->lossPct < 0) {
    // The test ran but the server would not count it: no figure, and why not.
    p += card("c-udp", "Packet loss", true, "\u2013", "", "not measured");
  } else {
    p += card("c-udp", "Packet loss", r.udp.has_value(), r.udp ? cardNum(r.udp->lossPct) : "", "%",
              r.udp ? udpSub(*r.udp) : "");
  }
  p += "</section>\n";
  // JSON is full of double quotes, which would end the attribute early. The browser undoes the
  // escaping when it parses the page, so a script reading the attribute gets the original JSON.
  p += "<section class=\"panel chart-panel\"><canvas id=\"chart\" data-result=\"" + escapeHtml(json) +
       "\"></canvas></section>\n";
  p += "<section class=\"panel\"><a class=\"get-app button\" id=\"open-app\" href=\"" +
       escapeHtml(openInAppLink(r.server)) + "\">Open in the desktop app</a></section>\n";
  // Plain script tags run in the order written, and at the end of the body they find the elements
  // above already parsed.
  p += "</main>\n<script src=\"/chart.js\"></script>\n<script src=\"/shared.js\"></script>\n"
       "<script src=\"/measuring.js\"></script>\n<script src=\"/app.js\"></script>\n</body>\n</html>\n";
  return p;
}

}  // namespace orvalent::server
