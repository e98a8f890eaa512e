// One execution's run: produces the answer from its generation, writes it
// to the client while the client listens (as an event stream or, at the
// end, as one JSON answer), and records the final state in the store.
//
// Owned by the chat handler and, for streams, by the response's content
// provider; used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_call.h"
#include "faults.h"
#include "model.h"
#include "platform/context.h"
#include "platform/error.h"
#include "store.h"
#include "wire/api_error.h"
#include "wire/stream.h"
#include "wire/usage.h"

namespace httplib {
class DataSink;
struct Request;
}  // namespace httplib

namespace vrn::backend {

// The recorded state of an execution that failed with `e`. Completes `e`
// with the facts a client needs to decide on a retry or a lookup.
Outcome FailureOutcome(wire::APIError& e, const Execution& exec, bool safe, bool attempted);

// Stores `o` as the final state of execution `id`, as a fault rule may
// have rewritten it. A failure is reported on standard error and returned.
Result<void> RecordOutcome(Store& store, const std::string& id, const Outcome& o,
                           const std::optional<ChatFault>& fault);

// Appends `s` to `out` as a JSON string, byte for byte as nlohmann's dump
// writes it (no ASCII escaping). False, with `out` partly written, when `s`
// is not valid UTF-8: the caller then leaves it to the JSON encoder's
// replacement.
bool AppendJsonString(std::string& out, std::string_view s);
// Appends the members of the stream chunk of `d` (`"choices":[…]`), as
// wire::Encode writes them. False, with `out` unchanged, for what it does not
// write itself: tool calls, usage, text that is not UTF-8.
bool AppendDeltaMembers(std::string& out, const Delta& d);
// The stream chunk of `d`, for the JSON encoder.
wire::StreamChunk ChunkOf(const Delta& d);

// Produces one execution's answer from its generation, writes it to the
// client while the client listens, and records the outcome. Owned by the
// handler and, for streams, by the response's content provider.
class ExecutionRun {
 public:
  using ojson = nlohmann::ordered_json;

  // Output is written to the client once this much is held, or when the
  // generation has no piece ready: one write per burst, not per event.
  static constexpr std::size_t kFlushBytes = 64 * 1024;
  static constexpr std::size_t kTranscriptBlock = 1024 * 1024;

  // Called with the outcome when the store refuses it: the service then
  // answers lookups from memory until the database takes it.
  using KeepUnrecorded = std::function<void(const std::string& id, const vrn::backend::Outcome& o)>;

  ExecutionRun(Store& store, KeepUnrecorded keep_unrecorded, Execution exec, ChatCall call,
               std::optional<ChatFault> fault, ContextPtr ctx, std::unique_ptr<Generation> gen, bool remote)
      : store_(store),
        keep_unrecorded_(std::move(keep_unrecorded)),
        exec_(std::move(exec)),
        call_(std::move(call)),
        fault_(std::move(fault)),
        ctx_(std::move(ctx)),
        gen_(std::move(gen)),
        remote_(remote) {
    chunk_id_ = "chatcmpl-" + exec_.id.substr(exec_.id.find('_') + 1);
    ojson head = {{"id", chunk_id_}, {"object", "chat.completion.chunk"}, {"created", exec_.started_at},
                  {"model", exec_.model}};
    chunk_head_ = head.dump(-1, ' ', false, ojson::error_handler_t::replace);
    chunk_head_.pop_back();  // the closing brace: the chunk's members follow
  }

  // Runs the generation to its end, writing to `sink` (nullptr: nobody is
  // listening) and the request behind `req` (for cutting the connection).
  // Returns false when the connection must be closed without a proper end.
  bool Pump(httplib::DataSink* sink, const httplib::Request* req);
  // Runs the generation to its end if pump() never ran (the response could
  // not even begin).
  void EnsureFinished() {
    if (!pumped_) Pump(nullptr, nullptr);
  }

  const std::optional<ChatFault>& Fault() const { return fault_; }
  bool Streamed() const { return call_.stream; }

  // After a non-streamed pump(): the answer to send.
  bool Completed() const { return completed_; }
  const wire::APIError& Error() const { return error_; }
  const std::string& JsonAnswer() const { return json_answer_; }
  const vrn::backend::Outcome& Outcome() const { return outcome_; }

 private:
  // Appends `bytes` to the stored stream.
  void Keep(std::string_view bytes);
  // The stored stream, joined; empties it.
  std::string TakeTranscript();
  // Appends `bytes` to the stored stream and sends them to the client.
  bool Write(std::string_view bytes);
  // Sends without storing (held until flush()); applies the cut faults.
  // False once the client is gone.
  bool Send(std::string_view bytes);
  // Writes what Send() holds to the client.
  bool Flush();
  // Flushes and ends the response.
  void End();
  std::string ChunkText(const ojson& chunk) const;
  void Emit(const ojson& chunk);
  void EmitDelta(const Delta& d);
  void EndWithError(wire::APIError e, bool safe, bool attempted);
  void Accumulate(const Delta& d);
  void FinishCompleted();
  void FinishFailed(wire::APIError e, bool safe, bool attempted);
  Result<void> Record();
  std::string BuildJsonAnswer() const;

  Store& store_;
  KeepUnrecorded keep_unrecorded_;
  Execution exec_;
  ChatCall call_;
  std::optional<ChatFault> fault_;
  ContextPtr ctx_;
  std::unique_ptr<Generation> gen_;
  bool remote_;
  std::string chunk_id_;
  std::string chunk_head_;  // `{"id":…,"object":…,"created":…,"model":…` without the closing brace

  httplib::DataSink* sink_ = nullptr;
  const httplib::Request* req_ = nullptr;
  bool pumped_ = false;
  std::int64_t produced_ = 0;  // pieces of the answer so far
  std::int64_t events_ = 0;    // events sent to the client
  std::int64_t bytes_ = 0;     // bytes sent to the client
  // The stored stream: blocks of about kTranscriptBlock bytes.
  std::vector<std::string> transcript_;
  std::size_t transcript_size_ = 0;
  std::string held_;   // sent but not yet written to the client
  std::string event_;  // the event being built (kept for its capacity)

  // The answer as accumulated, for the non-streamed form.
  std::string content_, reasoning_, finish_reason_;
  wire::ToolCallMerger calls_;
  std::optional<wire::Usage> usage_;

  vrn::backend::Outcome outcome_;
  bool completed_ = false;  // the answer completed (whatever a fault records)
  wire::APIError error_;
  std::string json_answer_;
};

}  // namespace vrn::backend
