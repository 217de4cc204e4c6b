#include "orvalent/results/export.hpp"

#include <array>
#include <charconv>
#include <optional>

#include "orvalent/base/json.hpp"
#include "orvalent/base/text.hpp"

namespace orvalent::results {

namespace {

// Controls other than the line breaks and tab that a cell may hold, and bytes
// that are no UTF-8, would reach whoever views the file on a terminal: each
// becomes U+FFFD.
std::string plainText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = utf8Length(text.substr(i));
    bool c0 = b < 0x20 && b != '\t' && b != '\r' && b != '\n';
    bool c1 = n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (n == 0 || c0 || b == 0x7F || c1) {
      out += "\xEF\xBF\xBD";
      i += n == 0 ? 1 : n;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string textCell(std::string_view raw) {
  std::string text = plainText(raw);
  if (text.empty()) return text;
  // OWASP's list of first characters that make a cell a formula.
  bool formula = std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
  if (!formula && text.find_first_of("\",\r\n") == std::string::npos) return text;
  std::string out = formula ? "\"'" : "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string numberCell(std::optional<double> v) {
  if (!v) return "";
  // Shortest text that reads back as the same number, never in exponent form;
  // the largest double takes 309 digits.
  std::array<char, 400> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), *v, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf.data(), end);
}

std::string utcCell(const Time& t) {
  if (t.isZero()) return "";
  return formatRfc3339(Time{.unixSeconds = t.unixSeconds});
}

std::optional<double> rate(const std::optional<Transfer>& t) {
  if (!t) return std::nullopt;
  return t->mbps;
}

// A ping test without a single answer measured nothing.
std::optional<double> pingCell(const std::optional<Ping>& p, double Ping::*field) {
  if (!p || p->samples == 0) return std::nullopt;
  return (*p).*field;
}

std::optional<double> loadedMs(const std::optional<Transfer>& t) {
  if (!t || !t->latency || t->latency->samples == 0) return std::nullopt;
  return t->latency->median;
}

// Loss figures are -1 where the test could not tell.
std::optional<double> lossCell(const std::optional<UDP>& u, double UDP::*field) {
  if (!u || (*u).*field < 0) return std::nullopt;
  return (*u).*field;
}

}  // namespace

std::string resultUrl(std::string_view server, std::string_view id) {
  return std::string(server) + "/r/" + std::string(id);
}

std::string historyCsv(const std::vector<Result>& list, std::string_view server) {
  std::string out =
      "id,time,server,client,protocol,streams,mode,download Mbit/s,upload Mbit/s,ping ms,jitter ms,"
      "download latency ms,upload latency ms,loss %,up loss %,down loss %,note,link\r\n";
  for (const auto& r : list) {
    const std::string cells[] = {
        textCell(r.id),
        utcCell(r.created),
        textCell(r.server),
        textCell(r.client),
        textCell(r.proto),
        numberCell(static_cast<double>(r.streams)),
        textCell(r.mode),
        numberCell(rate(r.download)),
        numberCell(rate(r.upload)),
        numberCell(pingCell(r.ping, &Ping::median)),
        numberCell(pingCell(r.ping, &Ping::jitter)),
        numberCell(loadedMs(r.download)),
        numberCell(loadedMs(r.upload)),
        numberCell(lossCell(r.udp, &UDP::lossPct)),
        numberCell(lossCell(r.udp, &UDP::upLossPct)),
        numberCell(lossCell(r.udp, &UDP::downLossPct)),
        textCell(r.note),
        r.id.empty() ? "" : textCell(resultUrl(server, r.id)),
    };
    bool first = true;
    for (const auto& c : cells) {
      if (!first) out += ',';
      out += c;
      first = false;
    }
    out += "\r\n";
  }
  return out;
}

Expected<std::string> historyJson(const std::vector<Result>& list, std::string_view server) {
  Json arr = Json::array();
  for (const auto& r : list) {
    Json j = toJson(r);
    if (!r.id.empty()) j["url"] = resultUrl(server, r.id);
    arr.push_back(std::move(j));
  }
  return encodeJson(arr);
}

}  // namespace orvalent::results
