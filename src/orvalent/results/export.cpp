#include "orvalent/results/export.hpp"

#include <cstdio>

#include "orvalent/base/json.hpp"

namespace orvalent::results {

namespace {

std::string cell(std::string_view text) {
  std::string out = "\"";
  if (!text.empty() && std::string_view("=+-@").find(text.front()) != std::string_view::npos) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

std::string historyCsv(const std::vector<Result>& results, std::string_view serverAddress) {
  std::string out = "created,id,server,download_mbps,upload_mbps,ping_ms,note\r\n";
  for (const auto& r : results) {
    out += cell(formatRfc3339(r.created)) + ',' + cell(r.id) + ',' + cell(serverAddress) + ',' +
           (r.download ? number(r.download->mbps) : "") + ',' + (r.upload ? number(r.upload->mbps) : "") + ',' +
           (r.ping ? number(r.ping->median) : "") + ',' + cell(r.note) + "\r\n";
  }
  return out;
}

std::string historyJson(const std::vector<Result>& results, std::string_view serverAddress) {
  Json list = Json::array();
  for (const auto& r : results) list.push_back(toJson(r));
  return Json{{"server", serverAddress}, {"results", std::move(list)}}.dump(2) + "\n";
}

}  // namespace orvalent::results
