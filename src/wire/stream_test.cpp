/*
 * Checks the stream parser against hand-built expected events: small helpers build Event values,
 * Parse runs a whole body through ParseSSE, and FeedInPieces drives a StreamParser directly with
 * chosen cut points. The tests cover independence from how input is split, tool-call merging,
 * stream ends and failures, in-stream error objects, strict mode, the line-length limit, and the
 * ended state after a refused sink. They also cover the ParseSSEWithMetadata overloads filling a
 * BoundedQueue, including another thread and cancellation, and a StreamChunk encode-and-parse
 * round trip.
 */
#include "wire/stream.h"

#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace vrn::wire {
namespace {

// Each helper fills only its type's field and leaves the rest at their defaults, so the defaulted
// operator== can compare directly against the parser's output.
Event Text(std::string s) {
  Event e;
  e.type = kEventText;
  e.content = std::move(s);
  return e;
}
Event Reasoning(std::string s) {
  Event e;
  e.type = kEventReasoning;
  e.content = std::move(s);
  return e;
}
Event Calls(std::vector<ToolCall> calls) {
  Event e;
  e.type = kEventToolCalls;
  e.tool_calls = std::move(calls);
  return e;
}
Event Finish(std::string s) {
  Event e;
  e.type = kEventFinish;
  e.finish = std::move(s);
  return e;
}
// Usage is built positionally as prompt, completion, total, charged; EncodeParsesBack shows {1, 2,
// 3, "0.01"} encoding to exactly those JSON members.
Event UsageEv(Usage u) {
  Event e;
  e.type = kEventUsage;
  e.usage = u;
  return e;
}
Event Done() {
  Event e;
  e.type = kEventDone;
  return e;
}

// err stays empty on success.
struct Parsed {
  std::vector<Event> events;
  std::optional<Error> err;
};

// ParseSSE keeps the events emitted before a failure in p.events, so failing cases can still check
// what came out first.
Parsed Parse(std::string_view body, ParseOptions opts = {}) {
  Parsed p;
  auto r = ParseSSE(body, opts, p.events);
  if (!r) p.err = r.error();
  return p;
}

// Renders one event per line (type number, content plus finish, tool calls and error as JSON) so a
// failed comparison prints something readable.
std::string Describe(const std::vector<Event>& evs) {
  std::string out;
  for (const Event& e : evs) {
    out += std::to_string(e.type) + ":" + e.content + e.finish;
    for (const ToolCall& c : e.tool_calls) out += "[" + ToJSON(c) + "]";
    if (e.err) out += ToJSON(*e.err);
    out += "\n";
  }
  return out;
}

// A stream with every kind of line and chunk, CRLF line ends included.
const std::string kSample =
    ": keep-alive comment\n"
    "event: message\n"
    "id: 1\n"
    "retry: 1000\n"
    "\n"
    "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"thinking\"}}]}\r\n"
    "\r\n"
    "data:{\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n"
    "data: {\"id\":\"x\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo \\u043c\u0438\u0440\"},\"finish_reason\":null}]}\n"
    "Data: {\"choices\":[{\"delta\":{\"content\":\"SKIPPED\"}}]}\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call_b\",\"function\":{\"name\":\"grep\",\"arguments\":\"{\\\"q\\\":\"}}]}}]}\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\",\"type\":\"function\",\"function\":{\"name\":\"read\",\"arguments\":\"{}\"}}]}}]}\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call_b\",\"function\":{\"name\":\"grep\",\"arguments\":\"\\\"x\\\"}\"}}]}}]}\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":20,\"total_tokens\":30,\"charged_rub\":\"0.50\"}}\n"
    "data: [DONE]\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n";

// Derived from kSample: the "Data:" line is skipped because the prefix is case-sensitive, and
// usage is emitted when its chunk arrives. Tool calls and the finish reason wait for [DONE], with
// call_a (index 0) ahead of call_b (index 1) even though it arrived later. call_b's arguments are
// "{\"q\":" joined with "\"x\"}", and the line after the marker yields nothing.
std::vector<Event> SampleEvents() {
  return {
      Reasoning("thinking"),
      Text("Hel"),
      Text("lo мир"),
      UsageEv({10, 20, 30, "0.50"}),
      Calls({{"call_a", "function", {"read", "{}"}}, {"call_b", "function", {"grep", R"({"q":"x"})"}}}),
      Finish("tool_calls"),
      Done(),
  };
}

// The Describe comparison runs first so a mismatch shows readable text before the structural
// check.
TEST(StreamParser, SampleStream) {
  Parsed p = Parse(kSample);
  ASSERT_FALSE(p.err) << p.err->Message();
  EXPECT_EQ(Describe(p.events), Describe(SampleEvents()));
  EXPECT_EQ(p.events, SampleEvents());
}

// Feeding the stream in pieces must give exactly the events of feeding it
// whole, wherever the pieces are cut.
std::vector<Event> FeedInPieces(std::string_view body, const std::vector<std::size_t>& cuts,
                                std::optional<Error>& err) {
  // Cuts are absolute offsets, taken in ascending order; each piece is body[pos, cut). Like a real
  // reader, it stops at the first error or kDone.
  std::vector<Event> events;
  StreamParser parser({}, [&](Event&& e) {
    events.push_back(std::move(e));
    return true;
  });
  std::size_t pos = 0;
  for (std::size_t cut : cuts) {
    auto r = parser.Feed(body.substr(pos, cut - pos));
    pos = cut;
    if (!r) {
      err = r.error();
      return events;
    }
    if (*r == StreamParser::Progress::kDone) return events;
  }
  // The tail after the last cut is fed too, and Finish is called only if the stream had not
  // already ended, so Finish's "unexpected EOF" never masks a completed stream.
  if (auto r = parser.Feed(body.substr(pos)); !r) {
    err = r.error();
    return events;
  } else if (*r == StreamParser::Progress::kDone) {
    return events;
  }
  if (auto r = parser.Finish(); !r) err = r.error();
  return events;
}

TEST(StreamParser, SplitAtEveryByteBoundary) {
  const std::vector<Event> want = SampleEvents();
  // One byte at a time.
  std::vector<std::size_t> every;
  // Cuts 1..size-1 make every piece a single byte; the last byte arrives through the tail feed.
  for (std::size_t i = 1; i < kSample.size(); ++i) every.push_back(i);
  std::optional<Error> err;
  EXPECT_EQ(FeedInPieces(kSample, every, err), want);
  EXPECT_FALSE(err);
  // Two pieces, cut at each position.
  for (std::size_t i = 0; i <= kSample.size(); ++i) {
    std::optional<Error> e;
    ASSERT_EQ(FeedInPieces(kSample, {i}, e), want) << "cut at " << i;
    ASSERT_FALSE(e);
  }
  // Random pieces, with a fixed seed so a failure replays.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> cuts;
    std::size_t pos = 0;
    while (true) {
      // Steps of 0 to 40 can repeat a cut and so produce empty pieces as well.
      pos += std::uniform_int_distribution<std::size_t>(0, 40)(rng);
      if (pos >= kSample.size()) break;
      cuts.push_back(pos);
    }
    std::optional<Error> e;
    ASSERT_EQ(FeedInPieces(kSample, cuts, e), want) << "round " << round;
  }
}

// The index -3 call sorts ahead of index 0 and keeps its empty id and name. Index 0's arguments
// join "{\"a\"" and ":1}" into {"a":1}, while its repeated id and name are replaced, not appended.
TEST(StreamParser, ToolCallFragments) {
  // Fragments repeating id and name do not double them; arguments join in
  // arrival order; a call without a type comes out as "function".
  Parsed p = Parse(
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":{\"name\":\"run\",\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":{\"name\":\"run\",\"arguments\":\":1}\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":-3,\"function\":{\"arguments\":\"\"}}]}}]}\n"
      "data: [DONE]\n");
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.events, (std::vector<Event>{
                          Calls({{"", "function", {"", ""}}, {"c", "function", {"run", R"({"a":1})"}}}),
                          Done(),
                      }));
}

// err is matched as a substring of the message. In "last reason wins", the empty third reason does
// not override "stop". In "usage before text", absent total and charged come out as 0 and "".
// "[done]" in the wrong case is parsed as JSON and fails.
TEST(StreamParser, EndsAndErrors) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<Event> want;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"only done", "data: [DONE]\n", {Done()}, ""},
      {"done without newline", "data: [DONE]", {Done()}, ""},
      {"done with blanks", "data:   [DONE]  \r\n", {Done()}, ""},
      {"last reason wins", "data: {\"choices\":[{\"finish_reason\":\"length\"},{\"finish_reason\":\"stop\"},{\"finish_reason\":\"\"}]}\ndata: [DONE]\n",
       {Finish("stop"), Done()}, ""},
      {"choices in order", "data: {\"choices\":[{\"delta\":{\"content\":\"a\",\"reasoning_content\":\"r\"}},{\"delta\":{\"content\":\"b\"}}]}\ndata: [DONE]\n",
       {Reasoning("r"), Text("a"), Text("b"), Done()}, ""},
      {"usage before text", "data: {\"choices\":[{\"delta\":{\"content\":\"t\"}}],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\ndata: [DONE]\n",
       {UsageEv({1, 2, 0, ""}), Text("t"), Done()}, ""},
      {"null chunk", "data: null\ndata: [DONE]\n", {Done()}, ""},
      {"no done: text stands, calls dropped",
       "data: {\"choices\":[{\"delta\":{\"content\":\"hi\",\"tool_calls\":[{\"index\":0,\"id\":\"c\"}]}}]}\n",
       {Text("hi")}, "unexpected EOF"},
      {"empty stream", "", {}, "unexpected EOF"},
      {"done in wrong case", "data: [done]\n", {}, "invalid JSON: "},
      {"empty payload", "data:\n", {}, "invalid JSON: "},
      {"bad json", "data: {\"choices\":\n", {}, "invalid JSON: "},
      {"wrong type", "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n", {},
       "choices[].delta.content: expected string, found number"},
      {"chunk not an object", "data: [1]\n", {}, "found array"},
  };
  // Events are compared even for failing cases, which checks that the text emitted before a
  // failure is kept.
  for (const Case& c : cases) {
    Parsed p = Parse(c.body);
    EXPECT_EQ(p.events, c.want) << c.name << "\n" << Describe(p.events);
    if (c.err.empty()) {
      EXPECT_FALSE(p.err) << c.name << ": " << p.err->Message();
    } else {
      ASSERT_TRUE(p.err) << c.name;
      EXPECT_NE(p.err->Message().find(c.err), std::string::npos) << c.name << ": " << p.err->Message();
    }
  }
}

// The first chunk's text is emitted at once, but its tool call and "stop" reason are held for the
// marker. They are lost when the error object ends the stream, and the third line is never parsed.
TEST(StreamParser, ErrorObjectInStream) {
  ParseOptions opts;
  opts.request_id = "req-hdr";
  opts.retry_forbidden = true;
  Parsed p = Parse(
      "data: {\"choices\":[{\"delta\":{\"content\":\"partial\",\"tool_calls\":[{\"index\":0,\"id\":\"c\"}]},\"finish_reason\":\"stop\"}]}\n"
      "data: {\"error\":{\"code\":\"RATE_LIMITED\",\"message\":\"slow down\",\"details\":{\"retry_after_seconds\":3}}}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"never\"}}]}\n",
      opts);
  ASSERT_FALSE(p.err) << p.err->Message();
  ASSERT_EQ(p.events.size(), 2u) << Describe(p.events);  // no flush, no finish, no done
  EXPECT_EQ(p.events[0], Text("partial"));
  ASSERT_EQ(p.events[1].type, kEventError);
  const APIError& e = *p.events[1].err;
  EXPECT_EQ(e.code, "RATE_LIMITED");
  // No status is given, so the test expects 429 for the RATE_LIMITED code.
  EXPECT_EQ(e.status, 429);
  // The error carries no request id, so the one from ParseOptions is written in; retry_forbidden
  // is copied from the options as well.
  EXPECT_EQ(e.request_id, "req-hdr");
  EXPECT_TRUE(e.retry_forbidden);
  EXPECT_EQ(e.DetailNumber("retry_after_seconds"), 3.0);

  // An error with its own status and request id keeps them.
  p = Parse("data: {\"error\":{\"status\":503,\"code\":\"X\",\"request_id\":\"own\"}}\n", opts);
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.events[0].err->status, 503);
  EXPECT_EQ(p.events[0].err->request_id, "own");
  // Unknown code without status: 500.
  p = Parse("data: {\"error\":{\"code\":\"WHAT\"}}\n");
  EXPECT_EQ(p.events.at(0).err->status, 500);
  EXPECT_FALSE(p.events.at(0).err->retry_forbidden);
}

TEST(StreamParser, StrictMode) {
  ParseOptions strict;
  strict.strict = true;
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\",\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":{\"name\":\"n\"}}]},\"finish_reason\":\"stop\"}]}\n"
      "data: [DONE]\n";
  const std::vector<Event> want = {Text("a"), Calls({{"c", "function", {"n", ""}}}), Finish("stop"), Done()};

  // Blank and comment lines may follow the marker; events flush at the end.
  Parsed p = Parse(body + "\n   \r\n: trailing comment\n\t\n", strict);
  ASSERT_FALSE(p.err) << p.err->Message();
  EXPECT_EQ(p.events, want);

  // A comment counts only with ':' in the first column, and "junk" without a newline is still
  // examined at end of input. Every tail fails the same way.
  for (std::string tail : {"data: {\"choices\":[]}\n", "data: [DONE]\n", "event: x\n", " : not first column\n", "junk"}) {
    p = Parse(body + tail, strict);
    // Only the text survives, because strict mode emits the held calls, finish and done only at
    // end of input, which a failure never reaches.
    EXPECT_EQ(p.events, std::vector<Event>{Text("a")}) << tail;
    ASSERT_TRUE(p.err) << tail;
    EXPECT_EQ(p.err->Message(), "EXECUTION_RESULT_INVALID: unexpected data after [DONE]");
    const APIError* e = As<APIError>(*p.err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "EXECUTION_RESULT_INVALID");
    EXPECT_EQ(e->message, "unexpected data after [DONE]");
  }

  // Without the marker, strict mode fails like normal mode.
  p = Parse("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n", strict);
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.err->Message(), "unexpected EOF");
}

// The limit excludes "\n" and the check is size >= max, so kMaxSSELine - 1 bytes is the longest
// line accepted.
TEST(StreamParser, LineLengthLimit) {
  // A data line of kMaxSSELine - 1 bytes is read; one byte more is too long.
  std::string chunk_prefix = "data: {\"choices\":[{\"delta\":{\"content\":\"";
  std::string chunk_suffix = "\"}}]}";
  std::size_t fill = kMaxSSELine - 1 - chunk_prefix.size() - chunk_suffix.size();
  std::string line = chunk_prefix + std::string(fill, 'x') + chunk_suffix;
  ASSERT_EQ(line.size(), kMaxSSELine - 1);
  Parsed p = Parse(line + "\ndata: [DONE]\n");
  ASSERT_FALSE(p.err) << p.err->Message();
  // Two events: the long text and Done.
  ASSERT_EQ(p.events.size(), 2u);
  EXPECT_EQ(p.events[0].content.size(), fill);

  // Comment lines are otherwise ignored, but the splitter checks length before any parsing, so an
  // overlong comment still fails.
  p = Parse(": " + std::string(kMaxSSELine, 'c') + "\ndata: [DONE]\n");
  ASSERT_TRUE(p.err);
  EXPECT_NE(p.err->Message().find("longer than 1048576"), std::string::npos);
  // Also when the long line arrives in small pieces.
  std::optional<Error> err;
  std::string long_line = ": " + std::string(kMaxSSELine, 'c');
  std::vector<std::size_t> cuts;
  // Cuts every 4096 bytes make the splitter hold the line in its partial buffer, testing the limit
  // on a partial line that has not yet ended.
  for (std::size_t i = 4096; i < long_line.size(); i += 4096) cuts.push_back(i);
  FeedInPieces(long_line, cuts, err);
  ASSERT_TRUE(err);
}

// The sink refuses the very first event, so parsing ends there with one call and no Done.
TEST(StreamParser, SinkRefusalAndEndedState) {
  int calls = 0;
  StreamParser parser({}, [&](Event&&) {
    ++calls;
    return false;
  });
  auto r = parser.Feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: [DONE]\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "event consumer stopped");
  EXPECT_EQ(calls, 1);
  // Ended: the same outcome again, nothing more emitted.
  EXPECT_FALSE(parser.Feed("data: [DONE]\n"));
  EXPECT_FALSE(parser.Finish());
  EXPECT_EQ(calls, 1);

  std::vector<Event> evs;
  StreamParser done({}, [&](Event&& e) {
    evs.push_back(std::move(e));
    return true;
  });
  // Feed reports kDone even though data follows the marker in the same piece; that data is
  // ignored.
  EXPECT_EQ(done.Feed("data: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n").value(),
            StreamParser::Progress::kDone);
  // "data: more" is invalid JSON but is never parsed after the end, so the stored kDone is
  // returned again.
  EXPECT_EQ(done.Feed("data: more\n").value(), StreamParser::Progress::kDone);
  EXPECT_TRUE(done.Finish());
  EXPECT_EQ(evs, std::vector<Event>{Done()});
}

// A reader over a string, handing out at most `step` bytes per read, and
// failing with `err` at the end instead of reporting end of input.
ByteReader ReaderOf(const std::string& s, std::size_t step, std::optional<Error> err = std::nullopt) {
  // The position lives in a shared_ptr so that copies of the returned std::function share one read
  // offset; s is captured by reference and must outlive the reader.
  auto pos = std::make_shared<std::size_t>(0);
  return [&s, step, err, pos](std::span<char> buf) -> Result<std::size_t> {
    std::size_t n = std::min({step, buf.size(), s.size() - *pos});
    // Once the data is exhausted, a given err replaces the 0 that would signal end of input.
    if (n == 0 && err) return tl::unexpected(*err);
    std::copy_n(s.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

TEST(ParseSSEWithMetadata, FeedsQueueFromReaderOnAnotherThread) {
  auto ctx = Context::Make();
  BoundedQueue<Event> q(8);
  Result<void> result;
  // The parser blocks whenever the queue is full, while this thread drains it with Pop.
  std::jthread reader([&] {
    result = ParseSSEWithMetadata(*ctx, ReaderOf(kSample, 7), q, "rid", false, false);
    // Without Close, Pop would block forever after the last event.
    q.Close();  // the caller closes, not the parser
  });
  std::vector<Event> got;
  while (auto ev = q.Pop(*ctx)) got.push_back(std::move(*ev));
  reader.join();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(got, SampleEvents());
}

TEST(ParseSSEWithMetadata, ChunkReaderStopsAtEndMarker) {
  // Pieces as an HTTP body hands them out; nothing is read past "[DONE]".
  std::vector<std::string> pieces = {"data: {\"choices\":[{\"delta\":{\"con", "tent\":\"a\"}}]}\n\ndata: [DO",
                                     "NE]\n", "never read"};
  std::size_t next = 0;
  ChunkReader reader = [&]() -> Result<std::optional<std::string>> {
    if (next == pieces.size()) return std::nullopt;
    return pieces[next++];
  };
  auto ctx = Context::Make();
  BoundedQueue<Event> q(8);
  ASSERT_TRUE(ParseSSEWithMetadata(*ctx, reader, q, "", false, false));
  // The third piece completes the marker, so parsing stops and "never read" is never requested.
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(q.TryPop(), Text("a"));
  EXPECT_EQ(q.TryPop(), Done());

  // End of body without the marker.
  pieces = {"data: {\"choices\":[]}"};
  next = 0;
  auto r = ParseSSEWithMetadata(*ctx, reader, q, "", false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected EOF");
}

TEST(ParseSSEWithMetadata, ReadErrorReturnedAsIs) {
  auto ctx = Context::Make();
  BoundedQueue<Event> q(8);
  // Five-byte reads deliver the whole string, then the error replaces end of input halfway through
  // the second line.
  auto r = ParseSSEWithMetadata(*ctx, ReaderOf("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: {\"cho", 5,
                                               Error("read: connection reset by peer")),
                                q, "", false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read: connection reset by peer");
  // The parser never closes the queue, even on failure, and the event sent before the error is
  // still queued.
  EXPECT_FALSE(q.Closed());
  EXPECT_EQ(q.TryPop()->content, "a");
}

TEST(ParseSSEWithMetadata, CancelledContext) {
  auto ctx = Context::Make();
  ctx->Cancel();
  BoundedQueue<Event> q(8);
  // The context is checked after every line, so parsing stops at the first line and nothing is
  // queued.
  auto r = ParseSSEWithMetadata(*ctx, std::string_view(kSample), q, "", false, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is<Cancelled>(r.error()));
  EXPECT_EQ(q.size(), 0u);

  // Cancelled while blocked on a full queue nobody reads.
  auto ctx2 = Context::Make();
  BoundedQueue<Event> full(1);
  std::string many;
  // Ten text lines against capacity 1: the second push blocks until cancellation must release it.
  for (int i = 0; i < 10; ++i) many += "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n";
  Result<void> result;
  std::jthread t([&] { result = ParseSSEWithMetadata(*ctx2, std::string_view(many), full, "", false, false); });
  while (full.size() == 0) std::this_thread::yield();
  ctx2->Cancel();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is<Cancelled>(result.error()));
}

TEST(ParseSSEWithMetadata, StoredResultStrict) {
  auto ctx = Context::Make();
  BoundedQueue<Event> q(64);
  auto r = ParseSSEWithMetadata(*ctx, std::string_view(kSample), q, "", false, true);
  // The content line after [DONE] in kSample is what strict mode rejects.
  ASSERT_FALSE(r);  // kSample has data after [DONE]
  EXPECT_EQ(As<APIError>(r.error())->code, "EXECUTION_RESULT_INVALID");
}

TEST(StreamChunk, EncodeParsesBack) {
  StreamChunk c;
  // Aggregate order is content, reasoning_content, tool_calls, finish_reason; the delta is index,
  // id, type, name, arguments.
  c.choices.push_back({"hi", "hmm", {{0, "call", "function", "read", "{\"p\":"}}, ""});
  c.choices.push_back({"", "", {}, "stop"});
  c.usage = Usage{1, 2, 3, "0.01"};
  std::string text = ToJSON(c);
  // Encoding puts reasoning_content ahead of content, takes index from the choice's position,
  // writes an empty finish_reason as null, and writes an empty delta as {}.
  EXPECT_EQ(text,
            R"({"choices":[{"index":0,"delta":{"reasoning_content":"hmm","content":"hi","tool_calls":)"
            R"([{"index":0,"id":"call","type":"function","function":{"name":"read","arguments":"{\"p\":"}}]},)"
            R"("finish_reason":null},{"index":1,"delta":{},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"charged_rub":"0.01"}})");
  auto back = ParseStreamChunk(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);

  // What the backend writes, the parser reads.
  StreamChunk err;
  err.error = APIError{};
  err.error->code = "GLOBAL_CORE_UNAVAILABLE";
  // The empty chunk encodes with every member left out and yields no events.
  Parsed p = Parse(SSEData(ToJSON(c)) + SSEData(ToJSON(StreamChunk{})) + std::string(kSSEDone));
  ASSERT_FALSE(p.err);
  // The "stop" finish comes from the second choice; the calls and the finish are emitted only at
  // kSSEDone.
  EXPECT_EQ(p.events.size(), 6u) << Describe(p.events);  // usage, reasoning, text, calls, finish, done
  p = Parse(SSEData(ToJSON(err)));
  // The error has no status, so the test expects 503 for this code.
  EXPECT_EQ(p.events.at(0).err->status, 503);
}

}  // namespace
}  // namespace vrn::wire
