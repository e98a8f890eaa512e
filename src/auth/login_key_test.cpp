/*
 * Tests the sign-in helpers on real file descriptors: pipes stand in for redirected input, and an
 * openpty pseudo-terminal stands in for a person typing. The pipe cases check that ReadKey stops
 * after one line and leaves the rest unread, which Rest() shows by draining the pipe afterwards.
 * The terminal cases have a helper thread type its bytes only after echo is off. They then check
 * the key, the prompt text, that nothing was echoed, and that the earlier terminal mode came back.
 */
#include "auth/login_key.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_test_util.h"
#include "i18n/catalogue.h"
#include "platform/strings.h"

namespace vrn::auth {
namespace {

using testing::make_store;
using testing::TempDir;

// Exactly 35 characters, "sk-" plus 32 ASCII letters and digits, the only length ValidAPIKey
// accepts.
const std::string kKey = "sk-0123456789abcdefABCDEF0123456789";

TEST(LoginKey, APIKeyPattern) {
  struct Case {
    std::string key;
    bool ok;
  };
  // Each false case breaks one rule. A 31- or 33-character tail moves the total off 35, and an
  // upper-case or underscore prefix fails starts_with. A '-', '_' or non-ASCII byte fails the
  // letter-or-digit check, and the leading space fails because ValidAPIKey never trims.
  const Case cases[] = {
      {kKey, true},
      {"sk-" + std::string(32, 'z'), true},
      {"sk-" + std::string(31, 'a'), false},
      {"sk-" + std::string(33, 'a'), false},
      {"SK-" + std::string(32, 'a'), false},
      {"sk_" + std::string(32, 'a'), false},
      {"sk-" + std::string(31, 'a') + "-", false},
      {"sk-" + std::string(31, 'a') + "_", false},
      {" " + kKey, false},  // callers trim
      {"sk-" + std::string(30, 'a') + "\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidAPIKey(c.key), c.ok) << c.key;
  // Trimming first, as callers do, makes the same key with surrounding whitespace valid.
  EXPECT_TRUE(ValidAPIKey(strings::TrimAsciiSpace("  \t" + kKey + " \r\n")));
}

TEST(LoginKey, SavedCredentialMessage) {
  struct Case {
    std::string storage;
    std::string locale;
    std::string want;
  };
  // Any storage that is neither "keychain" nor starts with "file:" falls through to the plain
  // saved text, the empty string included.
  const Case cases[] = {
      {"keychain", "en", i18n::T("login_saved_keychain", "en")},
      {"keychain", "ru", i18n::T("login_saved_keychain", "ru")},
      {"file:/home/u/.config/vrn/token", "en",
       i18n::T("login_saved_file", "en") + " /home/u/.config/vrn/token"},
      {"file:/x/token", "ru", i18n::T("login_saved_file", "ru") + " /x/token"},
      {"", "en", i18n::T("login_saved", "en")},
      {"elsewhere", "ru", i18n::T("login_saved", "ru")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SavedCredentialMessage(c.storage, c.locale), c.want) << c.storage;
  }
  EXPECT_EQ(SavedCredentialMessage("keychain", "en"), "Key stored in the system keychain.");
  EXPECT_EQ(SavedCredentialMessage("file:/t", "en"), "Key saved in a local file: /t");
}

// ---- Piped input ------------------------------------------------------------------

struct PipeInput {
  // The whole payload is written before anything reads it. With close_writer set, the reader sees
  // end of input once that data is drained.
  explicit PipeInput(const std::string& data, bool close_writer = true) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
    EXPECT_EQ(::write(w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    if (close_writer) {
      ::close(w);
      w = -1;
    }
  }
  ~PipeInput() {
    ::close(r);
    if (w >= 0) ::close(w);
  }
  std::string Rest() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int r, w;
};

TEST(LoginKey, ReadKeyFromAPipeTakesOneLine) {
  struct Case {
    std::string input;
    std::string key;
    std::string rest;
  };
  // On "\r\n" the plain reader stops only at the line feed, so the carriage return stays in the
  // line until trimming removes it. In the last case the empty first line ended with a line feed,
  // so ReadKey returns an empty key instead of the no-input error.
  const Case cases[] = {
      {kKey + "\nnext line\n", kKey, "next line\n"},
      {"  " + kKey + " \r\n", kKey, ""},
      {kKey, kKey, ""},  // no line break before the end
      {"\n" + kKey + "\n", "", kKey + "\n"},  // an empty line is an (invalid) key
  };
  for (const auto& c : cases) {
    PipeInput in(c.input);
    std::ostringstream prompt;
    auto key = ReadKey(in.r, false, prompt, "en");
    ASSERT_TRUE(key.has_value()) << c.input;
    EXPECT_EQ(*key, c.key);
    EXPECT_EQ(prompt.str(), "");  // no prompt without a terminal
    EXPECT_EQ(in.Rest(), c.rest);
  }
}

// An empty pipe makes the first read return 0. The line is then empty and did not end with a line
// feed, which gives the exit-status-2 error.
TEST(LoginKey, ReadKeyFromAnEmptyPipeAsksForAKey) {
  for (const char* locale : {"en", "ru"}) {
    PipeInput in("");
    std::ostringstream prompt;
    auto key = ReadKey(in.r, false, prompt, locale);
    ASSERT_FALSE(key.has_value());
    ASSERT_TRUE(Is<ExitError>(key.error()));
    EXPECT_EQ(As<ExitError>(key.error())->code, 2);
    EXPECT_EQ(key.error().Message(), i18n::T("login_no_flow", locale));
  }
}

// ---- A real pseudo-terminal ---------------------------------------------------------

class Pty {
 public:
  Pty() {
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ::tcgetattr(slave_, &initial_);
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  int Slave() const { return slave_; }

  // Types `keys` once the reader has switched echo off, so that what we
  // see echoed (nothing) is what the user would see.
  std::jthread TypeWhenHidden(std::string keys) {
    // Polls every 2 ms, at most 500 times, for ECHO to be cleared on the slave. After about a
    // second it types anyway, so a reader that never hides input still finishes.
    return std::jthread([this, keys] {
      for (int i = 0; i < 500; ++i) {
        struct termios t;
        ::tcgetattr(slave_, &t);
        if (!(t.c_lflag & ECHO)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    });
  }

  // What the terminal showed (echo) since the last call.
  std::string Shown() {
    std::string out;
    char buf[256];
    struct pollfd p{master_, POLLIN, 0};
    // Echoed bytes appear on the master side; the 50 ms poll timeout ends the collection once
    // output stops.
    while (::poll(&p, 1, 50) == 1) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  bool ModeRestored() const {
    struct termios now;
    ::tcgetattr(slave_, &now);
    // Compares only the fields HiddenInput::Enter changes: the local and input flags, VMIN and
    // VTIME.
    return now.c_lflag == initial_.c_lflag && now.c_iflag == initial_.c_iflag &&
           now.c_cc[VMIN] == initial_.c_cc[VMIN] && now.c_cc[VTIME] == initial_.c_cc[VTIME];
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  struct termios initial_{};
};

TEST(LoginKey, ReadKeyOnATerminalHidesInputAndRestoresTheMode) {
  struct Case {
    const char* name;
    std::string typed;
    std::string key;
  };
  // Backspace (0x7f) drops the typed X, and Ctrl-U (0x15) wipes "garbage". In the multibyte case
  // the byte 0xb6 matches 10xxxxxx and is popped in the loop, then 0xd0 goes by the final
  // pop_back.
  const Case cases[] = {
      {"plain", kKey + "\r", kKey},
      {"line feed", " " + kKey + " \n", kKey},
      {"backspace", "sk-0123456789abcdefABCDEF01234567X\x7f" "89\r", kKey},
      {"ctrl-u", "garbage\x15" + kKey + "\r", kKey},
      {"utf-8 backspace", "sk-\xd0\xb6\x7f" "0123456789abcdefABCDEF0123456789\r", kKey},
  };
  for (const auto& c : cases) {
    Pty pty;
    std::ostringstream prompt;
    Result<std::string> key;
    {
      // The inner scope joins the typist, so its write has finished before the results are
      // checked.
      auto typist = pty.TypeWhenHidden(c.typed);
      key = ReadKey(pty.Slave(), true, prompt, "en");
    }
    ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().Message();
    EXPECT_EQ(*key, c.key) << c.name;
    EXPECT_EQ(prompt.str(), "Paste your API key (input hidden): \n") << c.name;
    EXPECT_EQ(pty.Shown(), "") << c.name;  // nothing echoed
    EXPECT_TRUE(pty.ModeRestored()) << c.name;
  }
}

TEST(LoginKey, ReadKeyOnATerminalEndsOnCtrlCAndCtrlD) {
  struct Case {
    const char* name;
    std::string typed;
    bool interrupted;
  };
  const Case cases[] = {
      {"ctrl-c", "sk-0123\x03", true},
      {"ctrl-d on an empty line", "\x04", false},
  };
  for (const auto& c : cases) {
    Pty pty;
    std::ostringstream prompt;
    Result<std::string> key;
    {
      auto typist = pty.TypeWhenHidden(c.typed);
      key = ReadKey(pty.Slave(), true, prompt, "ru");
    }
    ASSERT_FALSE(key.has_value()) << c.name;
    if (c.interrupted) {
      EXPECT_TRUE(Is<Cancelled>(key.error())) << c.name;
    } else {
      ASSERT_TRUE(Is<ExitError>(key.error())) << c.name;
      EXPECT_EQ(As<ExitError>(key.error())->code, 2);
      EXPECT_EQ(key.error().Message(), i18n::T("login_no_flow", "ru"));
    }
    // The partly typed key must appear in neither error text.
    EXPECT_EQ(key.error().Message().find("sk-0123"), std::string::npos);
    // The line break after the prompt is written on both failure paths too.
    EXPECT_EQ(prompt.str(), i18n::T("login_prompt_key", "ru") + "\n") << c.name;
    EXPECT_TRUE(pty.ModeRestored()) << c.name;
  }
}

// tcgetattr fails on a pipe, so HiddenInput::Enter returns a terminal error before any byte is
// read. By then the prompt has already been written.
TEST(LoginKey, ReadKeyOnANonTerminalClaimedAsOneFails) {
  PipeInput in(kKey + "\n");
  std::ostringstream prompt;
  auto key = ReadKey(in.r, true, prompt, "en");
  ASSERT_FALSE(key.has_value());
  EXPECT_FALSE(Is<ExitError>(key.error()));
  EXPECT_EQ(in.Rest(), kKey + "\n");  // nothing consumed
}

// ---- Local sign-out ---------------------------------------------------------------

TEST(LoginKey, LogoutRemovesLocalCredentials) {
  TempDir tmp;
  Store store = make_store(tmp.path(), nullptr);
  Creds c;
  c.mode = "key";
  c.api_key = kKey;
  ASSERT_TRUE(store.Save(c).has_value());

  std::ostringstream out;
  ASSERT_TRUE(DoLogoutLocal(store, out, "en").has_value());
  EXPECT_EQ(out.str(), "Credentials removed.\n");
  EXPECT_EQ(store.Load()->mode, "");

  std::ostringstream again;
  // Clearing an already empty store still succeeds and prints the message.
  ASSERT_TRUE(DoLogoutLocal(store, again, "ru").has_value());
  EXPECT_EQ(again.str(), i18n::T("logout_done", "ru") + "\n");
}

}  // namespace
}  // namespace vrn::auth
