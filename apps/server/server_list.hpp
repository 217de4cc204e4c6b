#pragma once
// The fleet's list of servers that GET /api/servers answers: the store's
// entries and the --peer addresses, made at most once per cache period.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store.hpp"

namespace orvalent::server {

inline constexpr std::size_t maxListedServers = 100;
// How long a made list is answered before the store is read again.
inline constexpr std::chrono::seconds serverListCachePeriod{5};

// One entry per url, an entry of the store's before a peer's; sorted by url,
// at most maxListedServers.
std::vector<ListedServer> mergeServerList(const std::vector<ListedServer>& entries,
                                          const std::vector<std::string>& peers);
std::string serverListJson(const std::vector<ListedServer>& servers);

// The last answer made, failures included, so that a burst of requests reads
// the store at most once per period. Safe to use from several threads.
class ServerListCache {
 public:
  using Clock = std::chrono::steady_clock;
  struct Answer {
    bool ok = false;
    std::string body;  // the JSON, or nothing when the store failed
  };

  // The answer made less than a period ago, if any.
  std::optional<Answer> fresh();
  // The fresh answer, made with make when there is none. Blocks while another
  // call makes it, so that only one does.
  Answer refresh(const std::function<Answer()>& make);

 private:
  std::optional<Answer> freshLocked(Clock::time_point now) const;

  std::mutex making_;  // held while an answer is made
  std::mutex mu_;      // guards what follows
  std::optional<Answer> answer_;
  Clock::time_point made_{};
};

}  // namespace orvalent::server
