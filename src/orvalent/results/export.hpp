#pragma once
// A device's history as a file to keep: CSV or JSON.
#include <string>
#include <string_view>
#include <vector>

#include "orvalent/results/result.hpp"

namespace orvalent::results {

std::string historyCsv(const std::vector<Result>& results, std::string_view serverAddress);
std::string historyJson(const std::vector<Result>& results, std::string_view serverAddress);

}  // namespace orvalent::results
