#include "execution_run.h"

#include <cstdio>

#include <httplib.h>

#include "errors.h"
#include "listener.h"
#include "wire/exec.h"

namespace vrn::backend {

namespace {

using json = nlohmann::json;

std::string DumpDetails(const wire::APIError& e) {
  json d = json::object();
  for (const auto& [k, v] : e.details) d[k] = json::parse(v, nullptr, false);
  return d.empty() ? std::string() : d.dump();
}

// Valid UTF-8 lead bytes and the ranges of their first continuation byte
// (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
bool ValidSequence(std::string_view s, std::size_t at, std::size_t& len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char c = b(0);
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (at + len > s.size() || b(1) < lo || b(1) > hi) return false;
  for (std::size_t i = 2; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return false;
  }
  return true;
}

}  // namespace

bool AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of bytes that need no escape are copied whole.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s, i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = 0;
      if (!ValidSequence(s, i, len)) return false;
      out.append(s, i, len);
      i += len;
      continue;
    }
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\f': out.push_back('f'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
  return true;
}

bool AppendDeltaMembers(std::string& out, const Delta& d) {
  if (!d.tool_calls.empty() || d.usage) return false;
  const std::size_t mark = out.size();
  if (d.reasoning.empty() && d.content.empty() && d.finish_reason.empty()) {
    out.append("\"choices\":[]");
    return true;
  }
  out.append("\"choices\":[{\"index\":0,\"delta\":{");
  bool ok = true;
  if (!d.reasoning.empty()) {
    out.append("\"reasoning_content\":");
    ok = AppendJsonString(out, d.reasoning);
  }
  if (ok && !d.content.empty()) {
    if (!d.reasoning.empty()) out.push_back(',');
    out.append("\"content\":");
    ok = AppendJsonString(out, d.content);
  }
  out.append("},\"finish_reason\":");
  if (ok && !d.finish_reason.empty()) {
    ok = AppendJsonString(out, d.finish_reason);
  } else {
    out.append("null");
  }
  out.append("}]");
  if (!ok) out.resize(mark);
  return ok;
}

Outcome FailureOutcome(wire::APIError& e, const Execution& exec, bool safe, bool attempted) {
  if (e.status == 0) e.status = wire::StatusOfCode(e.code);
  Outcome o;
  o.status = "failed";
  o.http_status = e.status;
  o.error_code = e.code;
  o.error_message = e.message;
  o.error_details = DumpDetails(e);  // before the facts kept in columns of their own
  o.safe_to_retry = safe;
  o.upstream_attempted = attempted;
  o.attempt = exec.attempts;  // recorded only while this run owns the execution
  SetRetryFacts(e, safe, attempted);
  e.SetDetail("execution_id", exec.id);
  if (!exec.idempotency_key.empty()) e.SetDetail("idempotency_key", exec.idempotency_key);
  return o;
}

Result<void> RecordOutcome(Store& store, const std::string& id, const Outcome& outcome,
                           const std::optional<ChatFault>& fault) {
  // Copied only when a fault rewrites it: a stored stream may be large.
  std::optional<Outcome> rewritten;
  if (fault && fault->outcome) {
    Outcome& o = rewritten.emplace(outcome);
    const OutcomeOverride& ov = *fault->outcome;
    if (ov.status) o.status = *ov.status;
    if (ov.http_status) o.http_status = *ov.http_status;
    if (ov.error_code) o.error_code = *ov.error_code;
    if (ov.error_message) o.error_message = *ov.error_message;
    if (ov.safe_to_retry) o.safe_to_retry = *ov.safe_to_retry;
    if (ov.upstream_attempted) o.upstream_attempted = *ov.upstream_attempted;
    if (ov.drop_result) {
      o.result_body.reset();
      o.result_content_type.clear();
    }
  }
  auto r = store.Finish(id, rewritten ? *rewritten : outcome);
  if (!r) {
    std::fprintf(stderr, "vrn-backend: cannot record execution %s: %s\n", id.c_str(), r.error().Message().c_str());
  }
  return r;
}

void ExecutionRun::Keep(std::string_view bytes) {
  // In blocks: a long answer is never moved while it grows, and is joined
  // once at its end.
  if (transcript_.empty() || transcript_.back().size() >= kTranscriptBlock) {
    transcript_.emplace_back().reserve(transcript_.size() == 1 ? 4096 : kTranscriptBlock + 4096);
  }
  transcript_.back().append(bytes);
  transcript_size_ += bytes.size();
}

std::string ExecutionRun::TakeTranscript() {
  std::string all;
  if (transcript_.size() == 1) {
    all = std::move(transcript_.front());
  } else {
    all.reserve(transcript_size_);
    for (const std::string& block : transcript_) all += block;
  }
  transcript_.clear();
  transcript_size_ = 0;
  return all;
}

bool ExecutionRun::Write(std::string_view bytes) {
  Keep(bytes);
  return Send(bytes);
}

bool ExecutionRun::Send(std::string_view out) {
  if (!sink_) return false;
  bool cut = false;
  if (fault_ && fault_->cut_after_bytes && bytes_ + static_cast<std::int64_t>(out.size()) >= *fault_->cut_after_bytes) {
    out = out.substr(0, static_cast<std::size_t>(*fault_->cut_after_bytes - bytes_));
    cut = true;
  }
  held_.append(out);
  bytes_ += static_cast<std::int64_t>(out.size());
  ++events_;
  if (!cut && fault_ && fault_->cut_after_events && events_ >= *fault_->cut_after_events) cut = true;
  if (cut) {
    Flush();  // what came before the cut reaches the client
    if (req_) DropConnection(*req_);
    sink_ = nullptr;
    return false;
  }
  return held_.size() < kFlushBytes || Flush();
}

bool ExecutionRun::Flush() {
  if (!sink_) {
    held_.clear();
    return false;
  }
  const bool ok = held_.empty() || sink_->write(held_.data(), held_.size());
  held_.clear();
  if (!ok) sink_ = nullptr;  // the client is gone; the answer is still produced and stored
  return ok;
}

void ExecutionRun::End() {
  if (Flush() && sink_) sink_->done();
}

std::string ExecutionRun::ChunkText(const ojson& chunk) const {
  // The chunk's own members follow the fixed head: {"id":…,"object":…,
  // "created":…,"model":…, then the members of `chunk`.
  std::string body = chunk.dump(-1, ' ', false, ojson::error_handler_t::replace);
  std::string out;
  out.reserve(chunk_head_.size() + body.size() + 8);
  out.append("data: ").append(chunk_head_);
  if (body.size() > 2) out.append(",").append(body, 1);
  else out.append("}");
  out.append("\n\n");
  return out;
}

wire::StreamChunk ChunkOf(const Delta& d) {
  wire::StreamChunk chunk;
  if (!d.reasoning.empty() || !d.content.empty() || !d.tool_calls.empty() || !d.finish_reason.empty()) {
    wire::ChunkChoice choice;
    choice.reasoning_content = d.reasoning;
    choice.content = d.content;
    choice.tool_calls = d.tool_calls;
    choice.finish_reason = d.finish_reason;
    chunk.choices.push_back(std::move(choice));
  }
  chunk.usage = d.usage;
  return chunk;
}

void ExecutionRun::EmitDelta(const Delta& d) {
  // Text pieces, the bulk of every answer, are written straight into the
  // event; the rest (tool calls, usage, text that is not UTF-8) goes through
  // the JSON encoder. Both write the same bytes.
  event_.assign("data: ").append(chunk_head_).push_back(',');
  if (AppendDeltaMembers(event_, d)) {
    event_.append("}\n\n");
    Write(event_);
    return;
  }
  Emit(wire::Encode(ChunkOf(d)));
}

void ExecutionRun::EndWithError(wire::APIError e, bool safe, bool attempted) {
  std::string text;
  if (call_.stream) {
    wire::StreamChunk chunk;
    chunk.error = e;
    text = ChunkText(wire::Encode(chunk));
    Keep(text);
  }
  // Recorded before the client hears of it, so a lookup made as soon as the
  // stream ends finds the final state.
  FinishFailed(std::move(e), safe, attempted);
  if (!text.empty() && Send(text)) End();
}

void ExecutionRun::Emit(const ojson& chunk) { Write(ChunkText(chunk)); }

void ExecutionRun::Accumulate(const Delta& d) {
  // A stream's answer is its transcript; only the JSON answer needs the text.
  if (!call_.stream) {
    content_ += d.content;
    reasoning_ += d.reasoning;
  }
  for (const auto& tc : d.tool_calls) calls_.Add(tc);
  if (!d.finish_reason.empty()) finish_reason_ = d.finish_reason;
  if (d.usage) usage_ = d.usage;
}

std::string ExecutionRun::BuildJsonAnswer() const {
  ojson msg = ojson::object();
  msg["role"] = "assistant";
  msg["content"] = content_;
  if (!reasoning_.empty()) msg["reasoning_content"] = reasoning_;
  if (!calls_.empty()) {
    ojson calls = ojson::array();
    for (const wire::ToolCall& call : calls_.Merged()) calls.push_back(wire::Encode(call));
    msg["tool_calls"] = std::move(calls);
  }
  ojson answer = ojson::object();
  answer["id"] = chunk_id_;
  answer["object"] = "chat.completion";
  answer["created"] = exec_.started_at;
  answer["model"] = exec_.model;
  ojson choice = ojson::object();
  choice["index"] = 0;
  choice["message"] = std::move(msg);
  choice["finish_reason"] = finish_reason_.empty() ? ojson(nullptr) : ojson(finish_reason_);
  answer["choices"] = ojson::array({std::move(choice)});
  if (usage_) answer["usage"] = wire::Encode(*usage_);
  return answer.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

bool ExecutionRun::Pump(httplib::DataSink* sink, const httplib::Request* req) {
  pumped_ = true;
  sink_ = sink;
  req_ = req;
  const int event_delay = fault_ ? fault_->event_delay_ms : 0;
  for (;;) {
    if (fault_ && fault_->stream_error && produced_ >= fault_->stream_error_after) {
      wire::APIError e = *fault_->stream_error;
      if (e.request_id.empty()) e.request_id = exec_.request_id;
      const bool safe = e.DetailBool("safe_to_retry").value_or(false);
      const bool attempted = e.DetailBool("upstream_attempted").value_or(true);
      EndWithError(std::move(e), safe, attempted);
      return true;
    }
    if (event_delay > 0) {
      Flush();
      if (!ctx_->SleepFor(std::chrono::milliseconds(event_delay))) break;
    }
    // Pieces already produced go out together; nothing waits in the buffer
    // while the model is being waited for.
    if (!held_.empty() && !gen_->Ready()) Flush();
    auto next = gen_->Next(*ctx_);
    if (!next) {
      if (ctx_->Cancelled()) break;
      wire::APIError e = ApiErrorOf(next.error());
      if (e.request_id.empty()) e.request_id = exec_.request_id;
      const bool safe = e.DetailBool("safe_to_retry").value_or(false);
      const bool attempted = e.DetailBool("upstream_attempted").value_or(remote_);
      EndWithError(std::move(e), safe, attempted);
      return true;
    }
    if (!*next) break;
    const Delta& d = **next;
    ++produced_;
    Accumulate(d);
    if (call_.stream) EmitDelta(d);
  }
  if (ctx_->Cancelled()) {
    // The service is stopping: the answer is abandoned half-way.
    wire::APIError e = ApiError("INFERENCE_FAILED", "the service stopped before the execution finished");
    FinishFailed(std::move(e), !remote_, remote_);
    return false;
  }
  if (call_.stream) Keep(wire::kSSEDone);
  FinishCompleted();  // before the end marker: see end_with_error
  if (!completed_) {
    // The answer could not be stored: the client hears an error instead of
    // the end marker, as a lookup would report the execution.
    if (call_.stream) {
      wire::StreamChunk chunk;
      chunk.error = error_;
      if (Send(ChunkText(wire::Encode(chunk)))) End();
    }
    return sink_ != nullptr || !call_.stream;
  }
  if (call_.stream && Send(wire::kSSEDone)) End();
  return sink_ != nullptr || !call_.stream;
}

void ExecutionRun::FinishCompleted() {
  completed_ = true;
  outcome_ = vrn::backend::Outcome{};
  outcome_.status = "completed";
  outcome_.http_status = 200;
  if (call_.stream) {
    outcome_.result_content_type = "text/event-stream";
    outcome_.result_body = TakeTranscript();
  } else {
    json_answer_ = BuildJsonAnswer();
    outcome_.result_content_type = "application/json";
    outcome_.result_body = json_answer_;
  }
  outcome_.upstream_attempted = remote_;
  outcome_.attempt = exec_.attempts;  // recorded only while this run owns the execution
  if (usage_) outcome_.usage = wire::ToJSON(*usage_);
  auto stored = Record();
  if (stored) return;
  // A success nobody can replay is no success: the execution fails (a small
  // write that still fits where the answer did not), and the client is told.
  completed_ = false;
  json_answer_.clear();
  wire::APIError e = ApiError("INTERNAL_ERROR", "the answer could not be stored: " + stored.error().Message());
  if (e.request_id.empty()) e.request_id = exec_.request_id;
  FinishFailed(std::move(e), !remote_, remote_);
}

void ExecutionRun::FinishFailed(wire::APIError e, bool safe, bool attempted) {
  outcome_ = FailureOutcome(e, exec_, safe, attempted);
  if (usage_) outcome_.usage = wire::ToJSON(*usage_);
  error_ = std::move(e);
  // The client hears error_ either way; what the database refused is kept
  // in memory, so that neither a lookup nor a repeat finds it pending.
  if (!Record()) keep_unrecorded_(exec_.id, outcome_);
}

Result<void> ExecutionRun::Record() { return RecordOutcome(store_, exec_.id, outcome_, fault_); }

}  // namespace vrn::backend
