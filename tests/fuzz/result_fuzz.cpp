// libFuzzer target: a posted result record, read and checked the way the
// server reads and checks it before storing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvalent/base/json.hpp"
#include "orvalent/results/result.hpp"

namespace {

using namespace orvalent;

const char* check(std::string_view text) {
  auto j = parseJson(text);
  auto decoded = results::decodeResult(text);
  if (!j) return decoded ? "DecodeResult accepts what parseJSON refuses" : nullptr;

  results::Result r;
  auto read = results::fromJson(*j, r);
  if (read.has_value() != decoded.has_value()) return "DecodeResult agrees with fromJSON";
  if (!read) return nullptr;
  if (r != *decoded) return "DecodeResult reads what fromJSON reads";
  std::string device;
  if (!jsonread::get(*j, "device", device)) return nullptr;
  if (!r.validate()) return nullptr;
  (void)results::validDevice(device);

  // What the store was given must come back from its text unchanged.
  auto encoded = results::encodeResult(r);
  if (!encoded) return "a valid result encodes";
  auto back = results::decodeResult(*encoded);
  if (!back) return "an encoded valid result decodes";
  if (*back != r) return "an encoded valid result decodes to itself";
  if (!back->validate()) return "a decoded valid result stays valid";
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const char* broken = check({reinterpret_cast<const char*>(data), size})) {
    std::fprintf(stderr, "invariant broken: %s\n", broken);
    std::abort();
  }
  return 0;
}
