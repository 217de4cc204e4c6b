#include "orvalent/base/turn.hpp"

namespace orvalent {

namespace {
// A yield costs the loop a look at its sockets, a system call; at 60 Gbit/s
// a turn of 4 MiB holds a thread for half a millisecond.
constexpr std::size_t turnBytes = std::size_t{4} << 20;
thread_local std::size_t movedAtOnce = 0;
}

void turnMoved(std::size_t bytes) { movedAtOnce += bytes; }

bool turnSpent() {
  if (movedAtOnce < turnBytes) return false;
  movedAtOnce = 0;
  return true;
}

void turnWaited() { movedAtOnce = 0; }

}  // namespace orvalent
