/*
 * Unit tests for fault rules and the Faults table. ParseRules must reject bad rules with a message
 * naming the offending member, and must fill in a missing status or code from the other. The table
 * must give each request the first matching rule in posted order, use a rule up after its `times`,
 * and count model calls until Reset.
 */
#include "faults.h"

#include <gtest/gtest.h>

namespace vrn::backend {
namespace {

// Goes through ParseChatCall so that rules match on the same last user message and idempotency key
// the server would see. EXPECT_TRUE is used because gtest's ASSERT macros only work in functions
// returning void.
ChatCall CallWith(const std::string& prompt, const std::string& key) {
  auto c = ParseChatCall(nlohmann::json({{"model", "m"},
                                           {"messages", {{{"role", "user"}, {"content", prompt}}}},
                                           {"idempotency_key", key}})
                               .dump(),
                           std::nullopt);
  EXPECT_TRUE(c);
  return *c;
}

TEST(FaultRules, RejectTyposAndBadValuesNamingTheMember) {
  struct Case {
    std::string rule;
    std::string names;
  };
  // Each case pairs a bad body with text its error must contain. Members are named by path, so an
  // error in the second rule of a list reads "rules[1].patch".
  for (const Case& c : std::vector<Case>{
           {R"({"on":"chat","dorp":true})", "rule.dorp"},
           {R"({"on":"chats"})", "rule.on"},
           {R"({"on":"lookup","drop":true})", "rule.drop"},
           {R"({"on":"chat","times":-1})", "rule.times"},
           {R"({"on":"chat","respond":{"message":"no code"}})", "rule.respond"},
           {R"({"on":"chat","record":true})", "rule.record"},
           {R"({"on":"chat","outcome":{"status":"done"}})", "rule.outcome.status"},
           {R"({"on":"chat","respond":{"status":500,"headers":{"X":"a\r\nSet-Cookie: b"}}})", "rule.respond.headers.X"},
           {R"({"rules":[{"on":"chat"},{"on":"lookup","patch":[1]}]})", "rules[1].patch"},
           {R"(not json)", "not valid JSON"},
       }) {
    auto r = ParseRules(c.rule);
    ASSERT_FALSE(r) << c.rule;
    // A substring search, so the message may say more around the member's path.
    EXPECT_NE(r.error().Message().find(c.names), std::string::npos) << r.error().Message();
  }
}

// RATE_LIMITED alone must become 429, and 503 alone must become UPSTREAM_UNAVAILABLE. An explicit
// pair such as 418 with TEAPOT is kept as posted.
TEST(FaultRules, ErrorsTakeTheStatusTheirCodeImpliesAndViceVersa) {
  auto r = ParseRules(R"({"rules":[{"on":"chat","respond":{"code":"RATE_LIMITED"}},
                                    {"on":"chat","respond":{"status":503}},
                                    {"on":"chat","respond":{"status":418,"code":"TEAPOT"}}]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[0].chat.respond->status, 429);
  EXPECT_EQ((*r)[1].chat.respond->error.code, "UPSTREAM_UNAVAILABLE");
  EXPECT_EQ((*r)[2].chat.respond->status, 418);
}

TEST(FaultTable, RulesMatchInOrderAndAreUsedUp) {
  Faults f;
  auto rules = ParseRules(R"({"rules":[
      {"on":"chat","match":{"idempotency_key":"k2"},"drop":true},
      {"on":"chat","times":2,"match":{"prompt_contains":"slow"},"event_delay_ms":5},
      {"on":"lookup","match":{"idempotency_key":"k1"},"wrap":true}]})");
  ASSERT_TRUE(rules);
  f.Add(std::move(*rules));

  // Matches no rule: the key is not k2 and the prompt lacks "slow".
  EXPECT_FALSE(f.TakeChat(CallWith("hello", "k1")));
  auto slow = f.TakeChat(CallWith("a slow one", "k1"));
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->event_delay_ms, 5);
  // Key k2 with a slow prompt matches both chat rules. The drop rule, posted first, is taken, and
  // the slow rule keeps its second use.
  auto drop = f.TakeChat(CallWith("a slow one", "k2"));  // the first matching rule wins
  ASSERT_TRUE(drop);
  EXPECT_TRUE(drop->drop);
  // Uses the slow rule's second and last use (times 2). The drop rule was used up earlier, so
  // nothing is left for the next call.
  EXPECT_TRUE(f.TakeChat(CallWith("slow", "k3")));
  EXPECT_FALSE(f.TakeChat(CallWith("slow", "k3")));  // used up

  // Key k1 matches the lookup rule's key, but a fetch is kind "execution", not "lookup", so no
  // rule is taken. Key k9 then fails the key match.
  EXPECT_FALSE(f.TakeRead("execution", "k1", "exec_1"));
  EXPECT_FALSE(f.TakeRead("lookup", "k9", ""));
  EXPECT_TRUE(f.TakeRead("lookup", "k1", ""));
  // All three rules are used up, so none remain to list.
  EXPECT_TRUE(f.State()["rules"].empty());

  f.CountModelCall("k1");
  f.CountModelCall("k1");
  EXPECT_EQ(f.State()["counters"]["model_calls"], 2);
  EXPECT_EQ(f.State()["model_calls_by_key"]["k1"], 2);
  f.Reset();
  EXPECT_EQ(f.State()["counters"]["model_calls"], 0);
}

}  // namespace
}  // namespace vrn::backend
