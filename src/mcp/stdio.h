// The stdio transport: an MCP server run as a child process, one JSON-RPC
// message per line on its standard input and output.
//
// The child is started through the process seam in a process group of its
// own, with this program's environment plus the configured entries (a
// configured name replaces an inherited one) and this program's working
// directory. Three threads serve it:
//   - the reader takes lines from the child's standard output (at most
//     kMaxLine bytes each; a longer line stops the reader), hands responses
//     to the waiting requests by the exact text of their id, answers the
//     server's "ping" with {} and refuses every other server request with
//     -32601; it also keeps the last 8192 bytes of standard error;
//   - the writer writes queued lines, so a child that stops reading never
//     holds a caller past its deadline;
//   - the waiter notices the child's exit, lets the reader drain the pipes
//     for at most 2 s, kills what is left of the group and reaps the leader
//     at once, so an exited server never lingers as a zombie.
// Every error about the child's end quotes the tail of its standard error.
//
// Close: closes the child's input, waits up to 3 s for it to exit, then
// kills the group and waits up to 5 s more. The destructor kills the group
// and joins every thread.
//
// Thread-safety: Call, Notify and Close may be called from any thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mcp/jsonrpc.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace vrn::mcp {

// Lines of the child's output longer than this stop the reader.
inline constexpr std::size_t kMaxLine = 10 * 1024 * 1024;

// A bounded capture: keeps the last `max` bytes written.
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t max) : max_(max) {}
  void Write(std::string_view data);
  // The content with surrounding white space removed.
  std::string Tail() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_
  std::size_t max_;
};

class StdioTransport : public Transport {
 public:
  // Starts the child of `cfg`. Errors: "mcp: command is empty",
  // "mcp: start %q: <reason>".
  static Result<std::unique_ptr<StdioTransport>> Start(const ServerConfig& cfg);

  ~StdioTransport() override;
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  Result<std::string> Call(const Context& ctx, std::string_view method, std::string_view params) override;
  Result<void> Notify(const Context& ctx, std::string_view method, std::string_view params) override;
  void Close() override;

  // The child's process id (also its group id); for tests.
  pid_t Pid() const { return pid_; }

 private:
  struct Pending {
    std::optional<WireMessage> resp;
  };
  struct WriteJob {
    std::string line;  // empty: close the child's input
    bool done = false;
    std::optional<Error> err;
  };

  StdioTransport() = default;
  std::shared_ptr<WriteJob> Enqueue(std::string line);
  void ReadLoop();
  void HandleLine(std::string_view line);
  void WriteLoop();
  void WaitLoop();
  // "mcp: server process exited: <status> (stderr: <tail>)". REQUIRES: mu_.
  Error ExitedError() const;
  std::string ExitText() const;

  std::optional<process::Child> child_;  // used by the waiter thread only, once started
  pid_t pid_ = -1;
  fs::UniqueFd in_, out_, err_;  // owned by the writer and the reader
  fs::UniqueFd stop_;            // eventfd: readable once the threads must end
  fs::UniqueFd kill_;            // eventfd: the waiter kills the group
  RingBuffer stderr_{8192};
  IdGen ids_;

  std::mutex mu_;
  std::condition_variable_any cv_;  // any change of the state below
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::deque<std::shared_ptr<WriteJob>> writes_;
  bool closed_ = false;     // the child exited, or was given up on
  bool done_ = false;       // the waiter saw the exit (doneCh)
  bool read_done_ = false;  // the reader stopped reading standard output
  bool err_done_ = false;   // standard error reached its end
  std::string read_err_;    // why the reader stopped
  std::optional<process::ExitStatus> exit_;

  std::jthread reader_, writer_, waiter_;
};

}  // namespace vrn::mcp
