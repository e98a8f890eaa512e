/*
 * Exercises ParseChatCall through its public result. The tests check the members pulled out of a
 * full request, how request_hash reacts to the key, to member order and to content, and how a
 * header key combines or conflicts with a body key. Each test parses literal JSON bodies and
 * checks either the ChatCall fields or the wire::APIError attached to a failure.
 */
#include "chat_call.h"

#include <gtest/gtest.h>

#include "wire/api_error.h"

namespace vrn::backend {
namespace {

// Covers lenient content reading (a list of parts joined, null content beside tool_calls) and
// shows that unknown members such as temperature survive in body.
TEST(ChatCall, ReadsTheMembersTheServiceActsOn) {
  auto c = ParseChatCall(R"({"model":"m","stream":true,"idempotency_key":"k1","temperature":0.2,
    "messages":[{"role":"system","content":"sys"},
                {"role":"user","content":[{"type":"text","text":"hello "},{"type":"text","text":"world"}]},
                {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}}]},
                {"role":"tool","tool_call_id":"c1","name":"ls","content":"a\nb"}],
    "tools":[{"type":"function","function":{"name":"ls"}},{"type":"function","function":{"name":"bash"}}]})",
                           std::nullopt);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->model, "m");
  EXPECT_TRUE(c->stream);
  EXPECT_EQ(c->idempotency_key, "k1");
  ASSERT_EQ(c->messages.size(), 4u);
  EXPECT_EQ(c->messages[1].content, "hello world");
  ASSERT_EQ(c->messages[2].tool_calls.size(), 1u);
  EXPECT_EQ(c->messages[2].tool_calls[0].name, "ls");
  EXPECT_EQ(c->messages[3].tool_call_id, "c1");
  EXPECT_TRUE(c->OffersTool("bash"));
  EXPECT_FALSE(c->OffersTool("write"));
  EXPECT_EQ(c->body["temperature"], 0.2);
}

// a and b differ only in key and member order and must match. c changes one message's text, and d
// adds stream without any key; both must differ from a.
TEST(ChatCall, TheDigestIgnoresTheKeyAndMemberOrderButNotTheRequest) {
  auto a = ParseChatCall(R"({"model":"m","messages":[{"role":"user","content":"x"}],"idempotency_key":"a"})", {});
  auto b = ParseChatCall(R"({"idempotency_key":"b","messages":[{"content":"x","role":"user"}],"model":"m"})", {});
  auto c = ParseChatCall(R"({"model":"m","messages":[{"role":"user","content":"y"}],"idempotency_key":"a"})", {});
  auto d = ParseChatCall(R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":true})", {});
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->request_hash, b->request_hash);
  EXPECT_NE(a->request_hash, c->request_hash);
  EXPECT_NE(a->request_hash, d->request_hash);
}

// The header key supplies a missing body key, an equal body key is accepted, and unequal keys fail
// with a message containing "differs".
TEST(ChatCall, TheIdempotencyKeyMayComeAsAHeader) {
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"x"}]})";
  auto h = ParseChatCall(body, std::string_view("hk"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->idempotency_key, "hk");
  auto same = ParseChatCall(R"({"model":"m","messages":[{"role":"user","content":"x"}],"idempotency_key":"hk"})",
                              std::string_view("hk"));
  EXPECT_TRUE(same);
  auto differ = ParseChatCall(R"({"model":"m","messages":[{"role":"user","content":"x"}],"idempotency_key":"a"})",
                                std::string_view("b"));
  ASSERT_FALSE(differ);
  EXPECT_NE(differ.error().Message().find("differs"), std::string::npos);
  // Each bad header key has a space, is 256 characters (one past kMaxIdempotencyKey) or has a tab.
  // Each must fail with a 400 VALIDATION_ERROR naming idempotency_key.
  for (std::string bad : {std::string("has space"), std::string(256, 'k'), std::string("tab\there")}) {
    auto r = ParseChatCall(body, std::string_view(bad));
    ASSERT_FALSE(r) << bad;
    auto* e = As<wire::APIError>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "VALIDATION_ERROR");
    EXPECT_EQ(e->status, 400);
    EXPECT_EQ(e->DetailString("field"), "idempotency_key");
  }
}

}  // namespace
}  // namespace vrn::backend
