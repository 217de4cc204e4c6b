#pragma once
// A program's command line as one table: each flag is spelled once, and the
// table both reads the arguments and writes the usage text.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalent/base/error.hpp"

namespace orvalent {

// Takes a flag's value; a switch gets "".
using FlagSetter = std::function<Expected<void>(std::string_view value)>;

struct Flag {
  std::string name;       // without "--"; a row without one is a heading of the usage text
  std::string valueName;  // empty for a switch
  std::string help;       // lines separated by '\n'
  FlagSetter set;
  std::string shortName = {};  // another spelling ("-h"), taken only exactly so
  bool ends = false;           // the arguments after it are not read
};

// How a program words the mistakes the table finds itself.
struct FlagWords {
  std::function<std::string(std::string_view arg)> unknown;  // "--name" of no row
  std::function<std::string(std::string_view arg)> stray;    // no "--" in front
  std::function<std::string(std::string_view flag)> needsValue;
  std::function<std::string(std::string_view flag, std::string_view arg)> takesNoValue;
};

class FlagTable {
 public:
  FlagTable(std::vector<Flag> flags, FlagWords words);

  // "--name value" or "--name=value"; the value is taken as it is, even one
  // that starts with "--". Stops at the first error.
  Expected<void> parse(std::span<const std::string_view> args) const;

  // "  --name value" with the first help line at column, on a line of its own
  // when the flag reaches the column; later help lines are indented to it.
  // A heading stands alone, after a blank line unless it comes first.
  std::string describe(std::size_t column) const;

  const std::vector<Flag>& flags() const { return flags_; }

 private:
  // By its long name, or with none by its short spelling.
  const Flag* find(std::string_view arg, std::string_view name) const;

  std::vector<Flag> flags_;
  FlagWords words_;
};

}  // namespace orvalent
