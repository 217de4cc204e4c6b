#pragma once
// A device's history as files for other programs: CSV for spreadsheets, JSON
// for scripts.
#include <string>
#include <string_view>
#include <vector>

#include "orvalent/base/error.hpp"
#include "orvalent/results/result.hpp"

namespace orvalent::results {

// The page of a stored result on server.
std::string resultUrl(std::string_view server, std::string_view id);

// RFC 4180: a header row, then one row per result, every line ending in CRLF.
// Times in UTC, rates in Mbit/s, latencies in ms, losses in per cent; a figure
// that was not measured is an empty cell. A text cell that a spreadsheet would
// take for a formula starts with "'".
std::string historyCsv(const std::vector<Result>& list, std::string_view server);

// The records' own JSON form as one array, each stored one with its "url".
Expected<std::string> historyJson(const std::vector<Result>& list, std::string_view server);

}  // namespace orvalent::results
