// The terminal's raw mode, held by one owner at a time and restored on every
// way out: the owner's destructor, and also SIGTERM, SIGHUP and the crash
// signals (SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE) while it is held.
//
// The mode to restore lives in process-wide state that the signal handlers
// read; the handlers restore it with tcsetattr (async-signal-safe) and then
// let the signal take its previous action (the default one: the process
// ends). The handlers are installed when raw mode is entered and the
// previous actions put back when it is restored, so between lines nothing
// changes for the rest of the program. SignalRelay, which takes SIGTERM away
// from handlers, restores the terminal itself before it lets a signal end
// the process.
//
// While raw mode is held, SIGWINCH makes ResizeFd() readable, so a wait on
// the input can redraw for the new width.
#pragma once

#include <memory>

#include "platform/error.h"

namespace vrn::terminal {

// Whether `fd` is a terminal.
bool IsTerminal(int fd);

// Raw mode on a terminal descriptor for the lifetime of the object: no echo,
// no canonical line editing, no signal keys (Ctrl+C and Ctrl+Z arrive as
// bytes), no output post-processing, one byte at a time. Input already
// queued is kept. At most one RawMode exists at a time.
class RawMode {
 public:
  // Switches `fd` to raw mode. Fails when `fd` is not a terminal, when its
  // mode cannot be read or set, or when a RawMode is already held.
  static Result<std::unique_ptr<RawMode>> Enter(int fd);

  // Restores the saved mode now; later calls (and the destructor) do nothing.
  Result<void> Restore();
  // Restores the saved mode unless Restore() already did; errors are ignored.
  ~RawMode();

  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  explicit RawMode(int fd) : fd_(fd) {}
  int fd_;
  bool held_ = true;
};

// Whether a RawMode is held. Async-signal-safe.
bool RawHeld();

// Puts back the mode saved by the RawMode held now, if any, and marks it
// released. Async-signal-safe: for code about to end the process.
void RestoreHeld();

// A descriptor that becomes readable when the window size changed while raw
// mode was held (-1 if none could be made); ClearResize() drains it.
int ResizeFd();
void ClearResize();

}  // namespace vrn::terminal
