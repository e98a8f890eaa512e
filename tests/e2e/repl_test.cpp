// The REPL end to end: the real vrn in a real terminal (a tmux pane, whose
// screen is read back as the user sees it) against a real vrn-backend with
// the demo model. Scripted model answers come from the backend's fault mode.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend_fixture.h"

namespace vrn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line; its standard output.
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// One vrn in a tmux pane of 100 x 40 cells. The pane runs a small script
// that records `stty -a` before and after vrn and vrn's exit status.
class Pane {
 public:
  Pane(const Backend& backend, const User& user, std::vector<std::string> args,
       std::map<std::string, std::string> env = {}) {
    sock_ = dir_.Path() + "/tmux.sock";
    std::ofstream(dir_.Path() + "/tmux.conf") << "set -g remain-on-exit on\nset -g history-limit 20000\n"
                                                 "set -g status off\n";
    env.emplace("HOME", user.Home());
    env.emplace("XDG_CONFIG_HOME", user.Home() + "/.config");
    env.emplace("VRN_BASE_URL", backend.Api());
    env.emplace("VRN_WEB_BASE", backend.Web());
    env.emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
    env.emplace("TERM", "screen");
    env.emplace("LANG", "C.UTF-8");
    std::string cmd = "env -i";
    for (const auto& [k, v] : env) cmd += " " + Quote(k + "=" + v);
    cmd += " " + Quote(Binary("vrn"));
    for (const auto& a : args) cmd += " " + Quote(a);
    const std::string d = dir_.Path();
    // The script survives the Ctrl-C that reaches the whole foreground group
    // (a handler, not SIG_IGN: vrn must still get the signal).
    std::ofstream(d + "/run.sh") << "trap : INT\ncd " << Quote(user.Workdir()) << "\nstty -a > " << Quote(d + "/before")
                                 << "\n" << cmd << "\necho $? > " << Quote(d + "/status.tmp") << "\nstty -a > "
                                 << Quote(d + "/after") << "\nmv " << Quote(d + "/status.tmp") << " "
                                 << Quote(d + "/status") << "\n";
    Tmux("-f " + Quote(d + "/tmux.conf") + " new-session -d -s t -x 100 -y 40 " + Quote("sh " + Quote(d + "/run.sh")));
  }
  ~Pane() { Tmux("kill-server"); }

  // Keys by tmux name: Tab, BTab, Up, Left, Enter, Escape, C-c, ...
  void Keys(const std::string& names) { Tmux("send-keys -t t " + names); }
  // Text typed as it is.
  void Type(const std::string& text) { Tmux("send-keys -t t -l " + Quote(text)); }
  void Paste(const std::string& text) {
    std::ofstream(dir_.Path() + "/paste") << text;
    Tmux("load-buffer " + Quote(dir_.Path() + "/paste") + " \\; paste-buffer -d -t t");
  }

  // The visible screen (with `all`, the scrolled-off lines too), without
  // trailing blanks.
  std::string Screen(bool all = false) { return Tmux(std::string("capture-pane -p -t t") + (all ? " -S -" : "")); }
  // The line the cursor is on.
  std::string CursorLine() {
    int y = std::stoi("0" + Tmux("display -p -t t '#{cursor_y}'"));
    std::istringstream lines(Screen());
    std::string line;
    for (int i = 0; i <= y && std::getline(lines, line); ++i) {
    }
    return line;
  }

  // Waits until `pred` holds for the screen; the last screen on failure.
  bool WaitFor(const std::function<bool(const std::string&)>& pred, bool all = false,
               std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      last_ = Screen(all);
      if (pred(last_)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(30ms);
    }
  }
  bool WaitText(std::string_view text, bool all = false) {
    return WaitFor([&](const std::string& s) { return Has(s, text); }, all);
  }
  // Waits for the prompt on the cursor's line with nothing typed after it.
  bool WaitPrompt(const std::string& tag = "") {
    return WaitFor([&](const std::string&) {
      std::string line = CursorLine();
      while (!line.empty() && line.back() == ' ') line.pop_back();
      return line == tag + "\u203a";
    });
  }
  const std::string& Last() const { return last_; }

  // vrn's exit status once it ended, or -1.
  int Status(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(dir_.Path() + "/status")) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(30ms);
    }
    return std::stoi(ReadFile(dir_.Path() + "/status"));
  }
  std::string Before() const { return ReadFile(dir_.Path() + "/before"); }
  std::string After() const { return ReadFile(dir_.Path() + "/after"); }

 private:
  std::string Tmux(const std::string& args) { return Sh("tmux -S " + Quote(sock_) + " " + args + " 2>/dev/null"); }

  TempDir dir_;
  std::string sock_;
  std::string last_;
};

nlohmann::json ToolReply(const std::string& name, nlohmann::json args) {
  return {{"on", "chat"}, {"times", 1},
          {"reply", {{"tool_calls", nlohmann::json::array({{{"name", name}, {"arguments", args}}})}}}};
}

class Repl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Up());
    ASSERT_NE(Sh("command -v tmux"), "") << "tmux is needed for the terminal tests";
  }
  Backend backend_;
};

// Typing and editing, history, completion and suggestions, the mode tag.
TEST_F(Repl, EditingHistoryCompletionAndModes) {
  User user(backend_);
  Pane p(backend_, user, {"--lang", "en"});
  ASSERT_TRUE(p.WaitText("Vantrel Code")) << p.Last();
  EXPECT_TRUE(p.WaitText("API key · channel: balance · deepseek-chat")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();

  // Edit in the middle of a Cyrillic line: "привет мир" -> "привет, мир".
  p.Type("привет мир");
  p.Keys("Left Left Left Left");
  p.Type(",");
  p.Keys("End");
  p.Type("!");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("привет, мир!", true)) << p.Last();  // the demo model repeats the prompt
  EXPECT_TRUE(p.WaitText("слов — 2, символов — 12", true)) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();

  // Up recalls it.
  p.Keys("Up");
  ASSERT_TRUE(p.WaitFor([&](const std::string&) { return Has(p.CursorLine(), "\u203a привет, мир!"); })) << p.Last();
  p.Keys("C-u");

  // The suggestion list appears under the line and goes once the command is
  // taken; Tab accepts the selected suggestion.
  p.Type("/sta");
  ASSERT_TRUE(p.WaitText("  /status  version, account, model, mode, directory")) << p.Last();
  p.Keys("Tab");
  ASSERT_TRUE(p.WaitFor([&](const std::string& s) { return Has(p.CursorLine(), "\u203a /status") && !Has(s, "  /status  "); }))
      << p.Last();
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("cwd          " + user.Workdir())) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  EXPECT_FALSE(Has(p.Screen(), "version, account, model, mode, directory")) << p.Last();

  // Shift-Tab cycles the mode; the tag shows it and no mode line is printed.
  p.Keys("BTab");
  ASSERT_TRUE(p.WaitPrompt("accept-edits ")) << p.Last();
  p.Keys("BTab");
  ASSERT_TRUE(p.WaitPrompt("auto ")) << p.Last();
  p.Keys("BTab BTab");
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  EXPECT_FALSE(Has(p.Screen(true), "Mode: ")) << p.Last();
  p.Keys("BTab");
  ASSERT_TRUE(p.WaitPrompt("accept-edits ")) << p.Last();
  p.Type("/default");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Mode: default")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();

  p.Type("/exit");
  p.Keys("Enter");
  EXPECT_EQ(p.Status(), 0) << p.Last();
  EXPECT_EQ(p.Before(), p.After());
}

// A gated command answered at its question, Ctrl-C during a turn, and the
// double Ctrl-C that quits with the terminal as it was.
TEST_F(Repl, QuestionsInterruptsAndQuitting) {
  User user(backend_);
  ASSERT_EQ(backend_.Faults(ToolReply("bash", {{"command", "touch gated.txt"}})), 200);
  Pane p(backend_, user, {"--lang", "en"});
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();

  p.Type("make the file");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Allow? [command]")) << p.Last();
  p.Type("y");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  EXPECT_TRUE(fs::exists(user.Workdir() + "/gated.txt"));

  // A request that hangs: Ctrl-C ends it, and the REPL goes on.
  ASSERT_EQ(backend_.Faults({{"on", "chat"}, {"times", 1}, {"delay_ms", 30000}}), 200);
  p.Type("wait for me");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Ctrl+C to interrupt")) << p.Last();
  const auto sent = std::chrono::steady_clock::now();
  p.Keys("C-c");
  ASSERT_TRUE(p.WaitText("Aborted.")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);

  // A question pending when Ctrl-C comes is ended with the turn.
  ASSERT_EQ(backend_.Faults(ToolReply("bash", {{"command", "touch never.txt"}})), 200);
  p.Type("ask me");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("$ touch never.txt")) << p.Last();
  ASSERT_TRUE(p.WaitFor([](const std::string& s) { return s.find("Allow? [command]") != s.rfind("Allow? [command]"); },
                        true))
      << p.Last();
  p.Keys("C-c");
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  EXPECT_FALSE(fs::exists(user.Workdir() + "/never.txt"));

  // The conversation goes on after the interrupted turns.
  p.Type("hello again");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Your prompt has 2 words", true)) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();

  // Ctrl-C at the prompt: the hint, then a second one quits.
  p.Keys("C-c");
  ASSERT_TRUE(p.WaitText("(Ctrl+C again to quit; Tab — commands, Shift+Tab — mode)")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  p.Keys("C-c");
  EXPECT_EQ(p.Status(), 0) << p.Screen();
  EXPECT_EQ(p.Before(), p.After());
  EXPECT_FALSE(p.Before().empty());
}

// 500 lines pasted at once: each is taken once, in order.
TEST_F(Repl, APasteOf500LinesArrivesWhole) {
  User user(backend_);
  Pane p(backend_, user, {"--lang", "en"});
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  // Unknown commands answer with their own name, cheaply and without the model.
  auto name = [](int i) {
    std::string s = "/paste-";
    for (int k = 0; k < 3; ++k, i /= 26) s += static_cast<char>('a' + i % 26);
    return s;
  };
  std::string text, want;
  for (int i = 0; i < 500; ++i) {
    text += name(i) + "\n";
    want += "Unknown command (see /help): " + name(i) + "\n";
  }
  p.Paste(text);
  ASSERT_TRUE(p.WaitText("Unknown command (see /help): " + name(499), true)) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  std::string got;
  std::istringstream lines(p.Screen(true));
  // Lines of the paste that arrive while a command runs are echoed by the
  // terminal itself (it is not in raw mode then), so an echo may share a
  // screen line with an answer: take each answer and its three letters.
  const std::string answer = "Unknown command (see /help): /paste-";
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find(answer); at != std::string::npos) got += line.substr(at, answer.size() + 3) + "\n";
  }
  EXPECT_EQ(got, want);
  p.Keys("C-d");
  EXPECT_EQ(p.Status(), 0);
}

// A rule added with /permissions is saved, read by the next vrn, and applied.
TEST_F(Repl, PermissionsAddedAreSavedAndApplied) {
  User user(backend_);
  {
    Pane p(backend_, user, {"--lang", "en"});
    ASSERT_TRUE(p.WaitPrompt()) << p.Last();
    p.Type("/permissions allow bash(touch:*)");
    p.Keys("Enter");
    ASSERT_TRUE(p.WaitText("Added: allow bash(touch:*)")) << p.Last();
    p.Type("/exit");
    p.Keys("Enter");
    ASSERT_EQ(p.Status(), 0) << p.Last();
  }
  const std::string saved = ReadFile(user.Home() + "/.config/vrn/permissions.yaml");
  EXPECT_TRUE(Has(saved, "allow:\n  - \"bash(touch:*)\"\n")) << saved;

  ASSERT_EQ(backend_.Faults(ToolReply("bash", {{"command", "touch ruled.txt"}})), 200);
  Pane p(backend_, user, {"--lang", "en"});
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  p.Type("/permissions");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitFor([](const std::string& s) {
    return Has(s, "allow  bash(touch:*)") && Has(s, "permissions.yaml");
  })) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  p.Type("make the file");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Done: every call succeeded.", true)) << p.Last();
  EXPECT_TRUE(fs::exists(user.Workdir() + "/ruled.txt"));
  EXPECT_FALSE(Has(p.Screen(true), "Allow?")) << p.Last();
  // Ctrl-D typed before the prompt is back reaches a terminal in cooked mode,
  // where it is no key at all: wait for the editor.
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  p.Keys("C-d");
  EXPECT_EQ(p.Status(), 0);
}


// A turn that creates, edits and deletes files is rewound: the tree comes
// back byte for byte, with modes and the deleted file's directories; the
// snapshots are gone when vrn ends.
TEST_F(Repl, RewindRestoresTheTreeExactly) {
  User user(backend_);
  const std::string w = user.Workdir();
  const std::string edited_before("line one\nline two\x00\xff", 19);  // binary, no trailing newline
  { std::ofstream(w + "/edit.bin", std::ios::binary) << edited_before; }
  fs::permissions(w + "/edit.bin", fs::perms(0755));
  fs::create_directories(w + "/sub/dir");
  { std::ofstream(w + "/sub/dir/gone.txt", std::ios::binary) << "keep me"; }
  nlohmann::json calls = nlohmann::json::array({
      {{"name", "write"}, {"arguments", {{"path", "new.txt"}, {"content", "created\n"}}}},
      {{"name", "edit"}, {"arguments", {{"path", "edit.bin"}, {"old_string", "two"}, {"new_string", "2\n"}}}},
      {{"name", "write"}, {"arguments", {{"path", "sub/dir/gone.txt"}, {"content", "overwritten"}}}},
      {{"name", "bash"}, {"arguments", {{"command", "rm -r sub"}}}},
  });
  ASSERT_EQ(backend_.Faults({{"on", "chat"}, {"times", 1}, {"reply", {{"tool_calls", calls}}}}), 200);
  Pane p(backend_, user, {"--lang", "en", "--yes"});
  ASSERT_TRUE(p.WaitPrompt("bypass ")) << p.Last();
  p.Type("/rewind");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Nothing to rewind yet.")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt("bypass ")) << p.Last();

  p.Type("change the files");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Done: every call succeeded.", true)) << p.Last();
  ASSERT_TRUE(p.WaitPrompt("bypass ")) << p.Last();
  ASSERT_FALSE(fs::exists(w + "/sub"));
  ASSERT_TRUE(fs::exists(w + "/new.txt"));
  ASSERT_NE(ReadFile(w + "/edit.bin"), edited_before);
  const std::string store_parent = user.Home() + "/.config/vrn/checkpoints";
  ASSERT_FALSE(fs::is_empty(store_parent));

  // n cancels and changes nothing.
  p.Type("/rewind 1");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("[f] files only  [b] files and conversation  [n] cancel:")) << p.Last();
  p.Type("n");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Cancelled.")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt("bypass ")) << p.Last();
  EXPECT_FALSE(fs::exists(w + "/sub"));

  // The list, then the choice of turn 1 and files only.
  p.Type("/rewind");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitFor([](const std::string& s) {
    return Has(s, "   1  ") && Has(s, " 3 files  change the files (+1 calls without a snapshot: bash, MCP") &&
           Has(s, "Turn number to go back BEFORE (Enter cancels):");
  })) << p.Last();
  p.Type("1");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("[f] files only")) << p.Last();
  p.Type("f");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Rewound to the state before turn 1")) << p.Last();
  EXPECT_TRUE(Has(p.Last(), "  deleted (did not exist) " + w + "/new.txt")) << p.Last();
  EXPECT_TRUE(Has(p.Last(), "  restored " + w + "/edit.bin")) << p.Last();
  EXPECT_TRUE(Has(p.Last(), "  restored " + w + "/sub/dir/gone.txt")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt("bypass ")) << p.Last();
  EXPECT_FALSE(fs::exists(w + "/new.txt"));
  EXPECT_EQ(ReadFile(w + "/edit.bin"), edited_before);
  EXPECT_EQ(fs::status(w + "/edit.bin").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(ReadFile(w + "/sub/dir/gone.txt"), "keep me");

  p.Type("/rewind 1");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Nothing to rewind yet.")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt("bypass ")) << p.Last();
  p.Type("/exit");
  p.Keys("Enter");
  EXPECT_EQ(p.Status(), 0) << p.Last();
  EXPECT_TRUE(fs::is_empty(store_parent));
}

// /compact too early, then for real; /review outside git and with an
// unknown ref; /init refused in plan mode.
TEST_F(Repl, CompactReviewAndInit) {
  User user(backend_);
  Pane p(backend_, user, {"--lang", "en"});
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  p.Type("hello there");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Your prompt has 2 words", true)) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  p.Type("/compact");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Nothing to compact yet.")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  p.Type("and once more");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Your prompt has 3 words", true)) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  p.Type("/compact the files");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Compacting the history into a summary…", true)) << p.Last();
  ASSERT_TRUE(p.WaitFor([](const std::string& s) {
    return s.find("History compacted: ~") != std::string::npos && s.find(" tok\n") != std::string::npos;
  }, true)) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  // The compacted conversation is two messages: too short to compact again.
  p.Type("/compact");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitFor([](const std::string& s) {
    return s.find("Nothing to compact yet.") != s.rfind("Nothing to compact yet.");
  }, true)) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();

  p.Type("/review");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("The working directory is not a git repository.")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  const std::string git = "git -C " + Quote(user.Workdir()) + " -c user.email=t@example.com -c user.name=t ";
  Sh(git + "init -q && " + git + "commit -q --allow-empty -m init");
  p.Type("/review no-such-ref");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("git diff rejected the ref: no-such-ref")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  p.Type("/review --output=" + user.Workdir() + "/planted");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("git diff rejected the ref: --output=")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  EXPECT_FALSE(fs::exists(user.Workdir() + "/planted"));
  p.Type("/review");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("No changes — nothing to review.")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();

  p.Type("/plan");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitPrompt("plan ")) << p.Last();
  p.Type("/init");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Plan mode does not write files: switch (/default or /edits) and repeat /init")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt("plan ")) << p.Last();
  EXPECT_FALSE(fs::exists(user.Workdir() + "/AGENTS.md"));
  p.Keys("C-d");
  EXPECT_EQ(p.Status(), 0);
}

// /resume lists the user's earlier sessions (• marks this directory's),
// continues the one picked in its own log, and refuses a choice that names
// none.
TEST_F(Repl, ResumeContinuesAnEarlierSession) {
  User user(backend_);
  ASSERT_EQ(user.Vrn({"--lang", "en", "first session prompt"}).status, 0);
  RunOptions elsewhere;
  elsewhere.cwd = user.Home();
  ASSERT_EQ(user.Vrn({"--lang", "en", "prompt in another directory"}, elsewhere).status, 0);
  std::string first_log;
  for (const auto& e : fs::directory_iterator(user.Home() + "/.config/vrn/sessions")) {
    if (Has(ReadFile(e.path()), "first session prompt")) first_log = e.path();
  }
  ASSERT_FALSE(first_log.empty());
  const std::string first_id = fs::path(first_log).stem();

  Pane p(backend_, user, {"--lang", "en"});
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  int refused = 0;
  for (const char* bad : {"/resume abc", "/resume 3", "/resume 0"}) {
    p.Type(bad);
    p.Keys("Enter");
    ++refused;
    ASSERT_TRUE(p.WaitFor([&](const std::string& screen) {
      int n = 0;
      for (auto at = screen.find("No such session"); at != std::string::npos; at = screen.find("No such session", at + 1)) ++n;
      return n == refused;
    }, true)) << bad << "\n" << p.Last();
    ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  }

  p.Type("/resume");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Session number (Enter cancels; • = this directory):")) << p.Last();
  std::string newer, older;
  std::istringstream lines(p.Last());
  for (std::string line; std::getline(lines, line);) {
    if (Has(line, "prompt in another directory")) newer = line;
    if (Has(line, "first session prompt")) older = line;
  }
  EXPECT_TRUE(newer.starts_with("   1  ")) << p.Last();
  EXPECT_TRUE(older.starts_with("\u2022  2  ")) << p.Last();
  EXPECT_TRUE(Has(older, "    2  first session prompt")) << older;
  p.Type("2");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Session resumed: 2 messages · first session prompt")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();

  p.Type("/status");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("session      " + first_id + " · 2 messages")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  p.Type("second prompt");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("second prompt", true)) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  // /clear goes on in a new log.
  p.Type("/clear");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("History cleared, a new session started.")) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  p.Type("after clear");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("after clear", true)) << p.Last();
  ASSERT_TRUE(p.WaitPrompt()) << p.Last();
  p.Type("/exit");
  p.Keys("Enter");
  EXPECT_EQ(p.Status(), 0) << p.Last();

  // The resumed session went on in its own file.
  const std::string text = ReadFile(first_log);
  EXPECT_TRUE(Has(text, R"({"role":"user","content":"second prompt"})")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  int cleared = 0;
  for (const auto& e : fs::directory_iterator(user.Home() + "/.config/vrn/sessions")) {
    const std::string log = ReadFile(e.path());
    if (!Has(log, "after clear")) continue;
    ++cleared;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  }
  EXPECT_EQ(cleared, 1);

  // -c in the REPL continues the newest log: its prompts are at the up arrow.
  Pane c(backend_, user, {"--lang", "en", "-c"});
  ASSERT_TRUE(c.WaitPrompt()) << c.Last();
  c.Keys("Up");
  ASSERT_TRUE(c.WaitFor([&](const std::string&) { return Has(c.CursorLine(), "\u203a after clear"); })) << c.Last();
  c.Keys("C-u");
  c.Type("/status");
  c.Keys("Enter");
  ASSERT_TRUE(c.WaitText(" · 2 messages")) << c.Last();
  c.Type("/exit");
  c.Keys("Enter");
  EXPECT_EQ(c.Status(), 0) << c.Last();
}

}  // namespace
}  // namespace vrn::e2e
