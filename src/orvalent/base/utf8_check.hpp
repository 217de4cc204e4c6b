#pragma once
#include <cstdint>
#include <span>

namespace orvalent {

// Checks UTF-8 given in pieces that may split a character.
class Utf8Check {
 public:
  bool write(std::span<const std::uint8_t> bytes);
  bool complete() const { return need_ == 0; }

 private:
  int need_ = 0;                     // continuation bytes still due
  std::uint8_t lo_ = 0x80, hi_ = 0xBF;  // the range of the next one
};

}  // namespace orvalent
