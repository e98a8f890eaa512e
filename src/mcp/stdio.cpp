/*
 * Runs an MCP server as a child process and exchanges newline-delimited JSON-RPC messages with it
 * over its standard input and output. Start spawns the child and three threads: the reader parses
 * output lines and fills pending requests, the writer drains a queue of lines into the child's
 * input, and the waiter watches for exit, kills on request and reaps. Callers enqueue lines and
 * sleep on one condition variable, which every thread signals under one mutex whenever the shared
 * state changes. Two eventfds drive shutdown: kill_ makes the waiter kill the child, stop_ forces
 * the reader out and unblocks a writer waiting for room.
 */
#include "mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "wire/stream.h"
#include "wire/usage.h"

extern char** environ;

namespace vrn::mcp {
namespace {

using namespace std::chrono_literals;

// Strips leading and trailing white space; returns a view into the same storage.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Lowercases only the first letter of the system message, so "No such file or directory" becomes
// "no such file or directory" and reads well after a colon.
Error OsError(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return Error::With(SystemError{err}, s);
}

// The loops poll before each read or write, so the descriptors must not block once poll says they
// are ready.
void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Adds 1 to the eventfd counter, making it readable until someone reads it; stop_ is never read,
// so once signalled it stays readable for every poll.
void Signal(const fs::UniqueFd& fd) {
  std::uint64_t one = 1;
  (void)!::write(fd.get(), &one, sizeof one);
}

// This program's environment with the configured entries on top.
std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& extra) {
  // An inherited entry is dropped when its name is configured, so the configured value is the only
  // one; an entry with no '=' is treated as a name on its own.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    std::string name(entry.substr(0, entry.find('=')));
    if (extra.count(name) == 0) env.emplace_back(entry);
  }
  // Configured entries follow in the map's sorted key order.
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

void RingBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Data at least as large as the limit replaces everything with its own last `max_` bytes.
  if (data.size() >= max_) {
    buf_.assign(data.substr(data.size() - max_));
    return;
  }
  buf_.append(data);
  // Drops the oldest bytes: with max 8192, 8000 held and 500 written, 308 bytes are erased from
  // the front.
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
}

std::string RingBuffer::Tail() const {
  std::lock_guard lock(mu_);
  return std::string(Trim(buf_));
}

Result<std::unique_ptr<StdioTransport>> StdioTransport::Start(const ServerConfig& cfg) {
  // A command of only white space counts as empty and nothing is spawned.
  if (Trim(cfg.command).empty()) return Fail("mcp: command is empty");
  process::SpawnOptions opts;
  opts.program = cfg.command;
  opts.args = cfg.args;
  opts.env = ChildEnv(cfg.env);
  opts.output = process::Output::kSeparate;
  opts.stdin_pipe = true;

  std::unique_ptr<StdioTransport> t(new StdioTransport());
  // Both eventfds are made before the child, so a failure here leaves no process to clean up.
  t->stop_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  t->kill_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!t->stop_ || !t->kill_) return Fail(Error::Wrap("mcp: start " + wire::Quote(cfg.command), OsError(errno)));
  auto child = process::Child::Start(opts);
  if (!child) return Fail(Error::Wrap("mcp: start " + wire::Quote(cfg.command), child.error()));
  t->child_.emplace(std::move(*child));
  t->pid_ = t->child_->Pid();
  t->in_ = std::move(t->child_->InFd());
  t->out_ = std::move(t->child_->OutFd());
  t->err_ = std::move(t->child_->ErrFd());
  // All three pipes become non-blocking so the reader can serve two of them from one poll and the
  // writer can wait for room instead of blocking.
  for (const auto* fd : {&t->in_, &t->out_, &t->err_}) SetNonBlocking(fd->get());
  // The threads get a raw pointer; this is sound because the destructor joins them before the
  // object is freed, and moving the unique_ptr does not move the object.
  StdioTransport* self = t.get();
  t->reader_ = std::jthread([self] { self->ReadLoop(); });
  t->writer_ = std::jthread([self] { self->WriteLoop(); });
  t->waiter_ = std::jthread([self] { self->WaitLoop(); });
  return t;
}

StdioTransport::~StdioTransport() {
  // kill_ goes first so the waiter kills the group; stop_ then releases the reader and any writer
  // waiting for room.
  Signal(kill_);
  Signal(stop_);
  // Assigning an empty jthread joins the old one; the waiter ends first, setting closed_, which is
  // what lets the writer's wait return once its queue is empty.
  waiter_ = {};
  reader_ = {};
  writer_ = {};
}

// ---- Reader -------------------------------------------------------------------

void StdioTransport::ReadLoop() {
  wire::LineSplitter lines(kMaxLine);
  bool out_open = true, err_open = true;
  // Ends stdout reading with a reason; stderr may still be read afterwards, since the loop runs
  // while either is open.
  auto stop_out = [&](std::string why) {
    out_open = false;
    std::lock_guard lock(mu_);
    read_err_ = std::move(why);
    read_done_ = true;
    cv_.notify_all();
  };
  auto stop_err = [&] {
    err_open = false;
    std::lock_guard lock(mu_);
    err_done_ = true;
    cv_.notify_all();
  };
  // One 64 KiB buffer serves both pipes, as they are read one after the other.
  std::string buf(65536, '\0');
  while (out_open || err_open) {
    // Slots are assigned each round because closed pipes leave the poll set; stop_ is always last.
    pollfd fds[3];
    nfds_t n = 0;
    int out_slot = -1, err_slot = -1;
    if (out_open) {
      out_slot = static_cast<int>(n);
      fds[n++] = {out_.get(), POLLIN, 0};
    }
    if (err_open) {
      err_slot = static_cast<int>(n);
      fds[n++] = {err_.get(), POLLIN, 0};
    }
    const int stop_slot = static_cast<int>(n);
    fds[n++] = {stop_.get(), POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A stop request ends reading at once, even with unread data in the pipes.
    if (fds[stop_slot].revents) break;
    if (err_slot >= 0 && fds[err_slot].revents) {
      ssize_t got = ::read(err_.get(), buf.data(), buf.size());
      if (got > 0) {
        stderr_.Write(std::string_view(buf.data(), static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        stop_err();
      }
    }
    if (out_slot >= 0 && fds[out_slot].revents) {
      ssize_t got = ::read(out_.get(), buf.data(), buf.size());
      if (got > 0) {
        auto outcome = lines.Feed(std::string_view(buf.data(), static_cast<std::size_t>(got)),
                                  [this](std::string_view line) {
                                    HandleLine(line);
                                    return true;
                                  });
        // Exceeding kMaxLine (10 MiB) stops standard output for good; lines already complete were
        // handled first.
        if (outcome == wire::LineSplitter::Outcome::kTooLong) stop_out("line longer than 10 MiB");
      } else if (got == 0) {
        // At end of file a last line without its newline is still handled.
        if (auto rest = lines.TakeRest()) HandleLine(*rest);
        stop_out("EOF");
      } else if (errno != EAGAIN && errno != EINTR) {
        stop_out(OsError(errno).Message());
      }
    }
  }
  std::lock_guard lock(mu_);
  // Reaching here without stop_out means stop_ or a poll error ended the loop, so a reason is
  // filled in for waiting callers.
  if (!read_done_) read_err_ = "file already closed";
  read_done_ = true;
  // Both flags are set on every exit path so the waiter and callers never wait on a reader that is
  // gone.
  err_done_ = true;
  cv_.notify_all();
}

void StdioTransport::HandleLine(std::string_view line) {
  line = Trim(line);
  if (line.empty()) return;
  // Lines that are not JSON-RPC are dropped without notice.
  auto msg = DecodeMessage(line);
  if (!msg) return;  // log output on standard output, for example
  if (msg->IsResponse()) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(msg->id);
    // A response is matched by the exact text of its id; one with no waiting request, or a second
    // response for the same id, is ignored.
    if (it != pending_.end() && !it->second->resp) {
      it->second->resp = std::move(*msg);
      cv_.notify_all();
    }
    return;
  }
  // Server notifications fall through both branches and are ignored.
  if (msg->IsRequest()) {
    WireMessage reply;
    reply.jsonrpc = "2.0";
    reply.id = msg->id;
    if (msg->method == "ping") {
      reply.result = "{}";
    } else {
      reply.error = RpcError{-32601, "method not found: " + msg->method, ""};
    }
    // The reply is queued, not written here, so a child that stops reading cannot block the
    // reader.
    Enqueue(Encode(reply) + "\n");
  }
}

// ---- Writer -------------------------------------------------------------------

std::shared_ptr<StdioTransport::WriteJob> StdioTransport::Enqueue(std::string line) {
  // Shared between the caller, who waits on done and err, and the writer, who fills them.
  auto job = std::make_shared<WriteJob>();
  job->line = std::move(line);
  std::lock_guard lock(mu_);
  writes_.push_back(job);
  cv_.notify_all();
  return job;
}

void StdioTransport::WriteLoop() {
  // A child that closed its input turns a write into SIGPIPE, which would
  // end this program: keep it blocked on this thread, where the write then
  // fails with EPIPE instead.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  std::optional<Error> broken;  // once a write failed, the rest fail alike
  for (;;) {
    std::shared_ptr<WriteJob> job;
    {
      std::unique_lock lock(mu_);
      // After closed_ the writer still drains the queue, so every queued job ends up done.
      cv_.wait(lock, [&] { return !writes_.empty() || closed_; });
      if (writes_.empty()) return;
      job = std::move(writes_.front());
      writes_.pop_front();
    }
    std::optional<Error> err = broken;
    // The empty job closes the child's input; Close relies on it.
    if (job->line.empty()) {
      in_.Reset();
    } else if (!err && !in_) {
      err = OsError(EBADF);
    } else if (!err) {
      std::string_view rest = job->line;
      // Loops over partial writes until the whole line is out.
      while (!rest.empty()) {
        ssize_t n = ::write(in_.get(), rest.data(), rest.size());
        if (n > 0) {
          rest.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          // Waits for room in the pipe or for stop_; a signalled stop_ ends the write with EPIPE.
          pollfd fds[2] = {{in_.get(), POLLOUT, 0}, {stop_.get(), POLLIN, 0}};
          if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            err = OsError(errno);
            break;
          }
          if (fds[1].revents) {
            err = OsError(EPIPE);
            break;
          }
          continue;
        }
        // write returning 0 for a non-empty buffer is reported as EIO.
        err = OsError(n < 0 ? errno : EIO);
        break;
      }
      // The error sticks: later jobs get it without attempting a write.
      if (err) broken = err;
    }
    std::lock_guard lock(mu_);
    job->done = true;
    job->err = std::move(err);
    cv_.notify_all();
  }
}

// ---- Waiter -------------------------------------------------------------------

void StdioTransport::WaitLoop() {
  for (;;) {
    // Checked before polling, so an exit that already happened is not waited for again.
    if (child_->Exited()) break;
    pollfd fds[2] = {{child_->WaitFd(), POLLIN, 0}, {kill_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) {
      std::uint64_t v;
      (void)!::read(kill_.get(), &v, sizeof v);
      child_->Kill(SIGKILL);
    }
  }
  {
    // Let the reader take what the child wrote before it ended; a grandchild
    // that keeps the pipes open cannot hold us longer than this.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 2s, [&] { return read_done_ && err_done_; });
  }
  process::ExitStatus status = child_->Reap();  // the rest of the group goes too
  {
    std::unique_lock lock(mu_);
    // After reaping, 200 ms more for the reader; if it still is not done, stop_ forces it out and
    // it gets up to 2 s to finish.
    if (!cv_.wait_for(lock, 200ms, [&] { return read_done_ && err_done_; })) {
      lock.unlock();
      Signal(stop_);  // pipes held by a process outside the group
      lock.lock();
      cv_.wait_for(lock, 2s, [&] { return read_done_ && err_done_; });
    }
    // closed_ and done_ are set together, after both reading flags or the timeouts, so waiters
    // never see done_ with output still unread.
    exit_ = status;
    closed_ = true;
    done_ = true;
    cv_.notify_all();
  }
}

// ---- Requests -----------------------------------------------------------------

std::string StdioTransport::ExitText() const {
  // Success or no status yields "<nil>"; a normal exit with code 1 yields "exit status 1".
  if (!exit_ || exit_->Success()) return "<nil>";
  if (exit_->signal != 0) return exit_->Describe();
  return "exit status " + std::to_string(exit_->code);
}

Error StdioTransport::ExitedError() const {
  return Error(fmt::format("mcp: server process exited: {} (stderr: {})", ExitText(), stderr_.Tail()));
}

Result<std::string> StdioTransport::Call(const Context& ctx, std::string_view method, std::string_view params) {
  // Ids come from ids_ and are matched by their exact text when the response arrives.
  const std::string id = ids_.Next();
  const std::string line = EncodeRequest(id, method, params) + "\n";
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(mu_);
    // A transport whose child is gone refuses new requests before queuing anything.
    if (closed_) {
      return Fail(fmt::format("mcp: transport closed: {} (stderr: {})", ExitText(), stderr_.Tail()));
    }
    // Registered before the line is queued, since a response to an id not yet in pending_ would be
    // dropped.
    pending_[id] = pending;
  }
  auto job = Enqueue(line);
  std::unique_lock lock(mu_);
  struct Remove {
    StdioTransport* t;
    const std::string& id;
    // Every return below erases the entry, and does so under the lock because the unique_lock is
    // declared before it and so destroyed after it.
    ~Remove() { t->pending_.erase(id); }  // runs with mu_ held (lock outlives it)
  } remove{this, id};
  // Wakes on a response, a failed write, the child's exit or the reader stopping; the context's
  // deadline or cancellation ends the wait too.
  const bool woke = ctx.Wait(lock, cv_, [&] {
    return pending->resp || (job->done && job->err) || done_ || read_done_;
  });
  // A response that arrived wins even when the context has also ended.
  if (pending->resp) {
    if (pending->resp->error) return Fail(MakeRpcError(*pending->resp->error));
    // An empty result is returned as the JSON text "null".
    return pending->resp->result.empty() ? std::string("null") : pending->resp->result;
  }
  if (!woke) return Fail(ctx.Error());
  if (job->done && job->err) {
    // A child that is gone explains itself better than the broken pipe.
    if (cv_.wait_for(lock, 500ms, [&] { return done_; })) return Fail(ExitedError());
    return Fail(Error::Wrap("mcp: write", *job->err));
  }
  if (done_) return Fail(ExitedError());
  // The child closed its output; give it a moment to exit.
  cv_.wait_for(lock, 500ms, [&] { return done_ || pending->resp.has_value(); });
  if (pending->resp) {
    if (pending->resp->error) return Fail(MakeRpcError(*pending->resp->error));
    return pending->resp->result.empty() ? std::string("null") : pending->resp->result;
  }
  if (done_) return Fail(ExitedError());
  // The reason is the reader's, for example "EOF" or "line longer than 10 MiB".
  return Fail(fmt::format("mcp: server stopped responding: {} (stderr: {})", read_err_, stderr_.Tail()));
}

Result<void> StdioTransport::Notify(const Context& ctx, std::string_view method, std::string_view params) {
  auto job = Enqueue(EncodeNotification(method, params) + "\n");
  std::unique_lock lock(mu_);
  // Waits only for the write, not for any answer; a finished write is checked first, so it wins
  // over an ended context.
  const bool woke = ctx.Wait(lock, cv_, [&] { return job->done || done_; });
  if (job->done) {
    if (job->err) return Fail(*job->err);
    return {};
  }
  if (!woke) return Fail(ctx.Error());
  return Fail(ExitedError());
}

void StdioTransport::Close() {
  {
    std::lock_guard lock(mu_);
    // A second Close, or one after the child exited, returns at once.
    if (closed_) return;
  }
  Enqueue("");  // a well-behaved server exits when its input ends
  std::unique_lock lock(mu_);
  // Up to 3 s for the child to exit on its own, then a kill and up to 5 s more.
  if (cv_.wait_for(lock, 3s, [&] { return done_; })) return;
  lock.unlock();
  Signal(kill_);
  lock.lock();
  if (cv_.wait_for(lock, 5s, [&] { return done_; })) return;
  // Given up on: closed_ makes new calls fail and lets the writer end once its queue is empty.
  closed_ = true;
  cv_.notify_all();
}

}  // namespace vrn::mcp
