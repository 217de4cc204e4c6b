// libFuzzer target: the packet-loss receive path over arbitrary datagrams.
#include <cstdio>
#include <cstdlib>

#include "udp_receive_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (auto check : {orvalent::udptest::fuzz::receive, orvalent::udptest::fuzz::liveFigures}) {
    if (const char* broken = check(data, size)) {
      std::fprintf(stderr, "invariant broken: %s\n", broken);
      std::abort();
    }
  }
  return 0;
}
