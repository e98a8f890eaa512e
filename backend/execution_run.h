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
Result<void> RecordOutcome(Store& store, const std::string& id, Outcome o, const std::optional<ChatFault>& fault);

// Produces one execution's answer from its generation, writes it to the
// client while the client listens, and records the outcome. Owned by the
// handler and, for streams, by the response's content provider.
class ExecutionRun {
 public:
  using ojson = nlohmann::ordered_json;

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
  // Appends `bytes` to the stored stream and sends them to the client.
  bool Write(const std::string& bytes);
  // Sends without storing; applies the cut faults.
  bool Send(std::string_view bytes);
  std::string ChunkText(const ojson& chunk) const;
  void Emit(const ojson& chunk);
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
  std::string transcript_;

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
