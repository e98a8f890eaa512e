// The chat-completions event stream: its chunks, the events a parsed stream
// yields, and the parser.
//
// The stream is server-sent events: lines of "data: <JSON chunk>", ended by
// "data: [DONE]". The parser turns it into Events: text and reasoning pieces
// as they arrive, and at the end marker the tool calls (assembled from their
// fragments), the finish reason and EventDone. An error object inside the
// stream becomes one EventError and ends the stream.
//
// StreamParser consumes bytes in pieces of any size (a network body read in
// chunks) and hands each event to a sink callback as soon as it is complete;
// parseSSEWithMetadata drives it from a reader into a BoundedQueue, which is
// what the live stream reader and the re-reading of a stored result use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/bounded_queue.h"
#include "platform/context.h"
#include "platform/error.h"
#include "wire/api_error.h"
#include "wire/chat.h"

namespace vrn::wire {

// ---- Events ---------------------------------------------------------------------

enum EventType : int {
  kEventText = 0,
  kEventToolCalls = 1,
  kEventFinish = 2,
  kEventUsage = 3,
  kEventDone = 4,
  kEventError = 5,
  kEventReasoning = 6,
};

// One happening of a parsed stream; only the fields of its type are filled.
struct Event {
  EventType type = kEventText;
  std::string content;                      // EventText, EventReasoning
  std::vector<ToolCall> tool_calls;          // EventToolCalls
  std::string finish;                       // EventFinish
  std::optional<wire::Usage> usage;     // EventUsage
  std::optional<wire::APIError> err;    // EventError

  bool operator==(const Event&) const = default;
};

// ---- Chunks -------------------------------------------------------------------
// The JSON object of one "data:" line. Only the members below are read; all
// others are ignored. Writing a chunk (the backend does) produces
// {"choices":[{"index":i,"delta":{…},"finish_reason":…}],"usage":{…},"error":{…}}
// with empty members left out (finish_reason is null when empty).

// A fragment of one tool call; fragments with the same Index are merged.
struct ToolCallDelta {
  std::int64_t index = 0;
  std::string id;
  std::string type;
  std::string name;       // function.name
  std::string arguments;  // function.arguments: a piece of the arguments text

  bool operator==(const ToolCallDelta&) const = default;
};

struct ChunkChoice {
  std::string content;           // delta.content
  std::string reasoning_content;  // delta.reasoning_content
  std::vector<ToolCallDelta> tool_calls;  // delta.tool_calls
  std::string finish_reason;      // finish_reason

  bool operator==(const ChunkChoice&) const = default;
};

struct StreamChunk {
  std::vector<ChunkChoice> choices;
  std::optional<wire::Usage> usage;
  std::optional<wire::APIError> error;

  bool operator==(const StreamChunk&) const = default;
};

std::string ToJSON(const StreamChunk& c);
nlohmann::ordered_json Encode(const StreamChunk& c);
// Decodes one chunk. A JSON null is an empty chunk; anything else that is not
// an object, or a member of the wrong type, fails.
Result<StreamChunk> ParseStreamChunk(std::string_view json);

// "data: " + json + "\n\n": one server-sent event.
std::string SSEData(std::string_view json);
// The end marker's event, "data: [DONE]\n\n".
inline constexpr std::string_view kSSEDone = "data: [DONE]\n\n";

// ---- Parser ---------------------------------------------------------------------

// Lines longer than this (line end not counted) end parsing with an error.
inline constexpr std::size_t kMaxSSELine = 1048576;

// Splits a byte stream into lines. A line ends at "\n"; trailing "\r"s are
// removed. Bytes of an unfinished line are held until its end arrives.
// Not thread-safe: one thread feeds.
class LineSplitter {
 public:
  enum class Outcome {
    kMore,     // every complete line was handed out
    kStopped,  // the callback asked to stop; the rest of the input was dropped
    kTooLong,  // a line reached the limit; nothing more is handed out
  };

  // Lines of `max_line` bytes or more are refused.
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Hands each complete line of `bytes` (continuing the held one) to
  // `on_line`, which returns false to stop.
  template <class F>
  Outcome Feed(std::string_view bytes, F&& on_line);

  // The held unfinished line, if any (end of input); the splitter is empty
  // afterwards.
  std::optional<std::string> TakeRest();

 private:
  static std::string_view Chomp(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  std::size_t max_line_;
  std::string partial_;  // bytes of an unfinished line
};

template <class F>
LineSplitter::Outcome LineSplitter::Feed(std::string_view bytes, F&& on_line) {
  while (!bytes.empty()) {
    const std::size_t n = bytes.find('\n');
    if (n == std::string_view::npos) {
      if (partial_.size() + bytes.size() >= max_line_) return Outcome::kTooLong;
      partial_.append(bytes);
      break;
    }
    bool go_on;
    if (partial_.empty()) {
      if (n >= max_line_) return Outcome::kTooLong;
      go_on = on_line(Chomp(bytes.substr(0, n)));
    } else {
      if (partial_.size() + n >= max_line_) return Outcome::kTooLong;
      partial_.append(bytes.substr(0, n));
      std::string line = std::move(partial_);
      partial_.clear();
      go_on = on_line(Chomp(line));
    }
    bytes.remove_prefix(n + 1);
    if (!go_on) return Outcome::kStopped;
  }
  return Outcome::kMore;
}

// The payload of an event-stream "data:" line, blanks around it trimmed;
// nullopt for any other line (comments, event names, blank lines).
std::optional<std::string_view> SSEDataPayload(std::string_view line);

// Merges the pieces of streamed tool calls into whole calls, by index.
class ToolCallMerger {
 public:
  // Adds one piece: a non-empty id, type or name replaces the call's, the
  // arguments text is appended.
  void Add(ToolCallDelta d);
  bool empty() const { return calls_.empty(); }
  // The merged calls so far in ascending index order, a missing type given
  // as "function".
  std::vector<ToolCall> Merged() const;
  // Merged(), leaving the merger empty.
  std::vector<ToolCall> Take();

 private:
  std::map<std::int64_t, ToolCall> calls_;
};

struct ParseOptions {
  // Written into an in-stream error that carries no request id.
  std::string request_id;
  // Copied into an in-stream error (the response said x-should-retry: false).
  bool retry_forbidden = false;
  // For stored results: the end marker does not stop reading, only blank and
  // comment lines may follow it, and events are flushed at end of input.
  bool strict = false;
};

// Incremental parser of one stream.
//
// feed() takes the next bytes, in pieces of any size: a line split between
// two pieces is joined, and each complete event goes to the sink at once.
// finish() says the input ended. Buffering is linear in the bytes fed.
//
// The sink returns false to stop parsing (its consumer is gone); the parser
// then fails with the context's error when the context is cancelled, else
// with "event consumer stopped".
//
// Once parsing has ended (Done or an error), feed() and finish() return the
// same outcome again and emit nothing. Not thread-safe: one thread feeds.
class StreamParser {
 public:
  using Sink = std::function<bool(Event&&)>;
  enum class Progress {
    kMore,  // wants more input
    kDone,  // the stream ended properly (end marker, or an in-stream error): stop reading
  };

  // `ctx`, when given, is checked after every line; a cancelled context ends
  // parsing with its error. It must outlive the parser.
  StreamParser(ParseOptions opts, Sink sink, const Context* ctx = nullptr);

  Result<Progress> Feed(std::string_view bytes);
  // End of input. Fails with "unexpected EOF" when the end marker never came.
  Result<void> Finish();

 private:
  Result<Progress> Line(std::string_view line);
  Result<Progress> Chunk(std::string_view payload);
  Result<Progress> Flush();
  bool Emit(Event&& ev);
  Result<Progress> Stop(Error err);

  ParseOptions opts_;
  Sink sink_;
  const Context* ctx_;
  LineSplitter lines_{kMaxSSELine};
  ToolCallMerger calls_;
  std::string finish_;                    // last non-empty finish_reason
  bool seen_done_ = false;                // strict mode: end marker seen
  std::optional<Result<Progress>> ended_;  // the final outcome, once parsing ended
};

// Reads the next bytes into `buf`; returns how many, 0 at end of input, or
// the read error.
using ByteReader = std::function<Result<std::size_t>(std::span<char> buf)>;

// Parses a whole stream from `body` into `queue`, blocking while the queue is
// full. Returns success when the stream ended properly or an in-stream error
// was delivered; otherwise the reason it could not be read to its end: the
// read error as is, a line too long, a malformed chunk, "unexpected EOF",
// the context's error, or (strict mode) the APIError
// EXECUTION_RESULT_INVALID "unexpected data after [DONE]". Never closes the
// queue: the caller does, after this returns.
Result<void> ParseSSEWithMetadata(const Context& ctx, const ByteReader& body,
                                  BoundedQueue<Event>& queue, std::string_view request_id,
                                  bool retry_forbidden, bool strict);
// The next piece of a body: its bytes, nullopt at the clean end, or the read
// error. Fits http::Body::next, so a live response body is parsed without an
// extra copy.
using ChunkReader = std::function<Result<std::optional<std::string>>()>;
Result<void> ParseSSEWithMetadata(const Context& ctx, const ChunkReader& body,
                                  BoundedQueue<Event>& queue, std::string_view request_id,
                                  bool retry_forbidden, bool strict);
// The same over bytes already in memory (a stored result).
Result<void> ParseSSEWithMetadata(const Context& ctx, std::string_view body,
                                  BoundedQueue<Event>& queue, std::string_view request_id,
                                  bool retry_forbidden, bool strict);

// Parses a whole stream held in memory, appending its events to `out` (which
// keeps the events emitted before a failure). For tests and for the backend
// reading an upstream answer.
Result<void> ParseSSE(std::string_view body, const ParseOptions& opts, std::vector<Event>& out);

}  // namespace vrn::wire
