#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "orvalent/base/json.hpp"

namespace orvalent::desktop {

// A call from the page, as the bridge sends it: {"id", "method", "args"}, or
// {"ready": true}.
struct PageMessage {
  bool ready = false;
  std::string id;  // the id's JSON text, the key of the reply
  std::string method;
  Json args = Json::array();
};
inline std::optional<PageMessage> parsePageMessage(std::string_view text) {
  auto msg = parseJson(text);
  if (!msg || !msg->is_object()) return std::nullopt;
  PageMessage out;
  if (msg->contains("ready")) {
    out.ready = true;
    return out;
  }
  const Json* id = findKey(*msg, "id");
  const Json* method = findKey(*msg, "method");
  if (id == nullptr || !id->is_number_integer() || method == nullptr || !method->is_string()) return std::nullopt;
  out.id = id->dump();
  out.method = method->get<std::string>();
  if (const Json* args = findKey(*msg, "args"); args != nullptr) out.args = *args;
  return out;
}

}  // namespace orvalent::desktop
