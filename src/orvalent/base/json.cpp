/*
 * Turns JSON text into values and back, and copies single fields out of objects with their types
 * checked. Parsing measures the nesting before the library builds a value, so that recursion over
 * the result stays bounded. Each field reader looks its key up through present, reports success
 * with the target untouched when that finds nothing, and otherwise tests the type before it
 * writes. A field's type error names the key and shows a short excerpt of the value.
 */
#include "orvalent/base/json.hpp"

#include "orvalent/base/text.hpp"

#include <cmath>
#include <limits>
#include <sstream>

namespace orvalent {

namespace {

// The library would write NaN and the infinities as null, so they are looked for before any text
// is made. Recurses once per level of nesting.
Expected<void> checkFinite(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return fail("json: unsupported value: NaN");
    if (std::isinf(d)) return fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  } else if (v.is_structured()) {
    for (const auto& item : v) {
      if (auto r = checkFinite(item); !r) return r;
    }
  }
  return {};
}

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

constexpr std::size_t excerptLimit = 40;

// A short view of a value for an error text. Structured values are never
// serialised: a hostile one can be megabytes long or deeply nested.
std::string excerpt(const Json& v) {
  std::string out;
  if (v.is_array()) {
    out = "[…]";
  } else if (v.is_object()) {
    out = "{…}";
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    out = Json(s.substr(0, excerptLimit)).dump(-1, ' ', true, Json::error_handler_t::replace);
    if (s.size() > excerptLimit) out += "…";
  } else {
    out = v.dump();
  }
  return out;
}

std::unexpected<Error> typeError(const Json& v, std::string_view key, std::string_view want) {
  return fail(Error("json: cannot read " + std::string(typeName(v)) + " " + excerpt(v) + " as " + std::string(want) +
                    " for key " + quote(key.substr(0, excerptLimit)),
                    Error::Kind::protocol));
}

// Nesting deeper than the limit, found before the parser builds anything.
// Strings are skipped, escapes included, so brackets inside them do not count.
// With firstOnly, the scan ends where the first array or object closes.
bool tooDeep(std::string_view text, bool firstOnly = false) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // 64 open brackets pass; the 65th ends the scan.
      if (++depth > maxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      // In {"a":[1]} [[[ the depth goes 1, 2, 1, 0, and with firstOnly the scan stops there,
      // before the brackets that follow the value.
      if (--depth <= 0 && firstOnly) return false;
    }
  }
  return false;
}

// Finds the key; null counts as absent, as it leaves the field unchanged.
const Json* present(const Json& object, std::string_view key) {
  const Json* v = findKey(object, key);
  // findKey picks the last match before null is tested, so {"a":1,"A":null} counts as absent, not
  // as 1.
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

}  // namespace

Expected<std::string> encodeJson(const Json& value, int indent) {
  ORV_TRY(checkFinite(value));
  // Bytes that are not valid UTF-8 are written as U+FFFD, where the library's default would throw.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Expected<Json> parseJson(std::string_view text) {
  if (tooDeep(text)) return fail("json: nesting deeper than " + std::to_string(maxJsonDepth) + " levels", Error::Kind::protocol);
  // With exceptions turned off, a syntax error gives a discarded value instead. Text left over
  // after the value is a syntax error too.
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return fail("json: invalid JSON text", Error::Kind::protocol);
  return v;
}

Expected<Json> parseFirstJson(std::string_view text) {
  if (tooDeep(text, true)) return fail("json: nesting deeper than " + std::to_string(maxJsonDepth) + " levels", Error::Kind::protocol);
  // Stream extraction stops after one value, where Json::parse would demand the end of the text.
  // It throws on bad input, hence the catch.
  std::istringstream in{std::string(text)};
  Json v;
  try {
    in >> v;
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what(), Error::Kind::protocol);
  }
  return v;
}

const Json* findKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  // Runs to the end instead of stopping at the first match, so a later spelling wins:
  // {"Rate":1,"rate":2} gives 2.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFoldAscii(it.key(), key)) found = &it.value();
  }
  return found;
}

namespace jsonread {

// Call this before the get functions: findKey finds nothing in a value that is no object, so each
// get would report success and leave its field as it was.
Expected<void> expectObject(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    return fail("json: cannot read " + std::string(typeName(value)) + " as " + std::string(what), Error::Kind::protocol);
  }
  return {};
}

Expected<void> get(const Json& object, std::string_view key, std::string& out) {
  const Json* v = present(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return typeError(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

Expected<void> get(const Json& object, std::string_view key, bool& out) {
  const Json* v = present(object, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return typeError(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

Expected<void> get(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* v = present(object, key);
  if (v == nullptr) return {};
  // The parser stores non-negative integers as unsigned and negative ones as signed, so both are
  // read. 9223372036854775808 is one past the largest int64 and falls through to the error, as
  // does 1.0, which is stored as a float.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
  } else if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return {};
  }
  return typeError(*v, key, "integer");
}

Expected<void> get(const Json& object, std::string_view key, double& out) {
  const Json* v = present(object, key);
  if (v == nullptr) return {};
  // Integers are accepted too and converted; beyond 2^53 they may be rounded.
  if (!v->is_number()) return typeError(*v, key, "number");
  out = v->get<double>();
  return {};
}

Expected<void> get(const Json& object, std::string_view key, std::vector<std::string>& out) {
  const Json* v = present(object, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return typeError(*v, key, "list of strings");
  // Filled aside and moved into out at the end, so a wrong item halfway leaves the old list whole.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) return typeError(item, key, "string");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

// A null point becomes {0, 0}, [5] becomes {5, 0}, [7, null] becomes {7, 0} and [1, 2, 3] becomes
// {1, 2}. As with the list of strings, out changes only once all points are read.
Expected<void> get(const Json& object, std::string_view key, std::vector<std::array<double, 2>>& out) {
  const Json* v = present(object, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return typeError(*v, key, "series");
  std::vector<std::array<double, 2>> series;
  series.reserve(v->size());
  for (const auto& point : *v) {
    std::array<double, 2> p{0, 0};
    if (point.is_null()) {
      series.push_back(p);
      continue;
    }
    if (!point.is_array()) return typeError(point, key, "series point");
    // Extra elements are ignored and missing ones stay zero.
    for (std::size_t i = 0; i < 2 && i < point.size(); ++i) {
      if (point[i].is_null()) continue;
      if (!point[i].is_number()) return typeError(point[i], key, "number");
      p[i] = point[i].get<double>();
    }
    series.push_back(p);
  }
  out = std::move(series);
  return {};
}

}  // namespace jsonread

Json seriesJson(const std::vector<std::array<double, 2>>& series) {
  // An explicit array makes an empty series come out as [], where a default Json would be null.
  // Numbers are not tested for being finite here; encodeJson does that.
  Json out = Json::array();
  for (const auto& p : series) out.push_back(Json::array({p[0], p[1]}));
  return out;
}

}  // namespace orvalent
