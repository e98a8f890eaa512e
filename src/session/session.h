// Session logs: every conversation written, message by message, to a
// JSON-lines file so that it can be continued later (`vrn -c`, /resume).
//
// A file lives in the `sessions` directory under the configuration directory
// (0700), is named "<id>.jsonl", is created 0600 and is only ever appended
// to. Its first line is the Meta record; every further line is one
// wire::ChatMessage as it entered the history (the system message is never
// written). Lines once written stay: files are never rewritten or deleted.
//
// Reading is forgiving, because a log may end in a line cut by a crash or
// hold a line damaged some other way: a line that does not decode is
// skipped (and counted), a line longer than kMaxLine is skipped without
// being held in memory, and reading goes on after both. A read error ends
// the reading with what was read so far. The conversation handed back by
// Open is one a backend accepts: see AnswerLostCalls.
//
// Writing: each message is one line, written with one append of the whole
// line on an O_APPEND descriptor while an exclusive flock is held, so two
// processes appending to the same file interleave whole lines only. A line
// cut by a crash is ended with a line feed before the next line is written,
// so it never swallows the next message.
//
// Secrets: Append passes every message through a Masker built from the
// session's SecretSource, asked afresh for every message so that tokens
// renewed during the session are masked too.
//
// Thread-safety: a Session is used from one thread; the functions here may
// be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "wire/chat.h"

namespace vrn::session {

// Lines longer than this are skipped when reading.
inline constexpr std::size_t kMaxLine = 8 * 1024 * 1024;

// The text of the tool result that stands in for one lost while the
// session was interrupted.
inline constexpr std::string_view kLostResult =
    "error: the result of this call was lost (the session ended before it finished)";

// The first line of a log.
struct Meta {
  std::string id;          // 8 lower-case hexadecimal digits
  std::string cwd;         // working directory at creation
  std::string model;       // model at creation
  std::string created_at;  // RFC 3339 with fractional seconds and the local offset

  bool operator==(const Meta&) const = default;
};

// One entry of a session listing.
struct Info {
  std::string path;
  Meta meta;
  std::chrono::system_clock::time_point mod_time;
  int messages = 0;     // message lines that decode
  std::string preview;  // content of the first user message with content
};

// The current secret strings, asked for every appended message.
using SecretSource = std::function<std::vector<std::string>()>;

// An open log. Owns its descriptor; Close (or destruction) releases it.
class Session {
 public:
  Session() = default;
  Session(Meta meta, std::string path, fs::UniqueFd fd)
      : meta_(std::move(meta)), path_(std::move(path)), fd_(std::move(fd)) {}
  Session(Session&&) = default;
  Session& operator=(Session&&) = default;

  const Meta& GetMeta() const { return meta_; }
  const std::string& Path() const { return path_; }
  bool IsOpen() const { return static_cast<bool>(fd_); }

  // Where the masker's secrets come from; none: nothing is masked.
  void SetSecrets(SecretSource secrets) { secrets_ = std::move(secrets); }

  // Writes `message` as one line (masked). Write errors are ignored: a
  // full disk must not end the conversation. Does nothing once closed.
  void Append(const wire::ChatMessage& message);

  // Closes the file; safe to call again.
  void Close() { fd_.Reset(); }

 private:
  Meta meta_;
  std::string path_;
  fs::UniqueFd fd_;
  SecretSource secrets_;
};

// A log read back and opened for appending.
struct Opened {
  Session session;
  std::vector<wire::ChatMessage> messages;  // ready to send (AnswerLostCalls applied)
  int skipped = 0;   // damaged or overlong lines left out
  int repaired = 0;  // changes made by AnswerLostCalls
};

// ConfigDir()/sessions.
Result<std::string> Dir();

// Starts a new log in `dir` (made 0700 when missing) and writes its Meta
// line. A new id is drawn when the name is taken, so two sessions never
// share a file.
Result<Session> New(const std::string& dir, const std::string& cwd, const std::string& model);

// Reads the log at `path` and reopens it for appending.
Result<Opened> Open(const std::string& path);

// Open of the most recently modified log in `dir`; an error with
// SystemError ENOENT when there is none.
Result<Opened> Last(const std::string& dir);

// The logs of `dir` that hold at least one message, newest first, at most
// `limit` of them when `limit` > 0, leaving out the one whose id is
// `exclude_id` (when not empty).
Result<std::vector<Info>> List(const std::string& dir, int limit, std::string_view exclude_id);

// Fills meta, messages and preview of `info` from the file at info.path.
// False when the file cannot be opened or holds no non-empty line.
bool Describe(Info& info);

// Makes `messages` a conversation a backend accepts: every tool call of an
// assistant message gets a result among the tool messages right after it
// (a missing one is added with kLostResult), and tool messages that answer
// no call of that message are dropped. Returns the number of messages
// added and dropped.
int AnswerLostCalls(std::vector<wire::ChatMessage>& messages);

// The current time in the Meta format: "2026-03-05T14:07:09.123456789+03:00"
// (trailing zeros of the fraction dropped; "Z" for UTC).
std::string NowRFC3339();

}  // namespace vrn::session
