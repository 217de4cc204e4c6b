#pragma once
// The smallest result record a server accepts, for tests to fill in.
#include "orvalent/results/result.hpp"

namespace orvalent::testing {

inline results::Result minimalResult(std::vector<std::string> tests = {"down"}) {
  results::Result r;
  r.Client = "cli";
  r.Tests = std::move(tests);
  r.Proto = "http";
  r.Port = 80;
  r.Streams = 1;
  r.Mode = "sequential";
  return r;
}

}  // namespace orvalent::testing
