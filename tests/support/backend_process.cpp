/*
 * Starts vrn-backend as a child process and learns the addresses it serves on. Start may first run
 * `keys create` on the database, then spawns `serve` with merged output and reads that output
 * until both the `api ` and `web ` lines have appeared. After that a drain thread keeps the newest
 * 64 KiB under mu_. The destructor must end the child before joining that thread, because the
 * thread returns only when the pipe closes.
 */
#include "backend_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "platform/context.h"
#include "platform/strings.h"

namespace vrn::test_support {

Result<std::unique_ptr<BackendProcess>> BackendProcess::Start(const BackendOptions& opts) {
  const std::string db = opts.db.empty() ? opts.dir + "/backend.db" : opts.db;
  std::string key;
  if (opts.create_key) {
    auto ctx = Context::Make();
    process::SpawnOptions keys;
    keys.program = opts.binary;
    keys.args = {"keys", "create", "--db", db};
    auto created = process::RunBounded(*ctx, keys, std::chrono::seconds(30), 4096);
    if (!created) return tl::unexpected(created.error());
    key = std::string(strings::TrimAsciiSpace(created->head));
    // The trimmed output of `keys create` is the key, so a zero exit with blank output still
    // counts as failure.
    if (!created->status.Success() || key.empty()) {
      return Fail("vrn-backend keys create failed (" + created->status.Describe() + "): " + created->head);
    }
  }

  process::SpawnOptions serve;
  serve.program = opts.binary;
  // Port 0 on both addresses lets the kernel choose free ports, which is why the addresses have to
  // be read from the output below.
  serve.args = {"serve", "--addr", "127.0.0.1:0", "--web-addr", "127.0.0.1:0", "--db", db, "--model", opts.model};
  serve.args.insert(serve.args.end(), opts.extra_args.begin(), opts.extra_args.end());
  serve.output = process::Output::kMerged;
  auto child = process::Child::Start(serve);
  if (!child) return tl::unexpected(child.error());
  std::unique_ptr<BackendProcess> b(new BackendProcess(std::move(*child), db));
  b->key_ = std::move(key);

  // The two address lines; a thread reads the rest.
  const auto deadline = std::chrono::steady_clock::now() + opts.start_limit;
  std::string line, seen;
  const int fd = b->child_.OutFd().get();
  while (b->api_.empty() || b->web_.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("vrn-backend did not print its addresses in time: " + seen);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) return Fail("vrn-backend ended before it served: " + seen);
    seen += c;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.starts_with("api ")) b->api_ = line.substr(4);
    if (line.starts_with("web ")) b->web_ = line.substr(4);
    line.clear();
  }
  b->output_ = std::move(seen);
  // The raw pointer stays valid because the destructor joins this thread before the object goes.
  b->drain_ = std::jthread([p = b.get(), fd] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;  // the service ended and closed its end
      std::lock_guard lock(p->mu_);
      p->output_.append(buf, static_cast<std::size_t>(n));
      constexpr std::size_t kKeep = 64 * 1024;
      // Trims from the front: at 70,000 bytes the first 4,464 are dropped, which leaves the newest
      // 65,536.
      if (p->output_.size() > kKeep) p->output_.erase(0, p->output_.size() - kKeep);
    }
  });
  return b;
}

std::string BackendProcess::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

BackendProcess::~BackendProcess() {
  // A clean stop first, so that the database is closed properly; the
  // Child's destructor kills the group if the service lingers.
  if (child_.Pid() > 0) {
    ::kill(child_.Pid(), SIGTERM);
    auto ctx = Context::Make();
    (void)child_.Wait(*ctx, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    child_.Reap();  // kills what is left of the group; the drain then sees end of output
  }
  // Joined only after the child is reaped, since read() in the drain blocks until the output pipe
  // closes.
  if (drain_.joinable()) drain_.join();
}

}  // namespace vrn::test_support
