#include "orvalent/net/engine_threads.hpp"

#include <sched.h>

#include <thread>

namespace orvalent::net {

unsigned allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails only on a machine with more processors than the set holds.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace orvalent::net
