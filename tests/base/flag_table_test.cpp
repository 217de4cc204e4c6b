/*
 * Runs one small flag table through parsing and through its help text. The handlers made in
 * tableFor write straight into the caller's Record, so that record must outlive the table. Each
 * parse is boiled down to one string, the record's fields or the error message, which lets a
 * single table of cases cover successes and mistakes alike.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orvalent/base/flag_table.hpp"

namespace orvalent {
namespace {

struct Record {
  std::string text = "-";
  bool on = false, last = false;
};

FlagTable tableFor(Record& r) {
  // The handler refers to the Record's field itself, not to mark's parameter, so it remains valid
  // after mark returns.
  auto mark = [](bool& b) {
    return [&b](std::string_view) -> Expected<void> {
      b = true;
      return {};
    };
  };
  FlagWords words{
      .unknown = [](std::string_view arg) { return "unknown " + std::string(arg); },
      .stray = [](std::string_view arg) { return "stray " + std::string(arg); },
      .needsValue = [](std::string_view flag) { return "needs " + std::string(flag); },
      .takesNoValue = [](std::string_view flag, std::string_view arg) {
        return "no value " + std::string(flag) + " " + std::string(arg);
      },
  };
  // Entries with help alone are headings and cannot be matched as flags, not even by "--". The
  // closing true on last-of-all ends parsing there, so a bogus flag after it raises no error.
  return FlagTable(
      {
          {.help = "First:"},
          {"text", "word", "a word\nsecond line", [&r](std::string_view v) -> Expected<void> {
             if (v == "bad") return fail("not that word");
             r.text = v;
             return {};
           }},
          {"on", "", "a switch", mark(r.on), "-o"},
          {.help = "Second:"},
          {"last-of-all", "", "the end", mark(r.last), "", true},
      },
      std::move(words));
}

TEST(FlagTable, ParsesEveryFormAndNamesEveryMistake) {
  // A flag that needs a value takes the next argument even if it looks like a flag, and the split
  // is at the first equals sign: "--text=a=b" gives "a=b".
  struct Case {
    std::vector<std::string_view> args;
    std::string want;  // the record, or the error
  } cases[] = {
      {{}, "- 0 0"},
      {{"--text", "a", "--on"}, "a 1 0"},
      {{"--text=a=b"}, "a=b 0 0"},
      {{"--text="}, " 0 0"},
      {{"--text", "--on"}, "--on 0 0"},
      {{"-o"}, "- 1 0"},
      {{"--last-of-all", "--bogus"}, "- 0 1"},
      {{"--text", "a", "--text", "b"}, "b 0 0"},
      {{"--text"}, "needs --text"},
      {{"--on=1"}, "no value --on --on=1"},
      {{"--bogus"}, "unknown --bogus"},
      {{"--bogus=1"}, "unknown --bogus=1"},
      {{"--"}, "unknown --"},
      {{"--=a"}, "unknown --=a"},
      {{"--First:"}, "unknown --First:"},
      {{"word"}, "stray word"},
      {{""}, "stray "},
      {{"-o=1"}, "stray -o=1"},
      {{"--text", "bad"}, "not that word"},
      {{"--bogus", "--text"}, "unknown --bogus"},
  };
  for (const auto& c : cases) {
    Record r;
    auto ok = tableFor(r).parse(c.args);
    std::string got = ok ? r.text + " " + std::to_string(r.on) + " " + std::to_string(r.last) : ok.error().message();
    EXPECT_EQ(got, c.want) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(FlagTable, DescribesEachFlagAtTheColumn) {
  Record r;
  auto table = tableFor(r);
  // "  --text word" is 13 characters long: at column 14 one space is left before the help, at 13
  // none is, so the help moves down.
  EXPECT_EQ(table.describe(14),
            "First:\n"
            "  --text word a word\n"
            "              second line\n"
            "  --on        a switch\n"
            "\n"
            "Second:\n"
            "  --last-of-all\n"
            "              the end\n");
  // A flag that reaches the column starts its help on the next line.
  EXPECT_EQ(table.describe(13).substr(7, 28), "  --text word\n             a");
}

}  // namespace
}  // namespace orvalent
