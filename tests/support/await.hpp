#pragma once
// Runs a task on the engine and waits for it; a hang fails the test instead
// of blocking the suite.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "orvalent/net/engine.hpp"

namespace orvalent::testing {

template <class T>
T await(net::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto f = net::spawn(std::move(task));
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return f.get();
}

}  // namespace orvalent::testing
