/*
 * Table-driven tests of the error model: each case lists its input and wanted result, and a
 * failure message names the case. They pin the status and exit tables with their fallbacks, the
 * text, detail and JSON forms, and ParseHTTPError on JSON, HTML, plain and empty bodies with its
 * header handling. They also cover Snippet, UnwrapData and DecodeEnvelope. APIError compares with
 * a defaulted ==, so a whole wanted value is checked at once, and any stray field, such as an
 * unexpected detail, fails the case.
 */
#include "wire/api_error.h"

#include <gtest/gtest.h>


namespace vrn::wire {
namespace {

// Sets only code, status and message; every other field stays at its default, so the wanted values
// built from it are exact.
APIError Err(std::string code, int status = 0, std::string message = "") {
  APIError e;
  e.code = std::move(code);
  e.status = status;
  e.message = std::move(message);
  return e;
}

TEST(APIError, StatusOfCode) {
  // One row of each table status, codes found only through the "_UNAVAILABLE" suffix, and the 500
  // fallback for unknown, empty and lower-case codes.
  const std::pair<const char*, int> cases[] = {
      {"BAD_REQUEST", 400},          {"CLI_AUTHORIZATION_PENDING", 400},
      {"MODEL_NOT_FOUND", 400},      {"UNAUTHORIZED", 401},
      {"CLI_DPOP_REPLAY", 401},      {"CLI_ACCESS_TOKEN_INVALID", 401},
      {"ACCOUNT_BALANCE_INSUFFICIENT", 402}, {"SUBSCRIPTION_QUOTA_EXHAUSTED", 402},
      {"FORBIDDEN", 403},            {"RISK_CHECK_DENIED", 403},
      {"ACCOUNT_CALL_NOT_ALLOWED", 403}, {"NOT_FOUND", 404},
      {"RESOURCE_NOT_FOUND", 404},   {"NEEDS_REVIEW", 409},
      {"IDEMPOTENT_REQUEST_IN_PROGRESS", 409}, {"RATE_LIMITED", 429},
      {"RATE_LIMIT_EXCEEDED", 429},  {"CLI_POLLING_TOO_FAST", 429},
      {"PAYMENT_PROVIDER_UNAVAILABLE", 503}, {"UPSTREAM_UNAVAILABLE", 503},
      {"GLOBAL_CORE_UNAVAILABLE", 503}, {"SOMETHING_ELSE", 500},
      {"", 500},                     {"rate_limited", 500},
  };
  for (auto [code, status] : cases) EXPECT_EQ(StatusOfCode(code), status) << code;
}

TEST(APIError, ExitCode) {
  struct Case {
    const char* code;
    int status;
    int want;
  };
  // Table rows whose exit differs from the status fallback come first, then unknown codes judged
  // by status alone. IDEMPOTENT_REQUEST_IN_PROGRESS has a status row but no exit row, so its 409
  // gives 1.
  const Case cases[] = {
      {"UNAUTHORIZED", 401, 2},
      {"CLI_DPOP_INVALID", 0, 2},
      {"CLI_DEVICE_CODE_CONSUMED", 400, 2},
      {"STREAM_BROKEN", 0, 3},
      {"EXECUTION_RESULT_INVALID", 0, 3},
      {"OPERATION_IN_PROGRESS", 409, 3},
      {"GLOBAL_CORE_UNAVAILABLE", 503, 3},
      {"RATE_LIMIT_EXCEEDED", 429, 3},
      {"ACCOUNT_BALANCE_INSUFFICIENT", 402, 4},
      {"SUBSCRIPTION_QUOTA_EXHAUSTED", 402, 4},
      {"CLI_USER_INELIGIBLE", 403, 4},
      {"RISK_CHECK_DENIED", 403, 5},
      // An unknown code by status: 401 credentials, 402 billing, 408 and
      // 429 transient, from 500 on 3, anything else (0 included) 1.
      {"SLOW_DOWN", 429, 3},
      {"HTTP_ERROR", 408, 3},
      {"NEW_AUTH_FAILURE", 401, 2},
      {"NEW_BILLING_FAILURE", 402, 4},
      {"SOMETHING_FORBIDDEN", 403, 1},
      {"IDEMPOTENT_REQUEST_IN_PROGRESS", 409, 1},
      {"", 0, 1},
      {"", 503, 3},
      {"HTTP_ERROR", 499, 1},
      {"HTTP_ERROR", 500, 3},
      {"EMPTY_RESPONSE", 0, 1},
  };
  // The failure message shows both code and status, since the same code appears with different
  // statuses.
  for (const Case& c : cases) EXPECT_EQ(Err(c.code, c.status).ExitCode(), c.want) << c.code << " " << c.status;
}

TEST(APIError, TextForm) {
  APIError e = Err("RATE_LIMITED", 429, "slow down");
  EXPECT_EQ(e.Error(), "RATE_LIMITED: slow down");
  e.request_id = "req-1";
  EXPECT_EQ(e.Error(), "RATE_LIMITED: slow down (req req-1)");

  // Carried in an Error and found again through wrapping.
  vrn::Error wrapped = vrn::Error::Wrap("turn", ToError(e));
  // Wrap puts "turn: " before the text that ToError took from Error().
  EXPECT_EQ(wrapped.Message(), "turn: RATE_LIMITED: slow down (req req-1)");
  // As finds the payload through the wrapper; the equality check shows the request id and every
  // other field survived.
  const APIError* found = vrn::As<APIError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, e);
}

TEST(APIError, DetailSuffixAndTypedDetails) {
  APIError e;
  EXPECT_EQ(e.DetailSuffix(), "");
  // Values are raw JSON text: "null" is skipped by DetailSuffix, "1.5" is a float shown as 1.5,
  // and "other" is not one of the three suffix keys.
  e.details["operation_id"] = "42";
  e.details["execution_id"] = "1.5";
  e.details["idempotency_key"] = "null";
  e.details["other"] = "\"x\"";
  EXPECT_EQ(e.DetailSuffix(), " [execution_id=1.5 operation_id=42]");

  e.details["retry_after_seconds"] = "12";
  e.details["safe_to_retry"] = "true";
  EXPECT_EQ(e.DetailNumber("retry_after_seconds"), 12.0);
  EXPECT_EQ(e.DetailBool("safe_to_retry"), true);
  // A number is not a boolean: typed reads refuse other JSON types rather than convert them.
  EXPECT_EQ(e.DetailBool("retry_after_seconds"), std::nullopt);
  EXPECT_EQ(e.DetailString("other"), "x");
  EXPECT_EQ(e.DetailString("absent"), std::nullopt);
  e.SetDetail("idempotency_key", "a\"b");
  // The string is stored as escaped JSON, quotes included.
  EXPECT_EQ(e.details["idempotency_key"], R"("a\"b")");
}

TEST(APIError, JSONForm) {
  APIError e = Err("RATE_LIMITED", 0, "slow");
  // With status 0 and no request id or details, only code and message appear.
  EXPECT_EQ(ToJSON(e), R"({"code":"RATE_LIMITED","message":"slow"})");
  e.status = 429;
  e.request_id = "r";
  e.SetDetail("retry_after_seconds", 7);
  e.SetDetail("idempotency_key", "k");
  e.retry_forbidden = true;  // never serialised
  // Members come in insertion order, details are sorted by key, the integer detail is unquoted and
  // retry_forbidden is absent.
  EXPECT_EQ(ToJSON(e),
            R"({"status":429,"code":"RATE_LIMITED","message":"slow","request_id":"r",)"
            R"("details":{"idempotency_key":"k","retry_after_seconds":7}})");
  auto back = ParseAPIError(ToJSON(e));
  ASSERT_TRUE(back);
  // retry_forbidden is not serialised, so it is cleared before comparing with the round-tripped
  // value.
  e.retry_forbidden = false;
  EXPECT_EQ(*back, e);
  // Decoding is strict: a string status and a details array both fail.
  EXPECT_FALSE(ParseAPIError(R"({"status":"429"})"));
  EXPECT_FALSE(ParseAPIError(R"({"details":[1]})"));
}

TEST(ParseHTTPError, BodyShapes) {
  struct Case {
    std::string name;
    int status;
    std::vector<Header> headers;
    std::string body;
    APIError want;
  };
  auto details = [](APIError e, std::map<std::string, std::string> d) {
    e.details = std::move(d);
    return e;
  };
  auto rid = [](APIError e, std::string id) {
    e.request_id = std::move(id);
    return e;
  };
  // Each case pins one rule: status from the response, request id from the body before the header,
  // the body's retry_after_seconds over Retry-After, and fallback to the error member. For
  // non-JSON bodies the code comes from the status; in the HTML case, tags, blanks and the newline
  // collapse to "502 Bad Gateway Bad Gateway".
  const Case cases[] = {
      {"top-level object", 400, {}, R"({"code":"VALIDATION_ERROR","message":"bad","request_id":"r1"})",
       rid(Err("VALIDATION_ERROR", 400, "bad"), "r1")},
      {"error member, status from response", 429, {{"Retry-After", "7"}, {"X-Request-ID", "hdr"}},
       R"({"error":{"code":"RATE_LIMITED","message":"slow down","status":500}})",
       details(rid(Err("RATE_LIMITED", 429, "slow down"), "hdr"), {{"retry_after_seconds", "7"}})},
      {"body keeps its own retry_after_seconds", 429, {{"retry-after", "7"}},
       R"({"code":"RATE_LIMITED","message":"m","details":{"retry_after_seconds":30}})",
       details(Err("RATE_LIMITED", 429, "m"), {{"retry_after_seconds", "30"}})},
      {"empty top-level code falls to error member", 403, {},
       R"({"code":"","message":"top","error":{"code":"RISK_CHECK_DENIED","message":"inner"}})",
       Err("RISK_CHECK_DENIED", 403, "inner")},
      {"ill-typed top level still finds error member", 403, {},
       R"({"status":"x","error":{"code":"FORBIDDEN","message":"no"}})", Err("FORBIDDEN", 403, "no")},
      {"HTML page", 502, {{"x-request-id", "rq"}},
       "<html><head><title>502 Bad Gateway</title></head>\n<body><h1>Bad   Gateway</h1></body></html>",
       rid(Err("UPSTREAM_UNAVAILABLE", 502, "502 Bad Gateway Bad Gateway"), "rq")},
      {"plain text", 503, {}, "  upstream\tconnect error\n", Err("UPSTREAM_UNAVAILABLE", 503, "upstream connect error")},
      {"empty body 401", 401, {}, "", Err("UNAUTHORIZED", 401, "")},
      {"json without code 403", 403, {}, R"({"message":"nope"})", Err("FORBIDDEN", 403, R"({"message":"nope"})")},
      {"404", 404, {}, "not here", Err("NOT_FOUND", 404, "not here")},
      {"429 without body", 429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "",
       Err("RATE_LIMIT_EXCEEDED", 429, "")},
      {"signed retry-after", 504, {{"Retry-After", "+3"}}, "", details(Err("UPSTREAM_UNAVAILABLE", 504, ""), {{"retry_after_seconds", "3"}})},
      {"other status", 418, {{"Retry-After", "1.5"}}, "teapot", Err("HTTP_ERROR", 418, "teapot")},
      {"retry-after beyond int64 is held at its end", 429, {{"Retry-After", "99999999999999999999999"}}, "",
       details(Err("RATE_LIMIT_EXCEEDED", 429, ""), {{"retry_after_seconds", "9223372036854775807"}})},
      {"wrapped success envelope is not an error", 500, {}, R"({"success":false,"data":{"x":1}})",
       Err("HTTP_ERROR", 500, R"({"success":false,"data":{"x":1}})")},
  };
  for (const Case& c : cases) {
    // On failure, the got value is printed in JSON form, which leaves out retry_forbidden.
    APIError got = ParseHTTPError(c.status, c.headers, c.body);
    EXPECT_EQ(got, c.want) << c.name << ": got " << ToJSON(got);
  }
}

TEST(ParseHTTPError, RetryForbiddenHeader) {
  struct Case {
    std::vector<Header> headers;
    bool want;
  };
  // Any item equal to false in any header with that name, regardless of case or blanks, forbids a
  // retry; "falsey" and other header names do not.
  const Case cases[] = {
      {{{"x-should-retry", "true, FALSE"}}, true},
      {{{"X-Should-Retry", " false "}}, true},
      {{{"x-should-retry", "true"}, {"x-should-retry", "False"}}, true},
      {{{"x-should-retry", "true"}}, false},
      {{{"x-should-retry", "falsey"}}, false},
      {{{"x-other", "false"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryHeaderForbidden(c.headers), c.want);
    // Checked a second time through ParseHTTPError, where the flag must be set whatever the body
    // holds.
    EXPECT_EQ(ParseHTTPError(500, c.headers, "").retry_forbidden, c.want);
  }
}

TEST(ParseHTTPError, LongBodies) {
  // An HTML page's visible words, cut to 160 bytes plus an ellipsis.
  std::string page = "<html><body>";
  // Each paragraph adds one word, and the '>' blanks and the newline separate it from the next;
  // 100 words run well past 160 bytes, so the excerpt is cut.
  for (int i = 0; i < 100; ++i) page += "<p>word" + std::to_string(i) + "</p>\n";
  page += "</body></html>";
  APIError e = ParseHTTPError(502, {}, page);
  EXPECT_EQ(e.code, "UPSTREAM_UNAVAILABLE");
  // 160 ASCII bytes, with no character to split, plus the ellipsis's own byte length.
  ASSERT_EQ(e.message.size(), 160u + std::string("…").size());
  EXPECT_EQ(e.message.substr(0, 18), "word0 word1 word2 ");
  EXPECT_EQ(e.message.substr(160), "…");

  // Only the first 64 KiB of a body are looked at: an error object past that
  // point is not seen.
  std::string big(kMaxErrorBody, ' ');
  // The object starts exactly at byte kMaxErrorBody, so the cut body is all blanks and status 429
  // picks RATE_LIMIT_EXCEEDED.
  big += R"({"code":"RATE_LIMITED","message":"m"})";
  EXPECT_EQ(ParseHTTPError(429, {}, big).code, "RATE_LIMIT_EXCEEDED");
}

TEST(Snippet, Cases) {
  // The last case shows that LeadingSpaceLen treats the two-byte no-break space as white space.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"a\n\n b\t c", "a b c"},
      {"a < b", "a < b"},  // only '<': no markup removal
      {"x>y<z", "x y"},    // '>' becomes a blank, the rest after '<' is a tag
      {"<b>bold</b>text", "bold text"},
      {"non\xC2\xA0" "breaking", "non breaking"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Snippet(in), want) << in;
  // Exactly 160 bytes is kept whole; at 161 bytes the text is cut.
  EXPECT_EQ(Snippet(std::string(160, 'a')), std::string(160, 'a'));
  EXPECT_EQ(Snippet(std::string(161, 'a')), std::string(160, 'a') + "…");
  // A cut never splits a character.
  std::string cyr;
  for (int i = 0; i < 100; ++i) cyr += "я";  // 2 bytes each
  // The leading 'z' puts every two-byte letter at an odd offset, so byte 160 is a second byte. The
  // cut steps back to 159 and keeps 79 letters, 158 bytes.
  EXPECT_EQ(Snippet("z" + cyr), "z" + cyr.substr(0, 158) + "…");
}

TEST(UnwrapData, Cases) {
  // A big number and a brace inside a string survive because the original bytes of `data` are
  // returned; with a duplicate key the last one is taken, and an escaped key name still matches.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"success":true,"data":{"a":1}})", R"({"a":1})"},
      {R"({"success":false, "data" : {"big":123456789012345678901234567890, "s":"}"} })",
       R"({"big":123456789012345678901234567890, "s":"}"})"},
      {R"({"data":{"a":1}})", R"({"data":{"a":1}})"},                   // no success
      {R"({"success":null,"data":{"a":1}})", R"({"success":null,"data":{"a":1}})"},
      {R"({"success":"yes","data":{"a":1}})", R"({"success":"yes","data":{"a":1}})"},
      {R"({"success":true,"data":[1]})", R"({"success":true,"data":[1]})"},
      {R"({"success":true})", R"({"success":true})"},
      {R"({"success":true,"data":{"a":1},"data":{"b":2}})", R"({"b":2})"},  // last one wins
      {R"({"success":true,"\u0064ata":{"a":1}})", R"({"a":1})"},
      {"not json", "not json"},
      {R"([1,2])", R"([1,2])"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UnwrapData(in), want) << in;
}

TEST(DecodeEnvelope, Cases) {
  // An error member counts only when it is an object with a non-empty code, and non-scalar details
  // are kept as JSON text.
  EXPECT_EQ(DecodeEnvelope(R"({"code":"A"})")->code, "A");
  EXPECT_EQ(DecodeEnvelope(R"({"error":{"code":"B","details":{"k":[1]}}})")->details.at("k"), "[1]");
  EXPECT_FALSE(DecodeEnvelope(R"({"error":{"code":""}})"));
  EXPECT_FALSE(DecodeEnvelope(R"({"error":"B"})"));
  EXPECT_FALSE(DecodeEnvelope("[]"));
  EXPECT_FALSE(DecodeEnvelope(""));
}

}  // namespace
}  // namespace vrn::wire
