/*
 * Tests the four commands through HandleSlash, using a Fixture whose runner has no backend. The
 * fixture's run_turn records each prompt, appends it as a user message and lets the test's turn
 * callback play the model, while read hands out queued answers. Rewind tests keep a real
 * checkpoint Store in a temporary directory and check file contents and history after the answer.
 * The review test builds a git repository with the git command and inspects the prompt sent.
 * Standard error is captured and compared word for word in the English locale.
 */
#include "cmd/conversation_cmds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/loop.h"
#include "checkpoint/store.h"
#include "cmd/cmd_test_util.h"
#include "cmd/repl.h"
#include "platform/writer.h"
#include "tools/registry.h"

namespace vrn::cmd {
namespace {

namespace sfs = std::filesystem;

wire::ChatMessage Msg(std::string role, std::string content) {
  wire::ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// A runner without a model; each turn is played by `turn`, which sees the
// runner as the command left it for the turn.
struct Fixture {
  // Declaration order matters: backend, out and err are built before the runner that uses them,
  // and env comes last because it refers to runner.
  NoBackend backend;
  FdWriter out{1}, err{2};
  agent::Runner runner{backend, DemoOptions(), Seams(out, err)};
  // Taken front first. Once empty, read returns nullopt, which Ask turns into an empty answer.
  std::deque<std::string> answers;  // what the user types at questions
  std::vector<std::string> prompts;  // the turns' prompts
  std::function<Result<void>(agent::Runner&)> turn;
  SlashEnv env{runner, nullptr, {}, "en", Context::Make()};

  Fixture() {
    env.read = [this]() -> std::optional<std::string> {
      if (answers.empty()) return std::nullopt;
      std::string a = answers.front();
      answers.pop_front();
      return a;
    };
    // Pushing the prompt as a user message stands for what a real turn records. A null turn means
    // a successful turn that adds no reply.
    env.run_turn = [this](const std::string& prompt) -> Result<void> {
      prompts.push_back(prompt);
      runner.History().push_back(Msg("user", prompt));
      return turn ? turn(runner) : Result<void>{};
    };
  }
  static agent::RunnerSeams Seams(Writer& o, Writer& e) {
    agent::RunnerSeams s;
    s.out = &o;
    s.err = &e;
    return s;
  }
  std::string Run(const std::string& line) {
    // Expects HandleSlash to report the line as handled, and returns everything written to
    // standard error meanwhile.
    return CaptureStderr([&] { EXPECT_TRUE(HandleSlash(env, line)) << line; });
  }
};

TEST(Compact, TooShortThenSummaryThenFailure) {
  Fixture f;
  auto& h = f.runner.History();
  h = {Msg("user", "hi"), Msg("assistant", "hello"), Msg("user", "more")};
  // Three messages are below the four that /compact needs.
  EXPECT_EQ(f.Run("/compact"), "Nothing to compact yet.\n");
  EXPECT_TRUE(f.prompts.empty());

  h.push_back(Msg("assistant", "ok"));
  const std::vector<wire::ChatMessage> before = h;
  bool quiet = false;
  // Runs inside the turn, while QuietTurn is in force, so it sees the runner as the command left
  // it.
  f.turn = [&](agent::Runner& r) -> Result<void> {
    // No tools offered and nothing written to the session log meanwhile.
    quiet = r.Seams().tools == nullptr && !r.Hooks().on_message;
    r.History().push_back(Msg("assistant", "SUMMARY"));
    return {};
  };
  // A hook set beforehand, so that giving it back can be observed.
  f.runner.Hooks().on_message = [](const wire::ChatMessage&) {};
  // 2 + 5 + 4 + 2 = 13 code points before: ~4; after, the note and the ack.
  std::string out = f.Run("/compact the   files now");
  EXPECT_TRUE(quiet);
  EXPECT_TRUE(f.runner.Hooks().on_message);  // given back
  ASSERT_EQ(f.prompts.size(), 1u);
  EXPECT_TRUE(f.prompts[0].starts_with("Summarize this conversation so that the work can continue"));
  EXPECT_TRUE(f.prompts[0].ends_with("Write in the language of the conversation.\nPay special attention to: the files now"))
      << f.prompts[0];
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].role, "user");
  EXPECT_EQ(h[0].content, "[Context was compacted with /compact. Summary of the conversation so far]\n\nSUMMARY");
  EXPECT_EQ(h[1].role, "assistant");
  EXPECT_EQ(h[1].content, "Context received, continuing from here.");
  const std::size_t after = SizeEstimate(h) / 3;
  // after is computed from the new history instead of written out, since the ack comes from the
  // catalogue.
  EXPECT_EQ(out, "Compacting the history into a summary…\nHistory compacted: ~4 → ~" + std::to_string(after) + " tok\n");

  // A failed turn, or one that ends without an answer, leaves the history as it was.
  h = before;
  // fail true returns an error. fail false succeeds but ends on a tool message. Both must restore
  // the history.
  for (bool fail : {true, false}) {
    f.turn = [&](agent::Runner& r) -> Result<void> {
      if (fail) return Fail("broken");
      r.History().push_back(Msg("tool", "half"));
      return {};
    };
    EXPECT_EQ(f.Run("/compact"),
              "Compacting the history into a summary…\nCould not compact the history; it was left as it was.\n");
    ASSERT_EQ(h.size(), before.size());
    EXPECT_EQ(h.back().content, "ok");
  }
}

class RewindCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrn-rewind-cmd-XXXXXX";
    // mkdtemp replaces the XXXXXX with a unique name and creates the directory.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    file_ = root_ + "/work/a.txt";
    sfs::create_directories(root_ + "/work");
    std::ofstream(file_) << "before";
  }
  void TearDown() override {
    std::error_code ec;
    sfs::remove_all(root_, ec);
  }
  // One turn that began with `hist_len` messages and changed the file.
  void OneTurn(ReplState& state, std::size_t hist_len) {
    // Each call opens a Store in the same ckpt directory and replaces state.ckpt. Begin records
    // hist_len, Save snapshots "before", and then the file is changed to "after".
    auto store = checkpoint::Store::New(root_ + "/ckpt");
    ASSERT_TRUE(store);
    state.ckpt = std::move(*store);
    state.ckpt->Begin("change a", hist_len);
    ASSERT_TRUE(state.ckpt->Save(file_));
    std::ofstream(file_) << "after";
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string root_, file_;
};

TEST_F(RewindCmd, OffNoneBadAndCancelled) {
  Fixture f;
  // Off without an active state, and still off with a state that has no store.
  EXPECT_EQ(f.Run("/rewind"), "Checkpoints are off in this run.\n");
  ReplState state;
  ActiveStateScope active(state);
  EXPECT_EQ(f.Run("/rewind"), "Checkpoints are off in this run.\n");
  OneTurn(state, 0);
  // With one recorded turn, 0 and 2 are out of range and x is not a number.
  for (const char* bad : {"/rewind 0", "/rewind 2", "/rewind x"}) EXPECT_EQ(f.Run(bad), "No such turn\n") << bad;
  // The list, then Enter: nothing happens.
  f.answers = {""};
  std::string out = f.Run("/rewind");
  EXPECT_TRUE(out.starts_with("   1  ")) << out;
  EXPECT_TRUE(out.ends_with("   1 files  change a\nTurn number to go back BEFORE (Enter cancels): ")) << out;
  // "n" cancels: the file keeps "after" and the turn stays recorded.
  f.answers = {"n"};
  EXPECT_EQ(f.Run("/rewind 1"), "[f] files only  [b] files and conversation  [n] cancel: Cancelled.\n");
  EXPECT_EQ(Read(file_), "after");
  EXPECT_EQ(state.ckpt->Turns().size(), 1u);
}

TEST_F(RewindCmd, FilesAndConversation) {
  Fixture f;
  ReplState state;
  ActiveStateScope active(state);
  auto& h = f.runner.History();
  h = {Msg("user", "one"), Msg("assistant", "1"), Msg("user", "change a"), Msg("assistant", "done")};
  OneTurn(state, 2);
  // Uppercase B matches once LowerTrim lowercases it.
  f.answers = {"B"};
  EXPECT_EQ(f.Run("/rewind 1"), "[f] files only  [b] files and conversation  [n] cancel:   restored " + file_ +
                                    "\nConversation truncated: 2 messages\nRewound to the state before turn 1\n");
  EXPECT_EQ(Read(file_), "before");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].content, "1");
  // The rewound turn is no longer listed.
  EXPECT_TRUE(state.ckpt->Turns().empty());

  // The history was rebuilt since the turn began: files only, and a word why.
  OneTurn(state, 6);
  f.answers = {"о"};  // Cyrillic o
  EXPECT_EQ(f.Run("/rewind 1"), "[f] files only  [b] files and conversation  [n] cancel:   restored " + file_ +
                                    "\nConversation left as is: the history was rebuilt since (/compact, /resume)\n"
                                    "Rewound to the state before turn 1\n");
  EXPECT_EQ(Read(file_), "before");
  EXPECT_EQ(h.size(), 2u);
}

TEST(ReviewPrompt, DiffInlineOrStatisticsAndUntrackedFiles) {
  const std::string head = "Review the following changes in the working directory (diff against main). Do not modify any file. ";
  std::string small = ReviewPrompt("main", "+x", 2, "", "new.txt\nother.txt");
  EXPECT_TRUE(small.starts_with(head)) << small;
  EXPECT_TRUE(small.ends_with("Be concrete; skip style nits.\n\n```diff\n+x\n```\n\nUntracked (new) files, not in the diff — read them if relevant:\nnew.txt\nother.txt\n"))
      << small;
  const std::string big_diff(200000, 'x');
  // 200 000 bytes is over the 122 880 limit, so the statistics replace the diff.
  std::string big = ReviewPrompt("main", big_diff, big_diff.size(), " a | 2 +-", "");
  EXPECT_EQ(big.find("xxxx"), std::string::npos);
  EXPECT_TRUE(big.ends_with("The diff is too large to include (200000 bytes). Here is `git diff --stat`; read the changed "
                            "files yourself:\n\n a | 2 +-\n"))
      << big;
  // Exactly at the limit the diff is still included.
  EXPECT_NE(ReviewPrompt("HEAD", std::string(0x1E000, 'y'), 0x1E000, "", "").find("```diff\nyyy"), std::string::npos);
}

// /review in a real repository: the diff (or, when too large, its
// statistics) and the untracked files reach the prompt, and the editing
// tools are hidden for the turn only.
TEST(ReviewCmd, HidesTheEditingToolsAndSendsTheChanges) {
  char tmpl[] = "/tmp/vrn-review-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The -c options give an identity per command, so the commit works without git configuration.
  const std::string git = "git -C '" + dir + "' -c user.email=t@example.com -c user.name=t ";
  std::ofstream(dir + "/big.txt") << "first\n";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add big.txt && " + git + "commit -q -m init").c_str()), 0);
  {
    std::ofstream big(dir + "/big.txt");
    // 20 000 numbered lines make a diff well over 122 880 bytes, forcing the statistics path.
    for (int i = 0; i < 20000; ++i) big << "line number " << i << "\n";
  }
  std::ofstream(dir + "/new.txt") << "untracked\n";

  Fixture f;
  f.runner.Options().cwd = dir;
  tools::Registry registry = tools::Registry::Default();
  f.runner.Seams().tools = &registry;
  ReplState state;
  state.registry = &registry;
  ActiveStateScope active(state);
  bool hidden = false;
  std::string label;
  f.turn = [&](agent::Runner&) -> Result<void> {
    // Get returns nothing for hidden tools, while read stays visible.
    hidden = !registry.Get("write") && !registry.Get("edit") && !registry.Get("bash") && registry.Get("read");
    label = state.label;
    return {};
  };
  // A successful turn leaves only the closing newline on standard error.
  EXPECT_EQ(f.Run("/review"), "\n");
  EXPECT_TRUE(hidden);
  EXPECT_EQ(label, "/review HEAD");
  // All three editing tools are visible again after the command.
  EXPECT_TRUE(registry.Get("write") && registry.Get("edit") && registry.Get("bash"));
  ASSERT_EQ(f.prompts.size(), 1u);
  const std::string& big = f.prompts[0];
  EXPECT_NE(big.find("(diff against HEAD). Do not modify any file."), std::string::npos);
  EXPECT_NE(big.find("The diff is too large to include ("), std::string::npos) << big.substr(0, 2000);
  EXPECT_NE(big.find("big.txt | "), std::string::npos);
  EXPECT_EQ(big.find("line number 19999"), std::string::npos);
  EXPECT_TRUE(big.ends_with("\nUntracked (new) files, not in the diff — read them if relevant:\nnew.txt\n"));

  // A one-line change keeps the diff small enough to be inlined.
  std::ofstream(dir + "/big.txt") << "second\n";
  EXPECT_EQ(f.Run("/review HEAD"), "\n");
  ASSERT_EQ(f.prompts.size(), 2u);
  EXPECT_NE(f.prompts[1].find("```diff\ndiff --git a/big.txt b/big.txt\n"), std::string::npos) << f.prompts[1];
  EXPECT_NE(f.prompts[1].find("-first\n+second\n```\n"), std::string::npos) << f.prompts[1];
  std::error_code ec;
  sfs::remove_all(dir, ec);
}

TEST(Init, NeedsTheWriteTool) {
  Fixture f;
  // The Fixture's runner has no tools seam, so /init refuses before any turn.
  EXPECT_EQ(f.Run("/init"), "/init needs the write tool (no --no-tools)\n");
  EXPECT_TRUE(f.prompts.empty());
}

}  // namespace
}  // namespace vrn::cmd
