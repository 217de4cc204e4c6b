/*
 * Reads command-line arguments against a table of flags and writes the usage text from the same
 * rows. An argument is looked up as a short spelling first, then as a long name, and its value
 * goes to that row's setter at once, so flags before a faulty argument have already taken effect.
 * Headings sit in the same table, and the lookup passes over them.
 */
#include "orvalent/base/flag_table.hpp"

#include <utility>

namespace orvalent {

FlagTable::FlagTable(std::vector<Flag> flags, FlagWords words) : flags_(std::move(flags)), words_(std::move(words)) {}

const Flag* FlagTable::find(std::string_view arg, std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name.empty()) continue;
    if (!name.empty() ? f.name == name : !f.shortName.empty() && f.shortName == arg) return &f;
  }
  return nullptr;
}

Expected<void> FlagTable::parse(std::span<const std::string_view> args) const {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name, value;
    bool inlineValue = false;
    const Flag* flag = find(arg, {});
    if (flag == nullptr) {
      if (!arg.starts_with("--")) return fail(words_.stray(arg));
      name = arg.substr(2);
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        // "--name=" counts as a value given, an empty one, and leaves the next argument alone.
        inlineValue = true;
      }
      // Catches "--" and "--=x" too: with an empty name, find would compare short spellings again.
      if (name.empty() || (flag = find(arg, name)) == nullptr) return fail(words_.unknown(arg));
    }
    std::string spelled = "--" + flag->name;
    if (flag->valueName.empty()) {
      if (inlineValue) return fail(words_.takesNoValue(spelled, arg));
    } else if (!inlineValue) {
      if (i + 1 >= args.size()) return fail(words_.needsValue(spelled));
      value = args[++i];
    }
    ORV_TRY(flag->set(value));
    if (flag->ends) return {};
  }
  return {};
}

std::string FlagTable::describe(std::size_t column) const {
  std::string out;
  for (const auto& f : flags_) {
    if (f.name.empty()) {
      out += (out.empty() ? "" : "\n") + f.help + "\n";
      continue;
    }
    std::string line = "  --" + f.name + (f.valueName.empty() ? "" : " " + f.valueName);
    if (line.size() < column) {
      line.resize(column, ' ');
    } else {
      line += "\n" + std::string(column, ' ');
    }
    std::size_t at = 0;
    for (std::size_t nl; (nl = f.help.find('\n', at)) != std::string::npos; at = nl + 1) {
      line += f.help.substr(at, nl - at) + "\n" + std::string(column, ' ');
    }
    // Adds what follows the last line break, or the whole help when it has none.
    out += line + f.help.substr(at) + "\n";
  }
  return out;
}

}  // namespace orvalent
