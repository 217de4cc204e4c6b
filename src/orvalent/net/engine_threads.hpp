#pragma once
// How many threads the engine runs: one per processor the process may run
// on, at most four. More threads than processors only take turns, and a
// pinned process then spends its time waking them.
#include <algorithm>

namespace orvalent::net {

// How many processors the process's affinity allows; what the system has
// where it does not say, 0 when that is unknown too.
unsigned allowedCpus();

constexpr unsigned engineThreads(unsigned cpus) {
  if (cpus == 0) return 2;
  return std::clamp(cpus, 1u, 4u);
}

}  // namespace orvalent::net
