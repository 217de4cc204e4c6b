#pragma once
// Reading a manual page's source (man(7)) in tests.
#include <fstream>
#include <set>
#include <string>

namespace orvalent::testing {

// The long flags a page gives an entry of its own: the first "\-\-name" (or
// "--name") of the line after each ".TP", without the dashes.
inline std::set<std::string> manPageFlags(const std::string& path) {
  std::ifstream in(path);
  std::set<std::string> flags;
  bool item = false;
  for (std::string line; std::getline(in, line);) {
    bool wasItem = item;
    item = line == ".TP";
    if (!wasItem) continue;
    std::size_t at = line.find("\\-\\-"), dashes = 4;
    if (at == std::string::npos) {
      at = line.find("--");
      dashes = 2;
    }
    if (at == std::string::npos) continue;
    std::string name;
    for (std::size_t i = at + dashes; i < line.size();) {
      if (line.compare(i, 2, "\\-") == 0) {
        name += '-';
        i += 2;
      } else if ((line[i] >= 'a' && line[i] <= 'z') || (line[i] >= '0' && line[i] <= '9') || line[i] == '-') {
        name += line[i++];
      } else {
        break;
      }
    }
    if (!name.empty()) flags.insert(name);
  }
  return flags;
}

}  // namespace orvalent::testing
