/*
 * Exercises the execution helpers from the outside: status normalisation, ParseResult over each
 * content type, encoding and failure it tells apart, the accessors on Execution, the JSON round
 * trip and path escaping. Stored stream bodies are built with the real StreamChunk encoder and
 * SSEData, so these tests also pin down the wire form the stream parser reads back. WithResult
 * gives every stored result the request id "rq-stored", which the in-stream error cases expect
 * copied into their APIError. Each table case expects either content or an exact error message.
 */
#include "wire/exec.h"

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "wire/stream.h"

namespace vrn::wire {
namespace {


// ---- Status --------------------------------------------------------------------------

TEST(ExecutionStatus, Normalised) {
  // Case and outer white space are ignored, so " Streaming \n" becomes "pending"; "NeedsReview"
  // lowers to the "needsreview" alias, while "needs review" keeps its inner space and falls to
  // "unknown", as do the empty string and unlisted statuses such as "cancelled".
  const std::pair<const char*, const char*> cases[] = {
      {"completed", "completed"},   {"COMPLETED", "completed"}, {"failed", "failed"},
      {"needs_review", "needs_review"}, {"NEEDS_REVIEW", "needs_review"}, {"NeedsReview", "needs_review"},
      {"pending", "pending"},       {"reserved", "pending"},    {" Streaming \n", "pending"},
      {"dispatching", "pending"},   {"cancelled", "unknown"},   {"", "unknown"},
      {"needs review", "unknown"},
  };
  // The input is quoted in the failure message so leading and trailing white space in it stays
  // visible.
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeExecutionStatus(in), want) << '"' << in << '"';
}

// ---- Stored results ----------------------------------------------------------------------

std::string Chunk(std::string_view text) {
  StreamChunk c;
  c.choices.push_back(ChunkChoice{std::string(text), "", {}, ""});
  return SSEData(ToJSON(c));
}

std::string UsageChunk() {
  StreamChunk c;
  c.usage = Usage{10, 5, 15, "1.25"};
  return SSEData(ToJSON(c));
}

std::string ToolChunk() {
  StreamChunk c;
  ChunkChoice choice;
  // The type is left empty here; the merger fills in "function", which the test below expects.
  choice.tool_calls.push_back(ToolCallDelta{0, "call_1", "", "read", R"({"path":"a"})"});
  choice.finish_reason = "tool_calls";
  c.choices.push_back(choice);
  return SSEData(ToJSON(c));
}

Execution WithResult(std::string content_type, std::string encoding, std::string body) {
  Execution e;
  // An in-stream error without its own request id receives this one, hence "(req rq-stored)" in
  // the expected messages.
  e.request_id = "rq-stored";
  e.result = ExecutionResult{std::move(content_type), std::move(encoding), std::move(body)};
  return e;
}

TEST(ParseResult, ContentTypesAndEncodings) {
  // Ends with the [DONE] marker; without it the stored stream fails with "unexpected EOF", as the
  // case without an end marker shows.
  const std::string stream = Chunk("Hello") + Chunk(" there") + kSSEDone.data();
  const std::string json = R"({"choices":[{"message":{"role":"assistant","content":"from choices"}}]})";
  struct Case {
    const char* name;
    Execution e;
    const char* content;  // expected content, or nullptr when an error is expected
    const char* error;
  };
  // The octet-stream body is still read as a stream because, past its leading blank lines, it
  // begins with "data:"; "Zm9v!" fails at byte 4, the "!" after four valid characters; an APIError
  // renders as "CODE: message"; comment and blank lines after [DONE] are accepted, a data line is
  // not.
  const Case cases[] = {
      {"event stream", WithResult("text/event-stream", "", stream), "Hello there", nullptr},
      {"event stream, charset, utf-8", WithResult("Text/Event-Stream; charset=utf-8", "UTF-8", stream),
       "Hello there", nullptr},
      {"stream sniffed from body", WithResult("application/octet-stream", "", "\r\n\n" + stream), "Hello there",
       nullptr},
      {"stream in base64", WithResult("text/event-stream", "base64", Base64Encode(stream)), "Hello there",
       nullptr},
      {"stream in BASE64", WithResult("text/event-stream", "BASE64", Base64Encode(stream)), "Hello there",
       nullptr},
      {"stream without end marker", WithResult("text/event-stream", "", Chunk("Hello")), nullptr,
       "unexpected EOF"},
      {"data after end marker", WithResult("text/event-stream", "", stream + Chunk("more")), nullptr,
       "EXECUTION_RESULT_INVALID: unexpected data after [DONE]"},
      {"stream blank lines after end marker", WithResult("text/event-stream", "", stream + "\n: note\n\n"),
       "Hello there", nullptr},
      {"in-stream error", WithResult("text/event-stream", "",
                                     Chunk("x") + SSEData(R"({"error":{"code":"UPSTREAM_UNAVAILABLE","message":"down"}})")),
       nullptr, "UPSTREAM_UNAVAILABLE: down (req rq-stored)"},
      {"json choices", WithResult("application/json", "", json), "from choices", nullptr},
      {"json with parameters", WithResult(" Application/JSON ; charset=utf-8", "", json), "from choices",
       nullptr},
      {"+json", WithResult("application/vnd.vrn+json", "", json), "from choices", nullptr},
      {"json in base64", WithResult("application/json", "base64", Base64Encode(json)), "from choices", nullptr},
      {"json top-level message", WithResult("application/json", "", R"({"message":{"content":"top"}})"), "top",
       nullptr},
      {"json output_text", WithResult("application/json", "", R"({"output_text":"out","content":"c"})"), "out",
       nullptr},
      {"json content", WithResult("application/json", "", R"({"choices":[],"content":"c"})"), "c", nullptr},
      {"json empty choice content falls back",
       WithResult("application/json", "", R"({"choices":[{"message":{"content":""}}],"output_text":"o"})"), "o",
       nullptr},
      {"json error member", WithResult("application/json", "", R"({"error":{"code":"X"},"content":"c"})"),
       nullptr, "saved result contains an error"},
      {"json null error member", WithResult("application/json", "", R"({"error":null,"content":"c"})"), "c",
       nullptr},
      {"json invalid", WithResult("application/json", "", "{nope"), nullptr, "invalid JSON result"},
      {"json null", WithResult("application/json", "", "null"), nullptr, "invalid JSON result"},
      {"json list", WithResult("application/json", "", "[1]"), nullptr, "invalid JSON result"},
      {"plain text", WithResult("text/plain; charset=utf-8", "", "just text"), "just text", nullptr},
      {"markdown", WithResult("TEXT/markdown", "utf-8", "# title"), "# title", nullptr},
      {"unsupported type", WithResult("application/octet-stream", "", "bytes"), nullptr,
       "unsupported result content type"},
      {"gzip", WithResult("text/plain", "gzip", "x"), nullptr, "unsupported result encoding"},
      {"bad base64", WithResult("text/plain", "base64", "Zm9v!"), nullptr,
       "invalid base64 result: invalid base64 at byte 4"},
      {"invalid utf-8", WithResult("text/plain", "", "bad \xff byte"), nullptr, "result is not valid UTF-8"},
      {"invalid utf-8 in base64", WithResult("text/plain", "base64", Base64Encode("\xc3\x28")), nullptr,
       "result is not valid UTF-8"},
      {"no result", Execution{}, nullptr, "missing result body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseResult(c.e);
    if (c.content != nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->content, c.content);
    } else {
      // The streamed text is evaluated only when the assertion fails, that is when r holds a
      // value, so r->content is read only then.
      ASSERT_FALSE(r) << r->content;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(ParseResult, StreamToolCallsAndUsage) {
  // Text, a tool call delta and usage arrive in separate chunks before [DONE]; only the first
  // chunk has text, so the content is just "a".
  Execution e = WithResult("text/event-stream", "", Chunk("a") + ToolChunk() + UsageChunk() + kSSEDone.data());
  auto r = ParseResult(e);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->content, "a");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  // The delta had an empty type; the merger defaulted it to "function".
  EXPECT_EQ(r->tool_calls[0], (ToolCall{"call_1", "function", {"read", R"({"path":"a"})"}}));
  ASSERT_TRUE(r->usage);
  EXPECT_EQ(*r->usage, (Usage{10, 5, 15, "1.25"}));

  // The stored in-stream error carries the execution's request id.
  auto failed = ParseResult(WithResult("text/event-stream", "",
                                       SSEData(R"({"error":{"code":"RATE_LIMITED","message":"m"}})")));
  ASSERT_FALSE(failed);
  // As<APIError> gives nullptr when the error is not an APIError, so the type is asserted before
  // its request id is read.
  const APIError* api = As<APIError>(failed.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->request_id, "rq-stored");
}

TEST(ParseResult, JSONToolCallsAndUsage) {
  // The first call has no "type" and the message content is null; they come back as "function" and
  // the empty string.
  Execution e = WithResult("application/json", "", R"({
    "choices":[{"message":{"content":null,"tool_calls":[
      {"id":"c1","function":{"name":"bash","arguments":"{\"cmd\":\"ls\"}"}},
      {"id":"c2","type":"function","function":{"name":"read","arguments":"{}"}}]}}],
    "usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"charged_rub":"0.01"}})");
  auto r = ParseResult(e);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->content, "");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0], (ToolCall{"c1", "function", {"bash", R"({"cmd":"ls"})"}}));
  EXPECT_EQ(r->tool_calls[1].type, "function");
  EXPECT_EQ(*r->usage, (Usage{1, 2, 3, "0.01"}));

  // The accessors give the same parts, and empty values on failure.
  EXPECT_EQ(e.ToolCalls(), r->tool_calls);
  EXPECT_EQ(e.Usage(), r->usage);
  // The content is valid but the usage has a string token count, so the whole parse fails and
  // every accessor returns its empty value, Content included.
  Execution broken = WithResult("application/json", "", R"({"content":"c","usage":{"prompt_tokens":"x"}})");
  EXPECT_EQ(broken.Content(), "");
  EXPECT_FALSE(broken.Usage());

  // tool_calls is an object instead of a list, which fails in the tool call step.
  auto bad_calls = ParseResult(WithResult("application/json", "", R"({"message":{"tool_calls":{"id":1}}})"));
  ASSERT_FALSE(bad_calls);
  EXPECT_TRUE(bad_calls.error().Message().starts_with("invalid tool calls: ")) << bad_calls.error().Message();
  auto bad_usage = ParseResult(broken);
  ASSERT_FALSE(bad_usage);
  EXPECT_TRUE(bad_usage.error().Message().starts_with("invalid usage: ")) << bad_usage.error().Message();
}

TEST(ParseResult, CancelledContext) {
  // Cancelled before the call, so a body that would parse as plain text still fails, with a
  // Cancelled error.
  auto ctx = Context::Make();
  ctx->Cancel();
  auto r = ParseResult(*ctx, WithResult("text/plain", "", "x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is<Cancelled>(r.error()));
}

TEST(ExecutionAccessors, BytesDecodesBase64InAnyCase) {
  // Base64 is recognised in mixed case; other encodings return the body unchanged, and bad base64
  // or a missing result gives the empty string.
  EXPECT_EQ(WithResult("text/plain", "Base64", Base64Encode("\x01\x02")).Bytes(), "\x01\x02");
  EXPECT_EQ(WithResult("text/plain", "utf-8", "as is").Bytes(), "as is");
  EXPECT_EQ(WithResult("text/plain", "base64", "!!").Bytes(), "");
  EXPECT_EQ(Execution{}.Bytes(), "");
  EXPECT_EQ(WithResult("text/plain", "", "hi").Content(), "hi");
}

// Zero, empty and absent fields are omitted, while safe_to_retry set to false must be written and
// read back as false rather than absent.
TEST(ExecutionJSON, RoundTripKeepsAbsentAndFalseApart) {
  Execution e;
  e.execution_id = "ex-1";
  e.status = "completed";
  e.stream = true;
  e.safe_to_retry = false;
  e.result_available = true;
  e.result = ExecutionResult{"text/plain", "", "hi"};
  e.billing = ExecutionBilling{"op", "charged", "balance", "1.00", "0.50", "0.50"};
  e.created_at = 1700000000;
  std::string json = ToJSON(e);
  EXPECT_EQ(json.find("upstream_attempted"), std::string::npos);
  EXPECT_EQ(json.find("http_status"), std::string::npos);
  EXPECT_EQ(json.find("error_code"), std::string::npos);
  EXPECT_NE(json.find(R"("safe_to_retry":false)"), std::string::npos);
  auto back = ParseExecution(json);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, e);
  // A string where a bool is expected, or where the result object is expected, fails the decoding.
  EXPECT_FALSE(ParseExecution(R"({"safe_to_retry":"yes"})"));
  EXPECT_FALSE(ParseExecution(R"({"result":"text"})"));
}

TEST(ExecutionJSON, PathEscape) {
  // Unreserved characters stay; "/", space, "?", "#" and "%" are escaped; the listed
  // sub-delimiters stay; a non-ASCII letter is escaped byte by byte from its UTF-8 form in
  // upper-case hex.
  EXPECT_EQ(PathEscape("ex-1_a.b~c"), "ex-1_a.b~c");
  EXPECT_EQ(PathEscape("a/b c?d#e%"), "a%2Fb%20c%3Fd%23e%25");
  EXPECT_EQ(PathEscape("x:y@z=1&2+3"), "x:y@z=1&2+3");
  EXPECT_EQ(PathEscape("ё"), "%D1%91");
}


}  // namespace
}  // namespace vrn::wire
