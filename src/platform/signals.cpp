/*
 * Routes SIGINT and SIGTERM through a signalfd read on the relay's own thread instead of a
 * handler. Start blocks both signals in the calling thread, opens the signalfd and an eventfd, and
 * builds the relay, whose jthread runs Run; Run hands each signal to Deliver, which cancels the
 * newest subscriber's Context or, with none, lets the default action end the process. Subscribe
 * and Unsubscribe share entries_ under mu_ with Deliver, and the destructor wakes Run through the
 * eventfd before joining.
 */
#include "platform/signals.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "platform/terminal.h"

namespace vrn {
namespace {

SignalRelay* g_current = nullptr;

sigset_t RelayedSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalRelay::Subscription& SignalRelay::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    relay_ = o.relay_;
    id_ = o.id_;
    o.relay_ = nullptr;
  }
  return *this;
}

void SignalRelay::Subscription::Reset() {
  if (relay_) relay_->Unsubscribe(id_);
  relay_ = nullptr;
}

Result<std::unique_ptr<SignalRelay>> SignalRelay::Start() {
  sigset_t set = RelayedSet();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Fail(MakeSystemError("sigprocmask", rc));
  }
  fs::UniqueFd sigfd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sigfd) return Fail(MakeSystemError("signalfd", errno));
  fs::UniqueFd wakefd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakefd) return Fail(MakeSystemError("eventfd", errno));
  std::unique_ptr<SignalRelay> relay(new SignalRelay(std::move(sigfd), std::move(wakefd)));
  g_current = relay.get();
  return relay;
}

SignalRelay* SignalRelay::Current() { return g_current; }

SignalRelay::SignalRelay(fs::UniqueFd sigfd, fs::UniqueFd wakefd)
    : sigfd_(std::move(sigfd)), wakefd_(std::move(wakefd)),
      thread_([this](std::stop_token st) { Run(st); }) {}

SignalRelay::~SignalRelay() {
  thread_.request_stop();
  uint64_t one = 1;
  (void)!::write(wakefd_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (g_current == this) g_current = nullptr;
  sigset_t set = RelayedSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void SignalRelay::Run(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd fds[2] = {{sigfd_.get(), POLLIN, 0}, {wakefd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A readable wake descriptor means the destructor wants the thread to end.
    if (fds[1].revents) return;
    signalfd_siginfo info;
    // The signalfd is non-blocking, so this drains every queued signal and stops at the first
    // short or failed read.
    while (::read(sigfd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      Deliver(static_cast<int>(info.ssi_signo));
    }
  }
}

void SignalRelay::Deliver(int signo) {
  Entry target;
  {
    std::lock_guard lock(mu_);
    if (entries_.empty()) {
      // Ids start at 1, so id 0 marks the case with no subscriber; the newest subscription sits at
      // the back of entries_.
      target.id = 0;
    } else {
      target = entries_.back();
      last_signal_ = signo;
    }
  }
  // SIGTERM while the line editor holds the terminal in raw mode ends the
  // program even with subscribers: at the prompt there is no turn for it to
  // cancel (Ctrl+C arrives there as a key, not as a signal).
  if (target.id == 0 || (signo == SIGTERM && terminal::RawHeld())) {
    // Let the default action end the process, with the terminal's mode put back.
    terminal::RestoreHeld();
    // With the disposition back to default and the signal unblocked in this thread, the kill to
    // this process can be taken by the relay thread and ends the process as if nothing caught it.
    std::signal(signo, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(::getpid(), signo);
    return;
  }
  // Both run outside the lock on a copy of the entry, so a callback may subscribe or unsubscribe
  // without deadlocking on the non-recursive mutex.
  if (target.ctx) target.ctx->Cancel();
  if (target.fn) target.fn(signo);
}

SignalRelay::Subscription SignalRelay::Subscribe(ContextPtr ctx, std::function<void(int)> fn) {
  std::lock_guard lock(mu_);
  int id = next_id_++;
  entries_.push_back(Entry{id, std::move(ctx), std::move(fn)});
  return Subscription(this, id);
}

void SignalRelay::Unsubscribe(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

int SignalRelay::LastSignal() const {
  std::lock_guard lock(mu_);
  return last_signal_;
}

}  // namespace vrn
