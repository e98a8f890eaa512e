#include "auth/login_key.h"

#include <cerrno>
#include <termios.h>
#include <unistd.h>

#include "i18n/catalogue.h"
#include "platform/strings.h"

namespace vrn::auth {


bool ValidAPIKey(std::string_view key) {
  if (key.size() != 35 || !key.starts_with("sk-")) return false;
  for (char c : key.substr(3)) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

std::string SavedCredentialMessage(std::string_view storage, std::string_view locale) {
  if (storage == kStorageKeychain) return i18n::T("login_saved_keychain", locale);
  if (storage.starts_with(kStorageFilePrefix)) {
    return i18n::T("login_saved_file", locale) + " " +
           std::string(storage.substr(kStorageFilePrefix.size()));
  }
  return i18n::T("login_saved", locale);
}

namespace {

// A line longer than this is not an API key; stop reading instead of
// growing without bound on endless input.
constexpr std::size_t kMaxLine = 64 * 1024;

// Puts a terminal into "hidden line" mode — no echo, no line discipline, no
// signal keys — and restores the previous mode when destroyed, whichever way
// the read ends. Signal keys are off so that Ctrl-C cannot kill the process
// while echo is off (which would leave the user's shell without echo).
class HiddenInput {
 public:
  static Result<HiddenInput> Enter(int fd) {
    struct termios saved;
    if (::tcgetattr(fd, &saved) != 0) return Fail(MakeSystemError("terminal", errno));
    struct termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_iflag |= ICRNL;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return Fail(MakeSystemError("terminal", errno));
    return HiddenInput(fd, saved);
  }

  HiddenInput(HiddenInput&& o) noexcept : fd_(o.fd_), saved_(o.saved_) { o.fd_ = -1; }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;
  HiddenInput& operator=(HiddenInput&&) = delete;
  ~HiddenInput() {
    if (fd_ >= 0) ::tcsetattr(fd_, TCSANOW, &saved_);
  }

 private:
  HiddenInput(int fd, const struct termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  struct termios saved_;
};

// Overwrites a buffer that held a secret before it is released.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

enum class ReadEnd { kLine, kEof, kError, kInterrupt };

// Reads one byte at a time so that nothing after the line is consumed.
int ReadByte(int fd, char& c) {
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}

ReadEnd ReadHiddenLine(int fd, std::string& line, int& err) {
  for (;;) {
    char c;
    int n = ReadByte(fd, c);
    if (n < 0) {
      err = errno;
      return ReadEnd::kError;
    }
    if (n == 0) return ReadEnd::kEof;
    switch (c) {
      case '\n':
      case '\r':
        return ReadEnd::kLine;
      case 3:  // Ctrl-C
        return ReadEnd::kInterrupt;
      case 4:  // Ctrl-D
        if (line.empty()) return ReadEnd::kEof;
        break;
      case 21:  // Ctrl-U
        Wipe(line);
        break;
      case 8:
      case 127:  // Backspace: drop one UTF-8 character
        while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) {
          line.pop_back();
        }
        if (!line.empty()) line.pop_back();
        break;
      default:
        if (line.size() < kMaxLine) line += c;
    }
  }
}

ReadEnd ReadPlainLine(int fd, std::string& line) {
  for (;;) {
    char c;
    int n = ReadByte(fd, c);
    if (n < 0) return ReadEnd::kError;
    if (n == 0) return ReadEnd::kEof;
    if (c == '\n') return ReadEnd::kLine;
    line += c;
    if (line.size() >= kMaxLine) return ReadEnd::kLine;
  }
}

}  // namespace

Result<std::string> ReadKey(int in_fd, bool is_terminal, std::ostream& prompt_out,
                            std::string_view locale) {
  std::string line;
  ReadEnd end;
  int read_errno = 0;
  if (is_terminal) {
    prompt_out << i18n::T("login_prompt_key", locale) << std::flush;
    {
      auto mode = HiddenInput::Enter(in_fd);
      if (!mode) return Fail(mode.error());
      end = ReadHiddenLine(in_fd, line, read_errno);
    }
    prompt_out << "\n" << std::flush;
    if (end == ReadEnd::kInterrupt) {
      Wipe(line);
      return Fail(CancelledError(CancelReason::kCancelled));
    }
    if (end == ReadEnd::kError) {
      Wipe(line);
      return Fail(MakeSystemError("read key", read_errno));
    }
  } else {
    end = ReadPlainLine(in_fd, line);
  }
  if (line.empty() && end != ReadEnd::kLine) {
    return Fail(MakeExitError(2, i18n::T("login_no_flow", locale)));
  }
  std::string key(strings::TrimAsciiSpace(line));
  Wipe(line);
  return key;
}

Result<void> DoLogoutLocal(Store& store, std::ostream& out, std::string_view locale) {
  if (auto r = store.Clear(); !r) return r;
  out << i18n::T("logout_done", locale) << "\n" << std::flush;
  return {};
}

}  // namespace vrn::auth
