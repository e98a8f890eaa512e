/*
 * Checks the chat wire records against exact JSON text and against round trips: encoding must
 * produce the expected compact output in key order, and parsing that output must give back an
 * equal record. Other cases cover raw values, omitted members, strict decoding errors with their
 * member paths, invalid UTF-8, tool-call lists, value-level Encode/Decode and very deep nesting.
 */
#include "wire/chat.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vrn::wire {
namespace {

TEST(ChatJSON, MessageOmitsEmptyMembersButAlwaysWritesContent) {
  struct Case {
    ChatMessage msg;
    std::string want;
  };
  // The cases cover a plain user message, an assistant message with empty content and one call, a
  // tool answer, and an all-empty call whose keys must still all appear.
  const Case cases[] = {
      {{"user", "hi", {}, "", ""}, R"({"role":"user","content":"hi"})"},
      {{"assistant", "", {{"call_1", "function", {"read", R"({"path":"a.txt"})"}}}, "", ""},
       R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function",)"
       R"("function":{"name":"read","arguments":"{\"path\":\"a.txt\"}"}}]})"},
      {{"tool", "file body", {}, "call_1", "read"},
       R"({"role":"tool","content":"file body","tool_call_id":"call_1","name":"read"})"},
      // Both keys of a function call are always written.
      {{"assistant", "", {{"", "", {"", ""}}}, "", ""},
       R"({"role":"assistant","content":"","tool_calls":[{"id":"","type":"","function":{"name":"","arguments":""}}]})"},
  };
  // Each case is checked both ways: the record encodes to the exact text, and that text parses
  // back to an equal record, so an omitted member must decode to its zero value.
  for (const Case& c : cases) {
    EXPECT_EQ(ToJSON(c.msg), c.want);
    auto back = ParseChatMessage(c.want);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.msg) << c.want;
  }
}

TEST(ChatJSON, RequestKeysInOrderWithRawValues) {
  ChatRequest req;
  req.model = "deepseek-chat";
  req.messages = {{"system", "be brief", {}, "", ""}, {"user", "hi", {}, "", ""}};
  req.stream = true;
  req.idempotency_key = "6f1c1b8e-0000-4000-8000-000000000001";
  // Parameters are raw JSON, written as JSON (compact) with member order kept.
  req.tools = {{"function", {"read", "Read a file.", R"({"type":"object", "properties":{"path":{"type":"string"},"a":{}}})"}}};
  // The expected text shows the raw parameters compacted, with the space after "object" gone and
  // member order kept, and with max_tokens and tool_choice absent while they are zero or empty.
  EXPECT_EQ(ToJSON(req),
            R"({"model":"deepseek-chat","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"hi"}],"stream":true,)"
            R"("idempotency_key":"6f1c1b8e-0000-4000-8000-000000000001",)"
            R"("tools":[{"type":"function","function":{"name":"read","description":"Read a file.",)"
            R"("parameters":{"type":"object","properties":{"path":{"type":"string"},"a":{}}}}}]})");

  // Setting max_tokens and tool_choice must place max_tokens between stream and idempotency_key,
  // and must write tool_choice last as the JSON string "auto", not as escaped text.
  req.max_tokens = 100;
  req.tool_choice = R"("auto")";
  req.stream = false;
  std::string text = ToJSON(req);
  EXPECT_NE(text.find(R"("stream":false,"max_tokens":100,"idempotency_key")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(,"tool_choice":"auto"})"), std::string::npos) << text;

  // Decoding stores parameters in compacted form, so the expected record is changed to match
  // before it is compared.
  auto back = ParseChatRequest(text);
  ASSERT_TRUE(back) << back.error().Message();
  req.tools[0].function.parameters =
      R"({"type":"object","properties":{"path":{"type":"string"},"a":{}}})";  // compacted
  EXPECT_EQ(*back, req);
}

TEST(ChatJSON, MinimalRequestAndEmptyRawValues) {
  ChatRequest req;
  req.model = "m";
  // With only the model set, messages still appears as [] and stream as false, while every other
  // member is omitted.
  EXPECT_EQ(ToJSON(req), R"({"model":"m","messages":[],"stream":false})");

  // A definition without parameters, or with text that is not JSON, writes null.
  ToolDef def{"function", {"t", "d", ""}};
  EXPECT_EQ(ToJSON(def), R"({"type":"function","function":{"name":"t","description":"d","parameters":null}})");
  def.function.parameters = "{not json";
  EXPECT_EQ(ToJSON(def), R"({"type":"function","function":{"name":"t","description":"d","parameters":null}})");
}

TEST(ChatJSON, Usage) {
  // A total of 0 is dropped, an empty amount is still written, and the unknown member "x" is
  // ignored on decoding.
  EXPECT_EQ(ToJSON(Usage{10, 5, 0, "0.12"}), R"({"prompt_tokens":10,"completion_tokens":5,"charged_rub":"0.12"})");
  EXPECT_EQ(ToJSON(Usage{10, 5, 15, ""}),
            R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"charged_rub":""})");
  auto u = ParseUsage(R"({"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,"charged_rub":"1.50","x":1})");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (Usage{3, 4, 7, "1.50"}));
  // A bare number for the amount keeps its text.
  u = ParseUsage(R"({"charged_rub":2.5})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->charged_rub, "2.5");
}

TEST(ChatJSON, DecodingIsTypedAndNullMeansAbsent) {
  // Null members count as absent, and the unknown "extra" array is skipped, so this parses to a
  // user message with empty content.
  auto m = ParseChatMessage(R"({"role":"user","content":null,"tool_calls":null,"extra":[1,2]})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, (ChatMessage{"user", "", {}, "", ""}));

  struct Bad {
    std::string text;
    std::string want;  // part of the error text
  };
  // Each bad input must fail with an error naming the member path; a truncated document gives an
  // "invalid JSON" error.
  const Bad bad[] = {
      {R"({"role":1})", "role: expected string, found number"},
      {R"({"tool_calls":[{"function":{"arguments":{}}}]})",
       "tool_calls[].function.arguments: expected string, found object"},
      {R"({"tool_calls":{}})", "tool_calls: expected list, found object"},
      {R"([])", "value: expected object, found array"},
      {R"({"role":)", "invalid JSON: "},
  };
  for (const Bad& b : bad) {
    auto r = ParseChatMessage(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().Message().find(b.want), std::string::npos) << r.error().Message();
  }
  // Token counts must be integers that fit int64: 1.5 fails, and 18446744073709551615 exceeds the
  // largest int64, 9223372036854775807.
  EXPECT_FALSE(ParseUsage(R"({"prompt_tokens":1.5})"));
  EXPECT_FALSE(ParseUsage(R"({"prompt_tokens":18446744073709551615})"));
  EXPECT_FALSE(ParseChatRequest(R"({"stream":"yes"})"));
}

TEST(ChatJSON, InvalidUTF8IsReplacedNotFatal) {
  // The lone 0xFF byte must be written as EF BF BD, the UTF-8 form of U+FFFD, and a truncated
  // two-byte sequence read from input is replaced the same way.
  ChatMessage m{"user", std::string("a\xff") + "b", {}, "", ""};
  EXPECT_EQ(ToJSON(m), "{\"role\":\"user\",\"content\":\"a\xEF\xBF\xBD" "b\"}");
  auto back = ParseChatMessage("{\"role\":\"user\",\"content\":\"x\xC3\"}");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->content, "x\xEF\xBF\xBD");
}

TEST(ChatJSON, ToolCallListAndValueLevel) {
  // The second call has an empty type, which must survive the list round trip unchanged; JSON null
  // parses to an empty list, and an object is rejected.
  std::vector<ToolCall> calls = {{"a", "function", {"read", "{}"}}, {"b", "", {"grep", R"({"q":"x"})"}}};
  auto back = ParseToolCalls(ToJSON(calls));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, calls);
  EXPECT_TRUE(ParseToolCalls("null").value().empty());
  EXPECT_FALSE(ParseToolCalls("{}"));

  // Encode/Decode embed the records in larger documents.
  nlohmann::ordered_json doc = {{"usage", Encode(Usage{1, 2, 3, "4"})}};
  Usage u;
  ASSERT_TRUE(Decode(doc["usage"], u));
  EXPECT_EQ(u, (Usage{1, 2, 3, "4"}));
}

TEST(ChatJSON, DeepNestingIsRejectedNotACrash) {
  // 200000 opening brackets must produce an error that mentions depth, instead of exhausting the
  // stack.
  std::string deep(200000, '[');
  auto r = ParseChatRequest(R"({"tool_choice":)" + deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("depth"), std::string::npos);
}

}  // namespace
}  // namespace vrn::wire
