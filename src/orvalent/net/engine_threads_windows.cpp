#include "orvalent/net/engine_threads.hpp"

#include <windows.h>

#include <bit>
#include <thread>

namespace orvalent::net {

// The mask covers the process's own processor group, which is where its
// threads run.
unsigned allowedCpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  }
  return std::thread::hardware_concurrency();
}

}  // namespace orvalent::net
