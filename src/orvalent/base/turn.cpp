#include "orvalent/base/turn.hpp"

namespace orvalent {

namespace {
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
