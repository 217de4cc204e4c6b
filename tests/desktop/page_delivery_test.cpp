/*
 * Checks both directions of traffic with the page: the outbox, which holds events and replies
 * until they are taken, and the parser for the page's own messages. The outbox test is one long
 * sequence, where each step relies on the ready state, generation and queue left by the steps
 * before it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "shell/call_pool.hpp"
#include "shell/outbox.hpp"
#include "shell/page_message.hpp"

namespace orvalent::desktop {
namespace {

// Flattens each message to kind:key:data, so one comparison covers order, kind and content.
std::vector<std::string> keys(const std::deque<Outgoing>& out) {
  std::vector<std::string> k;
  for (const auto& m : out) k.push_back(std::string(m.kindName()) + ":" + m.key + ":" + m.data);
  return k;
}

TEST(Outbox, EventsWaitForThePageRepliesToAReplacedPageAreDropped) {
  Outbox box;
  EXPECT_TRUE(box.pushEvent("phase", Json{{"n", 1}}));  // the first push wakes the window
  EXPECT_FALSE(box.pushEvent("ping", Json(2)));        // later ones ride on that wake-up
  // Identifies the current document; a reply carries it so that the outbox can tell whether its
  // page is still there.
  auto gen = box.generation();
  box.pushReply(gen, "1", Json("ok"));
  EXPECT_EQ(keys(box.take()), (std::vector<std::string>{"resolve:1:\"ok\""}));  // not ready: replies only

  EXPECT_TRUE(box.pageReady());
  EXPECT_EQ(keys(box.take()), (std::vector<std::string>{"event:phase:{\"n\":1}", "event:ping:2"}));

  box.pushReply(gen, "2", fail("a test is already running"));
  // Drops reply 2, still waiting under the old generation, and takes back the ready state: the
  // warn event below waits for another pageReady, while reply 3 goes out at once.
  box.newDocument();
  box.pushReply(box.generation(), "3", Json(nullptr));
  box.pushEvent("warn", Json("waits for the new page"));
  EXPECT_EQ(keys(box.take()), (std::vector<std::string>{"resolve:3:null"}));
  box.pageReady();
  EXPECT_EQ(keys(box.take()), (std::vector<std::string>{"event:warn:\"waits for the new page\""}));

  // A failed call and a result that has no JSON form both reject with a text.
  box.pushReply(box.generation(), "4", fail("no \"server\""));
  // JSON has no form for NaN, so this reply turns from a result into a rejection.
  box.pushReply(box.generation(), "5", Json(std::nan("")));
  auto out = box.take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].kind, Outgoing::Kind::reject);
  EXPECT_EQ(out[0].data, R"("no \"server\"")");
  EXPECT_EQ(out[1].kind, Outgoing::Kind::reject);

  box.close();
  EXPECT_FALSE(box.pushEvent("phase", Json(1)));
  EXPECT_TRUE(box.take().empty());
}

TEST(PageMessage, CallsAndReadyOnlyInTheirShape) {
  auto call = parsePageMessage(R"({"id":7,"method":"Start","args":[{"server":"x"}]})");
  ASSERT_TRUE(call);
  // The number 7 comes back as text, the same form as the reply keys of the outbox.
  EXPECT_EQ(call->id, "7");
  EXPECT_EQ(call->method, "Start");
  EXPECT_EQ(call->args, Json::parse(R"([{"server":"x"}])"));
  ASSERT_TRUE(parsePageMessage(R"({"ready":true})"));
  EXPECT_TRUE(parsePageMessage(R"({"ready":true})")->ready);
  EXPECT_EQ(parsePageMessage(R"({"id":1,"method":"Info"})")->args, Json::array());
  // An id must be a whole number and not a string, a method must be a string, and a call needs
  // both.
  for (const char* bad : {"", "[]", "null", R"({"id":"1","method":"Info"})", R"({"id":1.5,"method":"Info"})",
                          R"({"id":1,"method":2})", R"({"method":"Info"})", "{"}) {
    EXPECT_FALSE(parsePageMessage(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvalent::desktop
