#pragma once
// Settings for a client test against a loopback peer, normalised as a run
// normalises them.
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "orvalent/client/settings.hpp"

namespace orvalent::testing {

inline client::Settings settingsFor(const std::string& server, const std::string& proto,
                                    std::initializer_list<bool client::Settings::*> tests) {
  client::Settings s;
  s.server = server;
  s.proto = client::protoFrom(proto);
  for (auto test : tests) s.*test = true;
  EXPECT_TRUE(s.normalize().has_value());
  return s;
}

}  // namespace orvalent::testing
