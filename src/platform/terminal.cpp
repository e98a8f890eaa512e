#include "platform/terminal.h"

#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace vrn::terminal {
namespace {

// The state the signal handlers (and SignalRelay's thread) read. g_fd and
// g_saved are written only while g_held is false, before it is set; the
// atomic orders them for other threads and is lock-free, so handlers may
// use it.
std::atomic<bool> g_held{false};
static_assert(std::atomic<bool>::is_always_lock_free);
int g_fd = -1;
struct termios g_saved;

// Process-wide on purpose: a signal handler writes to it at any moment, so
// it is never closed.
int g_resize_fd = -1;

constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};
// The actions in place before ours, per signal number; written while our
// handler is not installed.
struct sigaction g_previous[NSIG];

// Runs the action that was in place before ours. Returns false when that
// was the default action (which the caller must bring about itself).
bool ChainPrevious(int signo, siginfo_t* info, void* uctx) {
  const struct sigaction& prev = g_previous[signo];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction == nullptr) return false;
    prev.sa_sigaction(signo, info, uctx);
    return true;
  }
  if (prev.sa_handler == SIG_DFL || prev.sa_handler == SIG_IGN) return prev.sa_handler == SIG_IGN;
  prev.sa_handler(signo);
  return true;
}

void OnEndingSignal(int signo, siginfo_t* info, void* uctx) {
  int saved_errno = errno;
  RestoreHeld();
  if (!ChainPrevious(signo, info, uctx)) {
    // The default action: put it back and let the signal take it. A fault
    // raised by an instruction comes again when the handler returns; a sent
    // signal (kill, raise, abort) has to be raised again.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
    if (info == nullptr || info->si_code <= 0 || signo == SIGTERM || signo == SIGHUP) raise(signo);
  }
  errno = saved_errno;
}

void OnResize(int signo, siginfo_t* info, void* uctx) {
  int saved_errno = errno;
  if (g_held && g_resize_fd >= 0) {
    std::uint64_t one = 1;
    (void)!::write(g_resize_fd, &one, sizeof one);
  }
  ChainPrevious(signo, info, uctx);
  errno = saved_errno;
}

// Whether our handler is in place for a signal number.
bool g_installed[NSIG];

void Install(int signo, void (*handler)(int, siginfo_t*, void*), int flags) {
  if (sigaction(signo, nullptr, &g_previous[signo]) != 0) return;
  // A signal the program was told to ignore (nohup) stays ignored.
  if (!(g_previous[signo].sa_flags & SA_SIGINFO) && g_previous[signo].sa_handler == SIG_IGN) return;
  struct sigaction act = {};
  act.sa_sigaction = handler;
  act.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&act.sa_mask);
  g_installed[signo] = sigaction(signo, &act, nullptr) == 0;
}

// Our handlers are in place only while raw mode is held: between lines the
// program's signals behave exactly as before (a resize interrupts nothing).
void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_resize_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // exit() on another thread while raw mode is held skips the holder's
    // destructor; the terminal is still put back.
    std::atexit([] { RestoreHeld(); });
  });
  for (int signo : kEndingSignals) Install(signo, OnEndingSignal, SA_ONSTACK);
  Install(SIGWINCH, OnResize, SA_RESTART);
}

void RemoveHandlers() {
  for (int signo = 1; signo < NSIG; ++signo) {
    if (!g_installed[signo]) continue;
    sigaction(signo, &g_previous[signo], nullptr);
    g_installed[signo] = false;
  }
}

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Result<std::unique_ptr<RawMode>> RawMode::Enter(int fd) {
  if (g_held) return Fail("terminal: raw mode is already held");
  struct termios orig;
  if (::tcgetattr(fd, &orig) != 0) return Fail(MakeSystemError("tcgetattr", errno));
  InstallHandlers();
  struct termios raw = orig;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Output processing stays on: a line feed written by anyone while the
  // editor holds the terminal still starts its line at column 0.
  g_fd = fd;
  g_saved = orig;
  g_held = true;
  // TCSANOW, not TCSAFLUSH: keys typed ahead must not be lost.
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    int code = errno;
    g_held = false;
    RemoveHandlers();
    return Fail(MakeSystemError("tcsetattr", code));
  }
  ClearResize();
  return std::unique_ptr<RawMode>(new RawMode(fd));
}

Result<void> RawMode::Restore() {
  if (!held_) return {};
  held_ = false;
  // Restored before the flag is cleared, so that a signal in between still
  // finds something to restore (doing it twice is harmless).
  int rc = ::tcsetattr(fd_, TCSANOW, &g_saved);
  int code = errno;
  g_held = false;
  RemoveHandlers();
  if (rc != 0) return Fail(MakeSystemError("tcsetattr", code));
  return {};
}

RawMode::~RawMode() { (void)Restore(); }

bool RawHeld() { return g_held; }

void RestoreHeld() {
  if (!g_held) return;
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
  g_held = false;
}

int ResizeFd() { return g_resize_fd; }

void ClearResize() {
  if (g_resize_fd < 0) return;
  std::uint64_t count;
  while (::read(g_resize_fd, &count, sizeof count) > 0) {
  }
}

}  // namespace vrn::terminal
