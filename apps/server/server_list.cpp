/*
 * Merges the store's server entries with the configured peers, turns the list into JSON and caches
 * the finished answer. The cache knows nothing of the list: refresh() is handed the work that
 * makes an answer. fresh() only looks, while refresh() may block and run that work.
 */
#include "server_list.hpp"

#include <map>

#include "orvalent/base/json.hpp"

namespace orvalent::server {

std::vector<ListedServer> mergeServerList(const std::vector<ListedServer>& entries,
                                          const std::vector<std::string>& peers) {
  std::map<std::string, ListedServer> byUrl;
  for (const auto& e : entries) byUrl.try_emplace(e.url, e);
  // A peer whose url the store already listed changes nothing, so the store's name and location
  // stay.
  for (const auto& p : peers) byUrl.try_emplace(p, ListedServer{p, "", ""});
  std::vector<ListedServer> out;
  for (auto& [url, e] : byUrl) {
    if (out.size() == maxListedServers) break;
    out.push_back(std::move(e));
  }
  return out;
}

std::string serverListJson(const std::vector<ListedServer>& servers) {
  Json list = Json::array();
  for (const auto& s : servers) {
    Json e = Json::object();
    e["url"] = s.url;
    e["name"] = s.name;
    e["location"] = s.location;
    list.push_back(std::move(e));
  }
  Json out = Json::object();
  out["servers"] = std::move(list);
  // Text that is not UTF-8 is replaced, never thrown on.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<ServerListCache::Answer> ServerListCache::freshLocked(Clock::time_point now) const {
  if (answer_ && now - made_ < serverListCachePeriod) return answer_;
  return std::nullopt;
}

std::optional<ServerListCache::Answer> ServerListCache::fresh() {
  std::lock_guard lock(mu_);
  return freshLocked(Clock::now());
}

ServerListCache::Answer ServerListCache::refresh(const std::function<Answer()>& make) {
  std::lock_guard making(making_);
  {
    // mu_ is released before make runs, so fresh() need not wait for it. A caller that queued on
    // making_ finds the new answer here.
    std::lock_guard lock(mu_);
    if (auto a = freshLocked(Clock::now())) return *a;
  }
  Answer a = make();
  std::lock_guard lock(mu_);
  answer_ = a;
  // Timed after make returns, so a slow make does not shorten the period.
  made_ = Clock::now();
  return a;
}

}  // namespace orvalent::server
