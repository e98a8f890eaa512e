// The console end to end: the real vrn against a real vrn-backend, on a real
// terminal (a tmux pane), looked at both as the bytes written and as the
// screen a person sees; and the plain form wherever output is not styled.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend_fixture.h"

namespace vrn::e2e {
namespace {

using namespace std::chrono_literals;

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// One command in the pane of a private tmux server. Everything the command
// writes is also logged raw (pipe-pane), so a test sees both the byte stream
// (spinner frames, escape sequences) and the screen as tmux renders it.
class Pane {
 public:
  Pane(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
       const std::string& cwd, int cols, int rows) {
    sock_ = dir_.Path() + "/sock";
    raw_ = dir_.Path() + "/raw.log";
    const std::string go = dir_.Path() + "/go";
    status_ = dir_.Path() + "/status";
    std::string cmd = "cd " + ShellQuote(cwd) + " && env -i";
    for (const auto& [k, v] : env) cmd += " " + ShellQuote(k + "=" + v);
    for (const auto& a : argv) cmd += " " + ShellQuote(a);
    // The command waits until the raw log is attached, so no byte is missed.
    const std::string script = dir_.Path() + "/run.sh";
    std::ofstream(script) << "while [ ! -e " << ShellQuote(go) << " ]; do sleep 0.02; done\n"
                          << cmd << "\necho $? > " << ShellQuote(status_ + ".tmp") << " && mv "
                          << ShellQuote(status_ + ".tmp") << " " << ShellQuote(status_) << "\n";
    ok_ = Tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(cols), "-y", std::to_string(rows),
                "sh " + script}) &&
          Tmux({"set-option", "-t", "t", "remain-on-exit", "on"}) &&
          Tmux({"pipe-pane", "-t", "t", "-o", "cat > " + ShellQuote(raw_)});
    std::ofstream(go) << "";
  }
  ~Pane() { Tmux({"kill-server"}); }

  bool Ok() const { return ok_; }

  // Waits for the command to end; its exit status, or -1 after `limit`.
  int WaitExit(std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string status = ReadFile(status_);
      if (!status.empty()) {
        std::this_thread::sleep_for(200ms);  // let pipe-pane and the screen catch up
        return std::atoi(status.c_str());
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  std::string Query(const std::string& format) {
    auto r = RunTmux({"display-message", "-p", "-t", "t", format});
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  // The screen as text; with `escapes`, with its attributes as SGR sequences.
  std::string Screen(bool escapes = false) {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "t"};
    if (escapes) args.push_back("-e");
    return RunTmux(args).out;
  }
  std::string Raw() const { return ReadFile(raw_); }

 private:
  RunResult RunTmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", sock_, "-f", "/dev/null"});
    RunOptions o;
    o.env["LC_ALL"] = "C.UTF-8";  // the server draws UTF-8
    o.timeout_sec = 20;
    args[0] = "/usr/bin/tmux";
    return Run(args, o);
  }
  bool Tmux(std::vector<std::string> args) {
    auto r = RunTmux(std::move(args));
    if (r.status != 0) ADD_FAILURE() << "tmux: " << r.err;
    return r.status == 0;
  }

  TempDir dir_;
  std::string sock_, raw_, status_;
  bool ok_ = false;
};

// Every SGR sequence that sets an attribute is eventually followed by a
// reset, and nothing hides the cursor: the terminal is left as it was.
void ExpectTerminalRestored(const std::string& raw) {
  static const std::regex kSgr("\x1b\\[[0-9;]*m");
  bool open = false;
  for (auto it = std::sregex_iterator(raw.begin(), raw.end(), kSgr); it != std::sregex_iterator(); ++it) {
    open = it->str() != "\x1b[0m";
  }
  EXPECT_FALSE(open) << "an attribute is left on";
  EXPECT_FALSE(Has(raw, "\x1b[?25l")) << "the cursor was hidden";
}

// What a person sees holds no half-written escape sequence.
void ExpectNoStrayEscapes(const std::string& screen) {
  EXPECT_FALSE(Has(screen, "\x1b")) << screen;
  static const std::regex kFragment("\\[[0-9;]*m");
  EXPECT_FALSE(std::regex_search(screen, kFragment)) << screen;
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.Up()); }
  static bool HaveTmux() { return ::access("/usr/bin/tmux", X_OK) == 0; }

  std::map<std::string, std::string> Env(const User& u) const {
    return {{"HOME", u.Home()},
            {"XDG_CONFIG_HOME", u.Home() + "/.config"},
            {"VRN_BASE_URL", backend_.Api()},
            {"VRN_WEB_BASE", backend_.Web()},
            {"PATH", "/usr/bin:/bin"},
            {"LANG", "C.UTF-8"},
            {"TERM", "tmux-256color"}};
  }

  Backend backend_;
};

TEST_F(Console, StyledTurnOnATerminal) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  User user(backend_);
  Pane pane({Binary("vrn"), "--lang", "en", "tell me something"}, Env(user), user.Workdir(), 100, 50);
  ASSERT_TRUE(pane.Ok());
  ASSERT_EQ(pane.WaitExit(), 0);
  const std::string raw = pane.Raw();
  const std::string screen = pane.Screen();
  const std::string styled = pane.Screen(true);

  // The spinner was drawn (accent frame, label, time, hint) and then erased.
  EXPECT_TRUE(Has(raw, "\r\x1b[2K\x1b[38;2;245;184;74m⠋\x1b[0m Thinking… ")) << raw.substr(0, 300);
  EXPECT_TRUE(Has(raw, "Ctrl+C to interrupt"));
  EXPECT_FALSE(Has(screen, "Thinking…")) << screen;
  EXPECT_FALSE(Has(screen, "Ctrl+C")) << screen;

  // The answer is rendered: no Markdown markers, a bold heading, accent
  // bullets, framed code blocks; then the summary line.
  EXPECT_TRUE(Has(screen, "\nDemo answer\n")) << screen;
  EXPECT_FALSE(Has(screen, "##"));
  EXPECT_FALSE(Has(screen, "```"));
  EXPECT_FALSE(Has(screen, "**"));
  EXPECT_TRUE(Has(screen, "• Your prompt has 3 words"));
  EXPECT_TRUE(Has(screen, "── text ──\ntell me something\n───\n")) << screen;
  EXPECT_TRUE(std::regex_search(screen, std::regex(" · [0-9]+\\.[0-9] s · ↑[0-9]+ ↓[0-9]+ tok\n")))
      << screen;
  EXPECT_TRUE(Has(styled, "\x1b[1m")) << styled;
  EXPECT_TRUE(Has(styled, "38;2;245;184;74m•")) << styled;

  ExpectNoStrayEscapes(screen);
  ExpectTerminalRestored(raw);
}

TEST_F(Console, AsciiOnANarrowTerminal) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  User user(backend_);
  auto env = Env(user);
  env["VRN_ASCII"] = "1";
  Pane pane({Binary("vrn"), "--lang", "en", "tell me something"}, env, user.Workdir(), 30, 60);
  ASSERT_TRUE(pane.Ok());
  ASSERT_EQ(pane.WaitExit(), 0);
  const std::string raw = pane.Raw();
  for (unsigned char c : raw) ASSERT_LT(c, 0x80) << "non-ASCII byte in: " << raw;
  // The spinner line is clipped to the row, so erasing it leaves nothing.
  EXPECT_TRUE(Has(raw, "\r\x1b[2K\x1b[38;2;245;184;74m-\x1b[0m Thinking...")) << raw.substr(0, 300);
  const std::string screen = pane.Screen();
  EXPECT_FALSE(Has(screen, "Thinking...")) << screen;
  EXPECT_FALSE(Has(screen, "interrupt")) << screen;
  EXPECT_TRUE(Has(screen, "-- text --\ntell me something\n---\n")) << screen;
  ExpectNoStrayEscapes(screen);
  ExpectTerminalRestored(raw);
}

TEST_F(Console, PlainFormWhenPipedOrAsked) {
  User user(backend_);
  const std::vector<std::string> args = {"--lang", "en", "tell me something"};
  RunResult piped = user.Vrn(args);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(Has(piped.out, "## Demo answer\n")) << piped.out;
  struct Case {
    const char* name;
    std::vector<std::string> extra_args;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"--plain", {"--plain"}, {{"VRN_FORCE_TTY", "1"}}},
      {"NO_COLOR", {}, {{"VRN_FORCE_TTY", "1"}, {"NO_COLOR", "1"}}},
      {"VRN_PLAIN", {}, {{"VRN_FORCE_TTY", "1"}, {"VRN_PLAIN", "1"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> a = c.extra_args;
    a.insert(a.end(), args.begin(), args.end());
    RunResult r = user.Vrn(a, "", c.env);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out, piped.out) << c.name;
    EXPECT_EQ(r.err, piped.err) << c.name;
  }
  // A terminal (forced) gets the console: the answer is rendered.
  RunResult styled = user.Vrn(args, "", {{"VRN_FORCE_TTY", "1"}, {"TERM", "xterm"}});
  EXPECT_EQ(styled.status, 0) << styled.err;
  EXPECT_FALSE(Has(styled.out, "## Demo answer")) << styled.out;
  EXPECT_TRUE(Has(styled.out, "\x1b[1mDemo answer\x1b[0m\n")) << styled.out;
}

}  // namespace
}  // namespace vrn::e2e
