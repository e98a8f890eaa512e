/*
 * Encodes and decodes stream chunks and turns a server-sent event stream into Events. Bytes go
 * through the LineSplitter into Line, data payloads into Chunk, which sends reasoning, text, usage
 * and error events to the sink at once, while tool call deltas and the finish reason are held
 * until Flush sends them before the done event. In strict mode [DONE] only sets seen_done_, later
 * lines are checked and Finish flushes at end of input; otherwise [DONE] flushes at once. ended_
 * latches the final outcome so later Feed and Finish calls repeat it.
 */
#include "platform/strings.h"
#include "wire/stream.h"

#include <cstring>

#include "wire/json_util.h"

namespace vrn::wire {

using json_util::ojson;

// ---- Chunks -------------------------------------------------------------------------

namespace {

// Every member is optional; the function object gets its own path, so errors name e.g.
// "choices[].delta.tool_calls[].function.name".
Result<void> DecodeDelta(const ojson& j, ToolCallDelta& out, std::string_view path) {
  if (auto r = json_util::ExpectObject(j, path); !r) return r;
  if (auto r = json_util::ReadInt(j, "index", out.index, path); !r) return r;
  if (auto r = json_util::ReadString(j, "id", out.id, path); !r) return r;
  if (auto r = json_util::ReadString(j, "type", out.type, path); !r) return r;
  if (const ojson* f = json_util::Member(j, "function")) {
    std::string here = json_util::Join(path, "function");
    if (auto r = json_util::ExpectObject(*f, here); !r) return r;
    if (auto r = json_util::ReadString(*f, "name", out.name, here); !r) return r;
    if (auto r = json_util::ReadString(*f, "arguments", out.arguments, here); !r) return r;
  }
  return {};
}

Result<void> DecodeChoice(const ojson& j, ChunkChoice& out, std::string_view path) {
  if (auto r = json_util::ExpectObject(j, path); !r) return r;
  if (const ojson* d = json_util::Member(j, "delta")) {
    std::string here = json_util::Join(path, "delta");
    if (auto r = json_util::ExpectObject(*d, here); !r) return r;
    if (auto r = json_util::ReadString(*d, "content", out.content, here); !r) return r;
    if (auto r = json_util::ReadString(*d, "reasoning_content", out.reasoning_content, here); !r) return r;
    if (auto r = json_util::ReadList(*d, "tool_calls", out.tool_calls, here, DecodeDelta); !r) return r;
  }
  // finish_reason is read from the choice itself, not from its delta.
  return json_util::ReadString(j, "finish_reason", out.finish_reason, path);
}

Result<void> DecodeChunk(const ojson& j, StreamChunk& out) {
  if (auto r = json_util::ExpectObject(j, ""); !r) return r;
  if (auto r = json_util::ReadList(j, "choices", out.choices, "", DecodeChoice); !r) return r;
  if (const ojson* u = json_util::Member(j, "usage")) {
    // The optional is engaged first so Decode fills it in place; a failure is wrapped with the
    // member name.
    out.usage.emplace();
    if (auto r = Decode(*u, *out.usage); !r) return tl::unexpected(Error::Wrap("usage", r.error()));
  }
  if (const ojson* e = json_util::Member(j, "error")) {
    out.error.emplace();
    if (auto r = Decode(*e, *out.error); !r) return tl::unexpected(Error::Wrap("error", r.error()));
  }
  return {};
}

}  // namespace

// A choice's index is its position in the vector. Empty text members are left out, but a tool
// call's index and arguments are always written, and an empty finish reason is written as null,
// which DecodeChoice reads back as empty.
ojson Encode(const StreamChunk& c) {
  ojson j = ojson::object();
  ojson choices = ojson::array();
  for (std::size_t i = 0; i < c.choices.size(); ++i) {
    const ChunkChoice& ch = c.choices[i];
    ojson delta = ojson::object();
    if (!ch.reasoning_content.empty()) delta["reasoning_content"] = ch.reasoning_content;
    if (!ch.content.empty()) delta["content"] = ch.content;
    if (!ch.tool_calls.empty()) {
      ojson calls = ojson::array();
      for (const ToolCallDelta& d : ch.tool_calls) {
        ojson call = ojson::object();
        call["index"] = d.index;
        if (!d.id.empty()) call["id"] = d.id;
        if (!d.type.empty()) call["type"] = d.type;
        ojson fn = ojson::object();
        if (!d.name.empty()) fn["name"] = d.name;
        fn["arguments"] = d.arguments;
        call["function"] = std::move(fn);
        calls.push_back(std::move(call));
      }
      delta["tool_calls"] = std::move(calls);
    }
    ojson choice = ojson::object();
    choice["index"] = i;
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = ch.finish_reason.empty() ? ojson(nullptr) : ojson(ch.finish_reason);
    choices.push_back(std::move(choice));
  }
  j["choices"] = std::move(choices);
  if (c.usage) j["usage"] = Encode(*c.usage);
  if (c.error) j["error"] = Encode(*c.error);
  return j;
}

std::string ToJSON(const StreamChunk& c) { return json_util::Dump(Encode(c)); }

Result<StreamChunk> ParseStreamChunk(std::string_view json) {
  auto j = json_util::Parse(json);
  if (!j) return tl::unexpected(j.error());
  StreamChunk c;
  if (auto r = DecodeChunk(*j, c); !r) return tl::unexpected(r.error());
  return c;
}

std::string SSEData(std::string_view json) {
  std::string out;
  // The 8 extra bytes are the "data: " prefix and the closing blank line.
  out.reserve(json.size() + 8);
  out.append("data: ").append(json).append("\n\n");
  return out;
}

// ---- Parser ---------------------------------------------------------------------------

namespace {

Error LineTooLong() {
  return Error("stream line longer than " + std::to_string(kMaxSSELine) + " bytes");
}

Error DataAfterDone() {
  APIError e;
  e.code = "EXECUTION_RESULT_INVALID";
  e.message = "unexpected data after [DONE]";
  return ToError(std::move(e));
}

}  // namespace

StreamParser::StreamParser(ParseOptions opts, Sink sink, const Context* ctx)
    : opts_(std::move(opts)), sink_(std::move(sink)), ctx_(ctx) {}

Result<StreamParser::Progress> StreamParser::Stop(Error err) {
  ended_ = tl::unexpected(err);
  return tl::unexpected(std::move(err));
}

bool StreamParser::Emit(Event&& ev) {
  return sink_(std::move(ev));
}

std::optional<std::string> LineSplitter::TakeRest() {
  if (partial_.empty()) return std::nullopt;
  std::string rest = std::move(partial_);
  partial_.clear();
  return std::string(Chomp(rest));
}

std::optional<std::string_view> SSEDataPayload(std::string_view line) {
  // Lines other than "data:" give nullopt and are skipped by Line. The payload is trimmed at both
  // ends, so "data: [DONE] " still matches the end marker.
  if (!line.starts_with("data:")) return std::nullopt;
  return strings::TrimSpace(line.substr(5));
}

void ToolCallMerger::Add(ToolCallDelta d) {
  // Deltas are keyed by index: a non-empty id, type or name replaces the stored one and argument
  // pieces are appended, so `{"pa` then `th":1}` for index 0 merge to `{"path":1}`.
  ToolCall& acc = calls_[d.index];
  if (!d.id.empty()) acc.id = std::move(d.id);
  if (!d.type.empty()) acc.type = std::move(d.type);
  if (!d.name.empty()) acc.function.name = std::move(d.name);
  acc.function.arguments += d.arguments;
}

std::vector<ToolCall> ToolCallMerger::Merged() const {
  std::vector<ToolCall> out;
  out.reserve(calls_.size());
  for (const auto& [index, call] : calls_) {  // std::map: ascending index
    out.push_back(call);
    // A call whose deltas never named a type gets "function".
    if (out.back().type.empty()) out.back().type = "function";
  }
  return out;
}

std::vector<ToolCall> ToolCallMerger::Take() {
  std::vector<ToolCall> out = Merged();
  calls_.clear();
  return out;
}

Result<StreamParser::Progress> StreamParser::Feed(std::string_view bytes) {
  // Once ended, the latched outcome is returned without looking at the new bytes.
  if (ended_) return *ended_;
  Result<Progress> r = Progress::kMore;
  const LineSplitter::Outcome out = lines_.Feed(bytes, [&](std::string_view ln) {
    r = Line(ln);
    // Returning false stops the splitter at this line, on an error or once the stream is done.
    return r && *r == Progress::kMore;
  });
  if (out == LineSplitter::Outcome::kTooLong) return Stop(LineTooLong());
  // Only a stopped split is latched; a kMore result leaves the parser open for more input.
  if (out == LineSplitter::Outcome::kStopped) ended_ = r;
  return r;
}

Result<void> StreamParser::Finish() {
  if (!ended_) {
    // The last line may lack a newline; if it errors or completes the stream, that outcome is
    // latched.
    if (std::optional<std::string> last = lines_.TakeRest()) {
      if (auto r = Line(*last); !r || *r == Progress::kDone) ended_ = r;
    }
  }
  if (!ended_) {
    // Without strict mode a [DONE] would already have ended the parser, so reaching here without
    // seen_done_ means no end marker came.
    if (!seen_done_) {
      ended_ = tl::unexpected(Error("unexpected EOF"));
    } else {
      // Strict mode flushes only now, after every trailing line has been checked.
      ended_ = Flush();
    }
  }
  if (!*ended_) return tl::unexpected(ended_->error());
  return {};
}

Result<StreamParser::Progress> StreamParser::Line(std::string_view ln) {
  // Cancellation is checked once per line, so a long body stops between lines.
  if (ctx_ != nullptr && ctx_->Cancelled()) return tl::unexpected(ctx_->Error());

  if (seen_done_) {
    // Strict mode after the end marker: only blank and comment lines.
    if (strings::TrimSpace(ln).empty() || ln.front() == ':') return Progress::kMore;
    return tl::unexpected(DataAfterDone());
  }
  std::optional<std::string_view> data = SSEDataPayload(ln);
  if (!data) return Progress::kMore;
  std::string_view payload = *data;
  if (payload == "[DONE]") {
    // Strict mode records the marker and keeps reading so trailing data can be rejected; otherwise
    // the stream ends here.
    if (opts_.strict) {
      seen_done_ = true;
      return Progress::kMore;
    }
    return Flush();
  }
  return Chunk(payload);
}

Result<StreamParser::Progress> StreamParser::Chunk(std::string_view payload) {
  auto j = json_util::Parse(payload);
  if (!j) return tl::unexpected(j.error());
  StreamChunk c;
  if (auto r = DecodeChunk(*j, c); !r) return tl::unexpected(r.error());

  // A refused sink reports the context's error when it is cancelled, else a plain "event consumer
  // stopped".
  auto gone = [this]() -> Result<Progress> {
    if (ctx_ != nullptr && ctx_->Cancelled()) return tl::unexpected(ctx_->Error());
    return tl::unexpected(Error("event consumer stopped"));
  };

  // An error chunk ends the stream with kDone and no Flush, so held tool calls, the finish reason
  // and the done event are not sent. The request id is filled only when missing, retry_forbidden
  // always comes from the options, and a zero status is derived from the code.
  if (c.error) {
    APIError& e = *c.error;
    if (e.request_id.empty()) e.request_id = opts_.request_id;
    e.retry_forbidden = opts_.retry_forbidden;
    if (e.status == 0) e.status = StatusOfCode(e.code);
    Event ev;
    ev.type = kEventError;
    ev.err = std::move(e);
    if (!Emit(std::move(ev))) return gone();
    return Progress::kDone;
  }
  // Usage goes out before the choices of the same chunk.
  if (c.usage) {
    Event ev;
    ev.type = kEventUsage;
    ev.usage = std::move(c.usage);
    if (!Emit(std::move(ev))) return gone();
  }
  // Per choice, reasoning goes before text; tool call deltas are only merged here, and the last
  // non-empty finish reason wins.
  for (ChunkChoice& ch : c.choices) {
    if (!ch.reasoning_content.empty()) {
      Event ev;
      ev.type = kEventReasoning;
      ev.content = std::move(ch.reasoning_content);
      if (!Emit(std::move(ev))) return gone();
    }
    if (!ch.content.empty()) {
      Event ev;
      ev.type = kEventText;
      ev.content = std::move(ch.content);
      if (!Emit(std::move(ev))) return gone();
    }
    for (ToolCallDelta& d : ch.tool_calls) calls_.Add(std::move(d));
    if (!ch.finish_reason.empty()) finish_ = std::move(ch.finish_reason);
  }
  return Progress::kMore;
}

Result<StreamParser::Progress> StreamParser::Flush() {
  auto gone = [this]() -> Result<Progress> {
    if (ctx_ != nullptr && ctx_->Cancelled()) return tl::unexpected(ctx_->Error());
    return tl::unexpected(Error("event consumer stopped"));
  };
  // Order: merged tool calls if any, the finish reason if set, then done; a refused sink stops at
  // that step.
  if (!calls_.empty()) {
    Event ev;
    ev.type = kEventToolCalls;
    ev.tool_calls = calls_.Take();
    if (!Emit(std::move(ev))) return gone();
  }
  if (!finish_.empty()) {
    Event ev;
    ev.type = kEventFinish;
    ev.finish = std::move(finish_);
    if (!Emit(std::move(ev))) return gone();
  }
  Event done;
  done.type = kEventDone;
  if (!Emit(std::move(done))) return gone();
  return Progress::kDone;
}

// ---- Drivers ---------------------------------------------------------------------------

Result<void> ParseSSEWithMetadata(const Context& ctx, const ByteReader& body,
                                  BoundedQueue<Event>& queue, std::string_view request_id,
                                  bool retry_forbidden, bool strict) {
  // Reads in 64 KiB pieces; a zero-byte read is end of input and goes to Finish, while kDone
  // returns at once and leaves the rest of the body unread.
  ParseOptions opts{std::string(request_id), retry_forbidden, strict};
  StreamParser parser(std::move(opts), [&](Event&& ev) { return queue.Push(std::move(ev), ctx); }, &ctx);
  std::string buf(65536, '\0');
  for (;;) {
    auto n = body(std::span<char>(buf.data(), buf.size()));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return parser.Finish();
    auto r = parser.Feed(std::string_view(buf.data(), *n));
    if (!r) return tl::unexpected(r.error());
    if (*r == StreamParser::Progress::kDone) return {};
  }
}

Result<void> ParseSSEWithMetadata(const Context& ctx, const ChunkReader& body,
                                  BoundedQueue<Event>& queue, std::string_view request_id,
                                  bool retry_forbidden, bool strict) {
  ParseOptions opts{std::string(request_id), retry_forbidden, strict};
  StreamParser parser(std::move(opts), [&](Event&& ev) { return queue.Push(std::move(ev), ctx); }, &ctx);
  for (;;) {
    auto piece = body();
    if (!piece) return tl::unexpected(piece.error());
    if (!*piece) return parser.Finish();
    auto r = parser.Feed(**piece);
    if (!r) return tl::unexpected(r.error());
    if (*r == StreamParser::Progress::kDone) return {};
  }
}

Result<void> ParseSSEWithMetadata(const Context& ctx, std::string_view body,
                                  BoundedQueue<Event>& queue, std::string_view request_id,
                                  bool retry_forbidden, bool strict) {
  ParseOptions opts{std::string(request_id), retry_forbidden, strict};
  StreamParser parser(std::move(opts), [&](Event&& ev) { return queue.Push(std::move(ev), ctx); }, &ctx);
  // The whole body goes in one Feed; Finish still runs for the strict checks and a final line
  // without a newline.
  auto r = parser.Feed(body);
  if (!r) return tl::unexpected(r.error());
  if (*r == StreamParser::Progress::kDone) return {};
  return parser.Finish();
}

Result<void> ParseSSE(std::string_view body, const ParseOptions& opts, std::vector<Event>& out) {
  // The sink never refuses, so every event up to the end or the first error lands in `out`.
  StreamParser parser(opts, [&](Event&& ev) {
    out.push_back(std::move(ev));
    return true;
  });
  auto r = parser.Feed(body);
  if (!r) return tl::unexpected(r.error());
  if (*r == StreamParser::Progress::kDone) return {};
  return parser.Finish();
}

}  // namespace vrn::wire
