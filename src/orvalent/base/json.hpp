#pragma once
// JSON reading and writing shared by the records. Reading matches keys without
// regard to letter case (the last matching key wins), ignores unknown keys and
// leaves fields of missing or null keys untouched; a value of the wrong type is
// an error, never an exception.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvalent/base/error.hpp"

namespace orvalent {

using Json = nlohmann::ordered_json;

// Writes JSON text; fails instead of writing a number that is not finite.
Expected<std::string> encodeJson(const Json& value, int indent = -1);

// Arrays and objects nest at most this deep in a text parseJson accepts: the
// library's writer and comparisons recurse once per level.
inline constexpr int maxJsonDepth = 64;

// Parses exactly one JSON text; errors never throw.
Expected<Json> parseJson(std::string_view text);
// Parses the first JSON value of text and ignores what follows it.
Expected<Json> parseFirstJson(std::string_view text);

// Looks up a key of an object without regard to ASCII letter case.
const Json* findKey(const Json& object, std::string_view key);

namespace jsonread {

Expected<void> expectObject(const Json& value, std::string_view what);

Expected<void> get(const Json& object, std::string_view key, std::string& out);
Expected<void> get(const Json& object, std::string_view key, bool& out);
Expected<void> get(const Json& object, std::string_view key, std::int64_t& out);
Expected<void> get(const Json& object, std::string_view key, double& out);
Expected<void> get(const Json& object, std::string_view key, std::vector<std::string>& out);
Expected<void> get(const Json& object, std::string_view key, std::vector<std::array<double, 2>>& out);

}  // namespace jsonread

Json seriesJson(const std::vector<std::array<double, 2>>& series);

}  // namespace orvalent
