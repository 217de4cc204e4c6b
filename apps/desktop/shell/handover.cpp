#include "shell/single_instance.hpp"

#include <string>

namespace orvalent::desktop {

std::string encodeHandover(const Handover& h) {
  // NUL-terminated texts: a command line cannot hold a NUL, and any other byte
  // travels as it is.
  std::string out = h.workingDir;
  out.push_back('\0');
  for (const auto& a : h.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

Expected<Handover> decodeHandover(std::string_view text) {
  if (text.empty() || text.back() != '\0') return fail("incomplete launch message");
  Handover h;
  bool first = true;
  while (!text.empty()) {
    std::size_t end = text.find('\0');
    std::string item(text.substr(0, end));
    if (first) {
      h.workingDir = std::move(item);
      first = false;
    } else {
      h.args.push_back(std::move(item));
    }
    text.remove_prefix(end + 1);
  }
  return h;
}

}  // namespace orvalent::desktop
