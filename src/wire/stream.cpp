#include "wire/stream.h"

#include <cstring>

#include "wire/json_util.h"

namespace vrn::wire {

using json_util::ojson;

// ---- Chunks -------------------------------------------------------------------------

namespace {

Result<void> DecodeDelta(const ojson& j, ToolCallDelta& out, std::string_view path) {
  if (auto r = json_util::ExpectObject(j, path); !r) return r;
  if (auto r = json_util::ReadInt(j, "index", out.Index, path); !r) return r;
  if (auto r = json_util::ReadString(j, "id", out.ID, path); !r) return r;
  if (auto r = json_util::ReadString(j, "type", out.Type, path); !r) return r;
  if (const ojson* f = json_util::Member(j, "function")) {
    std::string here = json_util::Join(path, "function");
    if (auto r = json_util::ExpectObject(*f, here); !r) return r;
    if (auto r = json_util::ReadString(*f, "name", out.Name, here); !r) return r;
    if (auto r = json_util::ReadString(*f, "arguments", out.Arguments, here); !r) return r;
  }
  return {};
}

Result<void> DecodeChoice(const ojson& j, ChunkChoice& out, std::string_view path) {
  if (auto r = json_util::ExpectObject(j, path); !r) return r;
  if (const ojson* d = json_util::Member(j, "delta")) {
    std::string here = json_util::Join(path, "delta");
    if (auto r = json_util::ExpectObject(*d, here); !r) return r;
    if (auto r = json_util::ReadString(*d, "content", out.Content, here); !r) return r;
    if (auto r = json_util::ReadString(*d, "reasoning_content", out.ReasoningContent, here); !r) return r;
    if (auto r = json_util::ReadList(*d, "tool_calls", out.ToolCalls, here, DecodeDelta); !r) return r;
  }
  return json_util::ReadString(j, "finish_reason", out.FinishReason, path);
}

Result<void> DecodeChunk(const ojson& j, StreamChunk& out) {
  if (auto r = json_util::ExpectObject(j, ""); !r) return r;
  if (auto r = json_util::ReadList(j, "choices", out.Choices, "", DecodeChoice); !r) return r;
  if (const ojson* u = json_util::Member(j, "usage")) {
    out.Usage.emplace();
    if (auto r = Decode(*u, *out.Usage); !r) return tl::unexpected(Error::wrap("usage", r.error()));
  }
  if (const ojson* e = json_util::Member(j, "error")) {
    out.Error.emplace();
    if (auto r = Decode(*e, *out.Error); !r) return tl::unexpected(Error::wrap("error", r.error()));
  }
  return {};
}

}  // namespace

ojson Encode(const StreamChunk& c) {
  ojson j = ojson::object();
  ojson choices = ojson::array();
  for (std::size_t i = 0; i < c.Choices.size(); ++i) {
    const ChunkChoice& ch = c.Choices[i];
    ojson delta = ojson::object();
    if (!ch.ReasoningContent.empty()) delta["reasoning_content"] = ch.ReasoningContent;
    if (!ch.Content.empty()) delta["content"] = ch.Content;
    if (!ch.ToolCalls.empty()) {
      ojson calls = ojson::array();
      for (const ToolCallDelta& d : ch.ToolCalls) {
        ojson call = ojson::object();
        call["index"] = d.Index;
        if (!d.ID.empty()) call["id"] = d.ID;
        if (!d.Type.empty()) call["type"] = d.Type;
        ojson fn = ojson::object();
        if (!d.Name.empty()) fn["name"] = d.Name;
        fn["arguments"] = d.Arguments;
        call["function"] = std::move(fn);
        calls.push_back(std::move(call));
      }
      delta["tool_calls"] = std::move(calls);
    }
    ojson choice = ojson::object();
    choice["index"] = i;
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = ch.FinishReason.empty() ? ojson(nullptr) : ojson(ch.FinishReason);
    choices.push_back(std::move(choice));
  }
  j["choices"] = std::move(choices);
  if (c.Usage) j["usage"] = Encode(*c.Usage);
  if (c.Error) j["error"] = Encode(*c.Error);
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
  e.Code = "EXECUTION_RESULT_INVALID";
  e.Message = "unexpected data after [DONE]";
  return ToError(std::move(e));
}

}  // namespace

StreamParser::StreamParser(ParseOptions opts, Sink sink, const Context* ctx)
    : opts_(std::move(opts)), sink_(std::move(sink)), ctx_(ctx) {}

Result<StreamParser::Progress> StreamParser::stop(Error err) {
  ended_ = tl::unexpected(err);
  return tl::unexpected(std::move(err));
}

bool StreamParser::emit(Event&& ev) {
  return sink_(std::move(ev));
}

std::optional<std::string> LineSplitter::TakeRest() {
  if (partial_.empty()) return std::nullopt;
  std::string rest = std::move(partial_);
  partial_.clear();
  return std::string(Chomp(rest));
}

std::optional<std::string_view> SSEDataPayload(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  return json_util::TrimSpace(line.substr(5));
}

void ToolCallMerger::Add(ToolCallDelta d) {
  ToolCall& acc = calls_[d.Index];
  if (!d.ID.empty()) acc.ID = std::move(d.ID);
  if (!d.Type.empty()) acc.Type = std::move(d.Type);
  if (!d.Name.empty()) acc.Function.Name = std::move(d.Name);
  acc.Function.Arguments += d.Arguments;
}

std::vector<ToolCall> ToolCallMerger::Merged() const {
  std::vector<ToolCall> out;
  out.reserve(calls_.size());
  for (const auto& [index, call] : calls_) {  // std::map: ascending index
    out.push_back(call);
    if (out.back().Type.empty()) out.back().Type = "function";
  }
  return out;
}

std::vector<ToolCall> ToolCallMerger::Take() {
  std::vector<ToolCall> out = Merged();
  calls_.clear();
  return out;
}

Result<StreamParser::Progress> StreamParser::feed(std::string_view bytes) {
  if (ended_) return *ended_;
  Result<Progress> r = Progress::More;
  const LineSplitter::Outcome out = lines_.Feed(bytes, [&](std::string_view ln) {
    r = line(ln);
    return r && *r == Progress::More;
  });
  if (out == LineSplitter::Outcome::kTooLong) return stop(LineTooLong());
  if (out == LineSplitter::Outcome::kStopped) ended_ = r;
  return r;
}

Result<void> StreamParser::finish() {
  if (!ended_) {
    if (std::optional<std::string> last = lines_.TakeRest()) {
      if (auto r = line(*last); !r || *r == Progress::Done) ended_ = r;
    }
  }
  if (!ended_) {
    if (!seen_done_) {
      ended_ = tl::unexpected(Error("unexpected EOF"));
    } else {
      ended_ = flush();
    }
  }
  if (!*ended_) return tl::unexpected(ended_->error());
  return {};
}

Result<StreamParser::Progress> StreamParser::line(std::string_view ln) {
  if (ctx_ != nullptr && ctx_->cancelled()) return tl::unexpected(ctx_->error());

  if (seen_done_) {
    // Strict mode after the end marker: only blank and comment lines.
    if (json_util::TrimSpace(ln).empty() || ln.front() == ':') return Progress::More;
    return tl::unexpected(DataAfterDone());
  }
  std::optional<std::string_view> data = SSEDataPayload(ln);
  if (!data) return Progress::More;
  std::string_view payload = *data;
  if (payload == "[DONE]") {
    if (opts_.Strict) {
      seen_done_ = true;
      return Progress::More;
    }
    return flush();
  }
  return chunk(payload);
}

Result<StreamParser::Progress> StreamParser::chunk(std::string_view payload) {
  auto j = json_util::Parse(payload);
  if (!j) return tl::unexpected(j.error());
  StreamChunk c;
  if (auto r = DecodeChunk(*j, c); !r) return tl::unexpected(r.error());

  auto gone = [this]() -> Result<Progress> {
    if (ctx_ != nullptr && ctx_->cancelled()) return tl::unexpected(ctx_->error());
    return tl::unexpected(Error("event consumer stopped"));
  };

  if (c.Error) {
    APIError& e = *c.Error;
    if (e.RequestID.empty()) e.RequestID = opts_.RequestID;
    e.RetryForbidden = opts_.RetryForbidden;
    if (e.Status == 0) e.Status = StatusOfCode(e.Code);
    Event ev;
    ev.Type = EventError;
    ev.Err = std::move(e);
    if (!emit(std::move(ev))) return gone();
    return Progress::Done;
  }
  if (c.Usage) {
    Event ev;
    ev.Type = EventUsage;
    ev.Usage = std::move(c.Usage);
    if (!emit(std::move(ev))) return gone();
  }
  for (ChunkChoice& ch : c.Choices) {
    if (!ch.ReasoningContent.empty()) {
      Event ev;
      ev.Type = EventReasoning;
      ev.Content = std::move(ch.ReasoningContent);
      if (!emit(std::move(ev))) return gone();
    }
    if (!ch.Content.empty()) {
      Event ev;
      ev.Type = EventText;
      ev.Content = std::move(ch.Content);
      if (!emit(std::move(ev))) return gone();
    }
    for (ToolCallDelta& d : ch.ToolCalls) calls_.Add(std::move(d));
    if (!ch.FinishReason.empty()) finish_ = std::move(ch.FinishReason);
  }
  return Progress::More;
}

Result<StreamParser::Progress> StreamParser::flush() {
  auto gone = [this]() -> Result<Progress> {
    if (ctx_ != nullptr && ctx_->cancelled()) return tl::unexpected(ctx_->error());
    return tl::unexpected(Error("event consumer stopped"));
  };
  if (!calls_.empty()) {
    Event ev;
    ev.Type = EventToolCalls;
    ev.ToolCalls = calls_.Take();
    if (!emit(std::move(ev))) return gone();
  }
  if (!finish_.empty()) {
    Event ev;
    ev.Type = EventFinish;
    ev.Finish = std::move(finish_);
    if (!emit(std::move(ev))) return gone();
  }
  Event done;
  done.Type = EventDone;
  if (!emit(std::move(done))) return gone();
  return Progress::Done;
}

// ---- Drivers ---------------------------------------------------------------------------

Result<void> parseSSEWithMetadata(const Context& ctx, const ByteReader& body,
                                  BoundedQueue<Event>& queue, std::string_view requestID,
                                  bool retryForbidden, bool strict) {
  ParseOptions opts{std::string(requestID), retryForbidden, strict};
  StreamParser parser(std::move(opts), [&](Event&& ev) { return queue.push(std::move(ev), ctx); }, &ctx);
  std::string buf(65536, '\0');
  for (;;) {
    auto n = body(std::span<char>(buf.data(), buf.size()));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return parser.finish();
    auto r = parser.feed(std::string_view(buf.data(), *n));
    if (!r) return tl::unexpected(r.error());
    if (*r == StreamParser::Progress::Done) return {};
  }
}

Result<void> parseSSEWithMetadata(const Context& ctx, const ChunkReader& body,
                                  BoundedQueue<Event>& queue, std::string_view requestID,
                                  bool retryForbidden, bool strict) {
  ParseOptions opts{std::string(requestID), retryForbidden, strict};
  StreamParser parser(std::move(opts), [&](Event&& ev) { return queue.push(std::move(ev), ctx); }, &ctx);
  for (;;) {
    auto piece = body();
    if (!piece) return tl::unexpected(piece.error());
    if (!*piece) return parser.finish();
    auto r = parser.feed(**piece);
    if (!r) return tl::unexpected(r.error());
    if (*r == StreamParser::Progress::Done) return {};
  }
}

Result<void> parseSSEWithMetadata(const Context& ctx, std::string_view body,
                                  BoundedQueue<Event>& queue, std::string_view requestID,
                                  bool retryForbidden, bool strict) {
  ParseOptions opts{std::string(requestID), retryForbidden, strict};
  StreamParser parser(std::move(opts), [&](Event&& ev) { return queue.push(std::move(ev), ctx); }, &ctx);
  auto r = parser.feed(body);
  if (!r) return tl::unexpected(r.error());
  if (*r == StreamParser::Progress::Done) return {};
  return parser.finish();
}

Result<void> ParseSSE(std::string_view body, const ParseOptions& opts, std::vector<Event>& out) {
  StreamParser parser(opts, [&](Event&& ev) {
    out.push_back(std::move(ev));
    return true;
  });
  auto r = parser.feed(body);
  if (!r) return tl::unexpected(r.error());
  if (*r == StreamParser::Progress::Done) return {};
  return parser.finish();
}

}  // namespace vrn::wire
