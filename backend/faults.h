// Fault mode: scripted misbehaviour for tests.
//
// Only a service started with --faults has a Faults table and the /_faults
// control routes. Tests post rules; each rule applies to the next matching
// request(s) of one kind (a chat request, an execution lookup, an execution
// fetch) and says what that request gets instead of, or on top of, normal
// service: an error answer, a dropped connection, a stream cut after so many
// events or bytes, pauses, an error inside the stream, a scripted model
// answer, a different final state for the execution, a doctored lookup or
// fetch answer. Counters tell how often the model was really called.
//
// The rule format is documented in docs/backend.md; parse_rules() rejects
// unknown members so that a misspelt rule fails loudly instead of doing
// nothing.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_call.h"
#include "demo_model.h"
#include "platform/error.h"
#include "wire/api_error.h"

namespace vrn::backend {

// An answer given instead of the normal one.
struct FaultResponse {
  int status = 0;
  wire::APIError error;  // the error body (when `raw_body` is not set)
  std::optional<std::string> raw_body;  // sent as it is, with `content_type`
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The final state recorded for an execution instead of the real one. Unset
// members keep the real value.
struct OutcomeOverride {
  std::optional<std::string> status;
  std::optional<int> http_status;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<bool> safe_to_retry;
  std::optional<bool> upstream_attempted;
  bool drop_result = false;  // store no result
};

struct ChatFault {
  int delay_ms = 0;                      // before anything else
  std::optional<FaultResponse> respond;  // answered instead of running the model
  bool record = false;                   // with respond: record the execution as failed with it
  bool drop = false;                     // close the connection before any answer; the execution still runs
  std::optional<std::int64_t> cut_after_events;  // close after this many events
  std::optional<std::int64_t> cut_after_bytes;   // close after this many bytes of the stream
  int event_delay_ms = 0;                        // pause before each event
  std::optional<wire::APIError> stream_error;  // error chunk that ends the stream
  std::int64_t stream_error_after = 0;             // ... after this many events
  std::optional<DemoAnswer> reply;                 // scripted model answer
  std::optional<OutcomeOverride> outcome;
};

// For lookups and fetches of executions.
struct ReadFault {
  int delay_ms = 0;
  std::optional<FaultResponse> respond;
  nlohmann::json patch;  // merged into the answered execution (JSON merge patch)
  bool wrap = false;     // answer inside {"success":true,"data":…}
};

struct FaultRule {
  std::string on;  // "chat", "lookup" or "execution"
  std::int64_t times = 1;  // requests it applies to; 0 means every one
  std::string match_key;     // only requests with this idempotency key
  std::string match_prompt;  // chat only: the last user message contains this text
  std::string match_execution;  // execution only: this execution id
  ChatFault chat;
  ReadFault read;
  nlohmann::json source;  // the rule as posted, for GET /_faults
};

// Reads the body of POST /_faults: {"rules":[…]} or a single rule object.
// Failures carry a VALIDATION_ERROR APIError naming the bad member.
Result<std::vector<FaultRule>> ParseRules(std::string_view body);

class Faults {
 public:
  void Add(std::vector<FaultRule> rules);
  // Removes every rule and zeroes the counters.
  void Reset();

  // The chat fault for `call`, consuming one use of its rule.
  std::optional<ChatFault> TakeChat(const ChatCall& call);
  // The read fault for a lookup (`kind` "lookup") or fetch ("execution").
  std::optional<ReadFault> TakeRead(const std::string& kind, const std::string& idempotency_key,
                                     const std::string& execution_id);

  void CountChatRequest() { chat_requests_++; }
  void CountModelCall(const std::string& idempotency_key);
  void CountLookup() { lookups_++; }
  void CountFetch() { fetches_++; }
  void CountReplay() { replays_++; }

  // {"rules":[…remaining…],"counters":{…},"model_calls_by_key":{…}}
  nlohmann::json State() const;

 private:
  std::optional<FaultRule> Take(const std::function<bool(const FaultRule&)>& matches);

  mutable std::mutex mu_;  // guards rules_ and calls_by_key_
  std::vector<FaultRule> rules_;
  std::map<std::string, std::int64_t> calls_by_key_;
  std::atomic<std::int64_t> chat_requests_{0}, model_calls_{0}, lookups_{0}, fetches_{0}, replays_{0};
};

}  // namespace vrn::backend
