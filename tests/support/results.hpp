#pragma once
// The smallest result record a server accepts, for tests to fill in.
#include "orvalent/results/result.hpp"

namespace orvalent::testing {

inline results::Result minimalResult(std::vector<std::string> tests = {"down"}) {
  results::Result r;
  r.client = "cli";
  r.tests = std::move(tests);
  r.proto = "http";
  r.port = 80;
  r.streams = 1;
  r.mode = "sequential";
  return r;
}

}  // namespace orvalent::testing
