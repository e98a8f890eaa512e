// The permission gate and the shell tool end to end: the real vrn against a
// real vrn-backend (demo model) on loopback. "run <command>" makes the model
// call bash, "write F with text T" makes it call write. Standard input is a
// pipe, so the gate cannot ask anybody.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend_fixture.h"

namespace vrn::e2e {
namespace {

namespace fs = std::filesystem;

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

constexpr const char* kNoTerminal =
    "No terminal to confirm — skipped (--mode auto: edits and commands inside the working directory without "
    "asking; --yes: never ask): $ ";
constexpr const char* kRefusal = "error: not executed — this action needs the user's confirmation";

class Permissions : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.Up()); }
  Backend backend_;
};

TEST_F(Permissions, ReadOnlyCommandRunsWithoutAsking) {
  User user(backend_);
  std::ofstream(user.Workdir() + "/hello.txt") << "hello from a file\n";
  auto r = user.Vrn({"--lang", "en", "run", "cat", "hello.txt", "|", "tr", "a-z", "A-Z"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "⚙ $ cat hello.txt | tr a-z A-Z")) << r.err;
  EXPECT_TRUE(Has(r.out, "HELLO FROM A FILE")) << r.out;
}

TEST_F(Permissions, ChangingCommandsAreRefusedWithoutATerminalAndLeaveNoTrace) {
  User user(backend_);
  const char* commands[] = {"touch made.txt", "rm -f keep.txt", "curl -s http://127.0.0.1:1/ > made.txt",
                            "ls && touch made.txt", "echo x > made.txt"};
  std::ofstream(user.Workdir() + "/keep.txt") << "keep";
  for (const char* c : commands) {
    auto r = user.Vrn({"--lang", "en", std::string("run ") + c});
    EXPECT_EQ(r.status, 0) << c << ": " << r.err;
    EXPECT_TRUE(Has(r.err, std::string(kNoTerminal) + c)) << r.err;
    EXPECT_TRUE(Has(r.out, kRefusal)) << c << ": " << r.out;  // the model got the refusal
    EXPECT_FALSE(fs::exists(user.Workdir() + "/made.txt")) << c;
    EXPECT_TRUE(fs::exists(user.Workdir() + "/keep.txt")) << c;
  }
  // The same in Russian.
  auto ru = user.Vrn({"--lang", "ru", "run touch made.txt"});
  EXPECT_TRUE(Has(ru.err, "Нет терминала для подтверждения — пропущено")) << ru.err;
  EXPECT_FALSE(fs::exists(user.Workdir() + "/made.txt"));
  // Writes too.
  auto w = user.Vrn({"--lang", "en", "write", "notes.txt", "with", "text", "hi"});
  EXPECT_TRUE(Has(w.err, "No terminal to confirm")) << w.err;
  EXPECT_FALSE(fs::exists(user.Workdir() + "/notes.txt"));
}

TEST_F(Permissions, ModesLetThroughWhatTheyAllow) {
  User user(backend_);
  auto a = user.Vrn({"--lang", "en", "--mode", "accept-edits", "write", "notes.txt", "with", "text", "hi"});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_TRUE(fs::exists(user.Workdir() + "/notes.txt"));
  auto b = user.Vrn({"--lang", "en", "--mode", "auto", "run touch auto.txt"});
  EXPECT_TRUE(fs::exists(user.Workdir() + "/auto.txt")) << b.err;
  // auto still refuses what leaves the working directory.
  TempDir outside;
  auto c = user.Vrn({"--lang", "en", "--mode", "auto", "run touch " + outside.Path() + "/x"});
  EXPECT_TRUE(Has(c.err, "No terminal to confirm")) << c.err;
  EXPECT_FALSE(fs::exists(outside.Path() + "/x"));
  auto d = user.Vrn({"--lang", "en", "--mode", "bypass", "run rm -f auto.txt"});
  EXPECT_FALSE(fs::exists(user.Workdir() + "/auto.txt")) << d.err;
  auto e = user.Vrn({"--lang", "en", "-y", "run touch yes.txt"});
  EXPECT_TRUE(fs::exists(user.Workdir() + "/yes.txt")) << e.err;
  // The configured mode applies; --mode overrides it.
  fs::create_directories(user.Home() + "/.config/vrn");
  std::ofstream(user.Home() + "/.config/vrn/config.yaml") << "permission_mode: auto\n";
  auto f = user.Vrn({"--lang", "en", "run touch cfg.txt"});
  EXPECT_TRUE(fs::exists(user.Workdir() + "/cfg.txt")) << f.err;
  auto g = user.Vrn({"--lang", "en", "--mode", "plan", "run touch plan.txt"});
  EXPECT_TRUE(Has(g.err, "Plan mode is read-only: $ touch plan.txt")) << g.err;
  EXPECT_FALSE(fs::exists(user.Workdir() + "/plan.txt"));
  // An unknown mode is an error of status 2.
  auto h = user.Vrn({"--lang", "en", "--mode", "sometimes", "hi"});
  EXPECT_EQ(h.status, 2);
  EXPECT_TRUE(Has(h.err, "(sometimes)")) << h.err;
}

TEST_F(Permissions, DenyRulesAndTheHardDenyListHoldInBypass) {
  User user(backend_);
  fs::create_directories(user.Home() + "/.config/vrn");
  std::ofstream(user.Home() + "/.config/vrn/permissions.yaml") << "allow: []\nask: []\ndeny:\n  - \"bash(touch:*)\"\n";
  auto r = user.Vrn({"--lang", "en", "--mode", "bypass", "run nice 'touch' denied.txt"});
  EXPECT_TRUE(Has(r.err, "Blocked by rule bash(touch:*): $ nice 'touch' denied.txt")) << r.err;
  EXPECT_TRUE(Has(r.out, "error: not executed — blocked by the user's permission rule bash(touch:*)")) << r.out;
  EXPECT_FALSE(fs::exists(user.Workdir() + "/denied.txt"));
  for (const char* mode : {"bypass", "auto", "default"}) {
    auto h = user.Vrn({"--lang", "en", "--mode", mode, "run sudo touch /tmp/vrn-never"});
    EXPECT_TRUE(Has(h.err, "Command is hard-denied: $ sudo touch /tmp/vrn-never")) << mode << h.err;
    EXPECT_TRUE(Has(h.out, "error: not executed — this command is on the hard deny list")) << h.out;
  }
}

TEST_F(Permissions, ShellToolOutcomes) {
  User user(backend_);
  auto r = user.Vrn({"--lang", "en", "-y", "run echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "out\nerr\n\n[exit 3]")) << r.out;
  // Ctrl-C during a command ends it, the turn and vrn, and leaves no process.
  RunOptions o;
  o.signal_after_ms = 1500;
  o.timeout_sec = 30;
  auto c = user.Vrn({"--lang", "en", "-y", "run echo $$ > pgid; sleep 60 & sleep 60"}, o);
  EXPECT_EQ(c.status, 130) << c.err;
  std::ifstream in(user.Workdir() + "/pgid");
  int pgid = 0;
  in >> pgid;
  ASSERT_GT(pgid, 1);
  std::string cmd = "sleep 0.3; ps -e -o pgid=,stat= | awk '$1 == " + std::to_string(pgid) +
                    " && $2 !~ /^Z/' | wc -l";
  auto ps = vrn::e2e::Run({"/bin/sh", "-c", cmd});
  EXPECT_EQ(ps.out, "0\n");
}

// The program's own credentials never reach the model without a question.
TEST_F(Permissions, OwnCredentialsAreSecret) {
  User user(backend_);
  const std::string token = user.Home() + "/.config/vrn/token";
  ASSERT_TRUE(fs::exists(token));
  std::ifstream in(token);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(Has(stored, backend_.Key()));
  fs::create_symlink(token, user.Workdir() + "/innocent.txt");
  const std::vector<std::vector<std::string>> prompts = {
      {"read", token},
      {"read", "innocent.txt"},
      {"run", "cat", "~/.config/vrn/token"},
      {"run", "base64", "$HOME/.config/vrn/tok''en"},
      {"run grep -r sk- " + user.Home()},
      {"write", "../.config/vrn/permissions.yaml", "with", "text", "allow: [bash]"},
  };
  for (const char* mode : {"default", "auto"}) {
    for (const auto& words : prompts) {
      std::vector<std::string> args = {"--lang", "en", "--mode", mode};
      args.insert(args.end(), words.begin(), words.end());
      auto r = user.Vrn(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(Has(r.err, "No terminal to confirm")) << mode << " " << words.back() << ": " << r.err;
      EXPECT_FALSE(Has(r.out, backend_.Key())) << mode << " " << words.back();
      EXPECT_FALSE(Has(r.err, backend_.Key())) << mode << " " << words.back();
    }
  }
  EXPECT_FALSE(fs::exists(user.Home() + "/.config/vrn/permissions.yaml"));
}

// The searches and listings that run without a question never show the
// program's own files either: grep and glob started above the configuration
// directory skip it, and a listing of it is a secret read (refused here).
TEST_F(Permissions, OwnFilesNeverReachAToolResult) {
  User user(backend_);
  struct Case {
    std::vector<std::string> words;
    bool refused;  // needs a question, which cannot be asked without a terminal
  };
  const std::vector<Case> cases = {
      {{"grep", "sk-"}, false},
      {{"search", "for", "api_key"}, false},
      {{"glob", "**/*"}, false},
      {{"find", "files", "**/token"}, false},
      {{"ls", user.Home() + "/.config/vrn"}, true},
      {{"replace", "sk-", "with", "x", "in", user.Home() + "/.config/vrn/token"}, true},
  };
  for (const char* mode : {"default", "auto"}) {
    for (const auto& c : cases) {
      std::vector<std::string> args = {"--lang", "en", "--mode", mode};
      args.insert(args.end(), c.words.begin(), c.words.end());
      RunOptions opts;
      opts.cwd = user.Home();  // the configuration directory lies below the working directory
      auto r = user.Vrn(args, opts);
      const std::string what = std::string(mode) + " " + c.words.front();
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_EQ(Has(r.err, "No terminal to confirm"), c.refused) << what << ": " << r.err;
      EXPECT_FALSE(Has(r.out, backend_.Key())) << what << ": " << r.out;
      EXPECT_FALSE(Has(r.err, backend_.Key())) << what;
      if (!c.refused) {
        EXPECT_FALSE(Has(r.out, ".config/vrn")) << what << ": " << r.out;
      }
    }
  }
  std::ifstream in(user.Home() + "/.config/vrn/token");
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(Has(stored, backend_.Key())) << "the token file was changed";
}

TEST_F(Permissions, CheckCommandExplainsWithoutRunning) {
  User user(backend_);
  fs::create_directories(user.Home() + "/.config/vrn");
  std::ofstream(user.Home() + "/.config/vrn/permissions.yaml") << "deny:\n  - \"bash(touch:*)\"\n";
  auto r = user.Vrn({"--lang", "en", "permissions", "check", "ls && rm -rf src"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Class: exec_risky (rm with -r or -f)\n"
            "Action in mode default: ask — ask (mode default)\n"
            "  1. ls — read (read-only: ls)\n"
            "  2. rm -rf src — exec_risky (rm with -r or -f)\n");
  auto d = user.Vrn({"--lang", "en", "permissions", "check", "--mode", "bypass", "touch x.txt"});
  EXPECT_TRUE(Has(d.out, "Action in mode bypass: refuse — deny rule bash(touch:*)")) << d.out;
  EXPECT_FALSE(fs::exists(user.Workdir() + "/x.txt"));
  auto p = user.Vrn({"permissions", "check", "--tool", "write", "--mode", "accept-edits", "../x"});
  EXPECT_TRUE(Has(p.out, "Класс: edit_outside")) << p.out;
  EXPECT_TRUE(Has(p.out, "Действие в режиме accept-edits: спросить")) << p.out;
  EXPECT_EQ(user.Vrn({"permissions", "check", "--mode", "sometimes", "ls"}).status, 1);
  EXPECT_EQ(user.Vrn({"permissions", "check", "--tool", "nope", "ls"}).status, 1);
  EXPECT_EQ(user.Vrn({"permissions", "check"}).status, 1);
}

// Runs vrn on a pseudo-terminal and answers each question ("Allow?" or the
// plan question) with the next of `answers`, as a user would type it.
struct PtyResult {
  int status = -1;
  std::string screen;  // everything vrn wrote to the terminal
  int questions = 0;
};

PtyResult RunOnPty(const Backend& backend, const User& user, std::vector<std::string> args,
                   std::vector<std::string> answers) {
  PtyResult res;
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + user.Home(),
                                  "XDG_CONFIG_HOME=" + user.Home() + "/.config", "VRN_BASE_URL=" + backend.Api(),
                                  "VRN_WEB_BASE=" + backend.Web(), "TERM=dumb", "LANG=C.UTF-8"};
  args.insert(args.begin(), Binary("vrn"));
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (::chdir(user.Workdir().c_str()) != 0) _exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) return res;
  size_t answered_at = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n > 0) {
      char buf[4096];
      ssize_t r = ::read(master, buf, sizeof buf);
      if (r <= 0) break;  // EIO once the child has gone
      res.screen.append(buf, static_cast<size_t>(r));
    }
    // A question ends with the prompt symbol and a blank.
    for (const char* q : {"Allow?", "Carry it out?"}) {
      size_t at = res.screen.find(q, answered_at);
      if (at != std::string::npos && res.screen.find("\u203a ", at) != std::string::npos) {
        std::string a = static_cast<size_t>(res.questions) < answers.size() ? answers[res.questions] : "n";
        a += "\n";
        (void)!::write(master, a.data(), a.size());
        ++res.questions;
        answered_at = res.screen.find("\u203a ", at) + 1;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(master);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

nlohmann::json ToolReply(const std::string& name, nlohmann::json args) {
  return {{"on", "chat"}, {"times", 1},
          {"reply", {{"tool_calls", nlohmann::json::array({{{"name", name}, {"arguments", args}}})}}}};
}

TEST_F(Permissions, QuestionsOnATerminalAndTheAlwaysGrant) {
  User user(backend_);
  for (const char* f : {"y.txt", "n.txt", "a.txt", "a2.txt"}) {
    ASSERT_EQ(backend_.Faults(ToolReply("bash", {{"command", std::string("touch ") + f}})), 200);
  }
  auto r = RunOnPty(backend_, user, {"--lang", "en", "touch", "some", "files"}, {"Y ", "no", "a"});
  EXPECT_EQ(r.status, 0) << r.screen;
  EXPECT_EQ(r.questions, 3) << r.screen;
  EXPECT_TRUE(Has(r.screen, "? Allow? [command]\r\n  $ touch y.txt\r\n  [y] yes  [n] no  [a] for the rest of "
                            "the session: touch \u203a "))
      << r.screen;
  EXPECT_TRUE(fs::exists(user.Workdir() + "/y.txt"));
  EXPECT_FALSE(fs::exists(user.Workdir() + "/n.txt"));
  EXPECT_TRUE(Has(r.screen, "Denied."));
  EXPECT_TRUE(fs::exists(user.Workdir() + "/a.txt"));
  EXPECT_TRUE(fs::exists(user.Workdir() + "/a2.txt"));  // granted: no fourth question
}

TEST_F(Permissions, PlanApprovalOnATerminal) {
  User user(backend_);
  ASSERT_EQ(backend_.Faults(ToolReply("exit_plan", {{"plan", "1. write p.txt"}})), 200);
  ASSERT_EQ(backend_.Faults(ToolReply("write", {{"path", "p.txt"}, {"content", "x"}})), 200);
  auto r = RunOnPty(backend_, user, {"--lang", "en", "--mode", "plan", "plan", "it"}, {"e"});
  EXPECT_EQ(r.status, 0) << r.screen;
  EXPECT_TRUE(Has(r.screen, "? The plan is ready. Carry it out?\r\n  1. write p.txt\r\n")) << r.screen;
  EXPECT_TRUE(Has(r.screen, "Mode: accept-edits")) << r.screen;
  EXPECT_EQ(r.questions, 1);
  EXPECT_TRUE(fs::exists(user.Workdir() + "/p.txt"));  // accept-edits: no question

  ASSERT_EQ(backend_.Faults(ToolReply("exit_plan", {{"plan", "2. nothing"}})), 200);
  auto n = RunOnPty(backend_, user, {"--lang", "en", "--mode", "plan", "plan", "again"}, {"n"});
  EXPECT_EQ(n.status, 0) << n.screen;
  EXPECT_TRUE(Has(n.screen, "the user did not approve the plan")) << n.screen;
}

}  // namespace
}  // namespace vrn::e2e
