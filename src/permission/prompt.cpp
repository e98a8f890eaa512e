/*
 * Implements PromptIO over file descriptors and the colour helpers of PromptStyle. ReadLine waits
 * in poll on the input and on an eventfd that a cancel hook signals, keeping bytes past a line
 * break in buffered_ for the next call. Each style helper picks an escape sequence by colour
 * level, and Wrap adds the reset.
 */
#include "permission/prompt.h"
#include "platform/writer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace vrn::permission {
namespace {

std::string Wrap(std::string_view seq, std::string_view s) {
  // The text comes back bare when there is no sequence (ColorLevel::kNone) or nothing to style, so
  // empty pieces produce no escapes.
  if (s.empty() || seq.empty()) return std::string(s);
  return std::string(seq) + std::string(s) + "\33[0m";
}

}  // namespace

std::optional<std::string> FdPromptIO::ReadLine() {
  // The eventfd lets a cancel wake the poll below; if it cannot be created, only the input is
  // polled.
  fs::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  CancelHook hook;
  if (cancel && wake) {
    int fd = wake.get();
    hook = cancel->OnCancel([fd] {
      std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  for (;;) {
    // Lines already buffered are returned before any new wait.
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (cancel && cancel->Cancelled()) return std::nullopt;
    pollfd fds[2] = {{in_, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int n = ::poll(fds, wake ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // A signalled eventfd ends the wait even when input is ready too, so a cancelled question is
    // declined.
    if (fds[1].revents & POLLIN) return std::nullopt;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    ssize_t r = ::read(in_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // At end of input or on a read error, the unterminated remainder is handed back and the buffer
    // emptied.
    if (r <= 0) {
      std::string rest = std::move(buffered_);
      buffered_.clear();
      return rest;
    }
    buffered_.append(buf, static_cast<size_t>(r));
  }
}

void FdPromptIO::Write(std::string_view text) { WriteAll(out_, text); }

std::string PromptStyle::Warn(std::string_view s) const {
  return Wrap(level == ColorLevel::kTrue ? "\33[38;2;245;184;74m" : level == ColorLevel::kBasic ? "\33[93m" : "", s);
}
std::string PromptStyle::Accent(std::string_view s) const {
  return Wrap(level == ColorLevel::kTrue ? "\33[38;2;122;180;255m" : level == ColorLevel::kBasic ? "\33[36m" : "", s);
}
std::string PromptStyle::Dim(std::string_view s) const {
  return Wrap(level == ColorLevel::kTrue ? "\33[38;2;154;164;178m" : level == ColorLevel::kBasic ? "\33[2m" : "", s);
}
std::string PromptStyle::Bold(std::string_view s) const {
  return Wrap(level == ColorLevel::kNone ? "" : "\33[1m", s);
}

PromptStyle DefaultPromptStyle() {
  PromptStyle s;
  const char* ascii = std::getenv("VRN_ASCII");
  if (ascii && *ascii) s.prompt = ">";
  return s;
}

}  // namespace vrn::permission
