/*
 * Checks the CSV and JSON exports of a result history. One test sends single notes through the CSV
 * writer to pin down quoting and escaping; the others export the same small history, comparing the
 * CSV as a whole text and the JSON with each record's own conversion. That history mixes a full
 * result with sparse ones, so empty figures and a missing identifier are covered.
 */
#include <gtest/gtest.h>

#include "orvalent/base/json.hpp"
#include "orvalent/results/export.hpp"
#include "support/results.hpp"

namespace orvalent::results {
namespace {

// The row of a result whose only text is its note, after the header.
std::string noteCell(const std::string& note) {
  Result r;
  r.note = note;
  std::string csv = historyCsv({r}, "");
  // Skips the header line and its two-byte line end.
  std::string row = csv.substr(csv.find("\r\n") + 2);
  // id, time, server, client, protocol, then the streams, mode and nine empty figures.
  const std::string before = ",,,,,0,,,,,,,,,,,";
  EXPECT_TRUE(row.starts_with(before)) << row;
  EXPECT_TRUE(row.ends_with(",\r\n")) << row;
  // The 3 stands for the comma before the empty link and the line end "\r\n". What remains is the
  // note's cell, quotes included.
  return row.substr(before.size(), row.size() - before.size() - 3);
}

// A comma, a quote or a line break makes a cell quoted, with inner quotes doubled. A leading =, +,
// -, @, tab or carriage return also gets an apostrophe in front, so a spreadsheet takes it as
// text; "a=b" stays bare because the sign is not first.
TEST(HistoryCsv, TextCellsAreQuotedAndNeverReadAsFormulas) {
  struct Case {
    std::string text, cell;
  } cases[] = {
      {"", ""},
      {"evening at home", "evening at home"},
      {"a,b", R"("a,b")"},
      {R"(say "hi")", R"("say ""hi""")"},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=HYPERLINK(\"http://x\")", R"c("'=HYPERLINK(""http://x"")")c"},
      {"+1", R"("'+1")"},
      {"-2+3", R"("'-2+3")"},
      {"@SUM(A1)", R"c("'@SUM(A1)")c"},
      {"\tindented", "\"'\tindented\""},
      {"\rreturn", "\"'\rreturn\""},
      {"a=b", "a=b"},
      {"café · 東京 🚀", "café · 東京 🚀"},
      // Controls that would command a terminal, and bytes that are no UTF-8.
      {"x\x1b[2Jy\xc2\x9bz\xff", "x\xEF\xBF\xBD[2Jy\xEF\xBF\xBDz\xEF\xBF\xBD"},
      {"\x1b=1", "\xEF\xBF\xBD=1"},
  };
  for (const auto& c : cases) {
    // PrintToString keeps control bytes readable in a failure message. The leading :: selects
    // GoogleTest's namespace over the project's own testing.
    EXPECT_EQ(noteCell(c.text), c.cell) << ::testing::PrintToString(c.text);
  }
}

std::vector<Result> smallHistory() {
  Result full = testing::minimalResult({"ping", "jitter", "down", "up", "udp"});
  full.id = "AbCdE12345";
  // The offset moves this to the day before in UTC, and the CSV drops the fraction:
  // 2026-12-17T23:40:14Z.
  full.created = parseRfc3339("2026-12-18T00:40:14.52+01:00").value();
  full.server = "test point";
  full.streams = 8;
  full.ping = Ping{.median = 12.5, .min = 10, .max = 20, .jitter = 1.25, .samples = 25};
  full.download = Transfer{.mbps = 940.12, .bytes = 1, .seconds = 10,
                           .latency = Latency{.median = 47.1, .samples = 90}};
  // The round figure must come out in plain digits, not with an exponent. The latency has timeouts
  // but no median, so its cell stays empty.
  full.upload = Transfer{.mbps = 100000000, .latency = Latency{.timeouts = 3}};
  full.udp = UDP{.lossPct = 0.5, .upLossPct = 0, .downLossPct = 0.5};
  full.note = "new router";
  // A download only, loss not told apart, and a packet-loss test the server would not count.
  Result some = testing::minimalResult();
  some.id = "ZyXwV98765";
  some.created = parseRfc3339("2026-12-17T23:00:00Z").value();
  some.download = Transfer{.mbps = 0.5};
  Result none = testing::minimalResult({"udp"});
  // In the CSV a loss of -1 becomes an empty cell, while the measured 0 of the full result is
  // written as 0.
  none.udp = UDP{.lossPct = -1, .upLossPct = -1, .downLossPct = -1};
  return {full, some, none};
}

TEST(HistoryCsv, AWholeHistoryWithFiguresNotMeasured) {
  const std::string header =
      "id,time,server,client,protocol,streams,mode,download Mbit/s,upload Mbit/s,ping ms,jitter ms,"
      "download latency ms,upload latency ms,loss %,up loss %,down loss %,note,link\r\n";
  EXPECT_EQ(historyCsv({}, "http://x"), header);
  EXPECT_EQ(historyCsv(smallHistory(), "http://speed.example:8080"),
            header +
            "AbCdE12345,2026-12-17T23:40:14Z,test point,cli,http,8,sequential,940.12,100000000,12.5,1.25,47.1,,"
            "0.5,0,0.5,new router,http://speed.example:8080/r/AbCdE12345\r\n"
            "ZyXwV98765,2026-12-17T23:00:00Z,,cli,http,1,sequential,0.5,,,,,,,,,,"
            "http://speed.example:8080/r/ZyXwV98765\r\n"
            ",,,cli,http,1,sequential,,,,,,,,,,,\r\n");
}

TEST(HistoryJson, IsTheRecordsOwnFormAndReadsBack) {
  auto list = smallHistory();
  auto text = historyJson(list, "http://speed.example:8080");
  ASSERT_TRUE(text) << text.error().message();
  auto j = parseJson(*text).value();
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    Json expected = toJson(list[i]);
    // The link is the one key the export adds to a record, and fromJson must still accept the
    // record with it.
    if (!list[i].id.empty()) expected["url"] = "http://speed.example:8080/r/" + list[i].id;
    EXPECT_EQ(j[i], expected) << i;
    Result back;
    ASSERT_TRUE(fromJson(j[i], back)) << i;
    EXPECT_EQ(back, list[i]) << i;
  }
  EXPECT_FALSE(j[2].contains("url")) << "a result without an identifier has no page";
  EXPECT_EQ(historyJson({}, "http://x").value(), "[]");
}

}  // namespace
}  // namespace orvalent::results
