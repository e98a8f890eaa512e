/*
 * Tests three pieces of the REPL support. RepairHistory appends a reply for each tool call that an
 * assistant message left unanswered. FdLineSource reads lines from a descriptor, here fed by a
 * pipe. AccountLine formats the banner's account line in the chosen locale. The helpers Msg and
 * Calls write chat messages straight into the runner's history, so each test sets up the exact
 * conversation it checks.
 */
#include "cmd/cmd_test_util.h"
#include "cmd/repl.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "agent/loop.h"
#include "platform/writer.h"

namespace vrn::cmd {
namespace {

// An empty call_id gives a message that answers no tool call.
wire::ChatMessage Msg(std::string role, std::string content, std::string call_id = "") {
  wire::ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.tool_call_id = std::move(call_id);
  return m;
}

wire::ChatMessage Calls(std::vector<std::string> ids) {
  wire::ChatMessage m = Msg("assistant", "");
  // Each call names the bash function with empty JSON arguments; the repaired reply checked below
  // copies that function name.
  for (auto& id : ids) m.tool_calls.push_back(wire::ToolCall{id, "function", {"bash", "{}"}});
  return m;
}

TEST(RepairHistory, AnswersTheCallsAnInterruptedTurnLeftOpen) {
  NoBackend backend;
  FdWriter out(1), err(2);
  agent::Runner runner(backend, agent::RunnerOptions{}, SeamsOf(out, err));
  std::vector<wire::ChatMessage> logged;
  runner.Hooks().on_message = [&](const wire::ChatMessage& m) { logged.push_back(m); };

  auto& h = runner.History();
  // The assistant opened calls a, b and c, but only a was answered. Repair therefore appends two
  // replies, b then c, after index 2, which makes five messages.
  h = {Msg("user", "go"), Calls({"a", "b", "c"}), Msg("tool", "done", "a")};
  EXPECT_EQ(RepairHistory(runner), 2u);
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[3].tool_call_id, "b");
  EXPECT_EQ(h[4].tool_call_id, "c");
  EXPECT_EQ(h[4].content, "error: interrupted by the user");
  EXPECT_EQ(h[4].name, "bash");
  // The on_message hook receives each repaired reply, just as it does for any other message.
  EXPECT_EQ(logged.size(), 2u);  // the session log sees them too

  // Nothing to do: a closed round, a plain answer, an empty conversation.
  EXPECT_EQ(RepairHistory(runner), 0u);
  h = {Msg("user", "go"), Msg("assistant", "hi")};
  EXPECT_EQ(RepairHistory(runner), 0u);
  h.clear();
  EXPECT_EQ(RepairHistory(runner), 0u);
  // A round whose calls got no reply at all is repaired too: one reply, for x.
  h = {Msg("user", "go"), Calls({"x"})};
  EXPECT_EQ(RepairHistory(runner), 1u);
  EXPECT_EQ(h.back().tool_call_id, "x");
}

TEST(FdLineSource, LinesThenTheUnterminatedRestThenEndOfInput) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The "\r\n" loses its carriage return, the blank line stays a line, the Cyrillic bytes pass
  // through whole, and "last" has no newline and is returned once the pipe is closed.
  const std::string text = "first\r\n\nпривет\nlast";
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  FdLineSource src(p[0]);
  for (const char* want : {"first", "", "привет", "last"}) {
    auto line = src.ReadLine(nullptr);
    ASSERT_TRUE(line) << line.error().Message();
    EXPECT_EQ(*line, want);
  }
  auto end = src.ReadLine(nullptr);
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is<ui::EndOfInput>(end.error()));
  // End of input is reported again on every read after it.
  EXPECT_FALSE(src.ReadLine(nullptr));
  ::close(p[0]);
}

TEST(FdLineSource, ACancelEndsAWaitAndKeepsWhatWasBuffered) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  FdLineSource src(p[0]);
  ASSERT_EQ(::write(p[1], "par", 3), 3);
  auto ctx = Context::Make();
  // Cancels after 30 ms, while ReadLine waits for the newline that "par" lacks.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ctx->Cancel();
  });
  auto cancelled = src.ReadLine(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is<Cancelled>(cancelled.error()));
  // The cancelled read kept "par" buffered, so the next read joins it with "tial" to give
  // "partial".
  ASSERT_EQ(::write(p[1], "tial\n", 5), 5);
  auto line = src.ReadLine(nullptr);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "partial");
  ::close(p[1]);
  ::close(p[0]);
}

TEST(AccountLine, KeyAndSession) {
  auth::Creds key;
  key.mode = "key";
  EXPECT_EQ(AccountLine(key, client::kChannelBalance, "demo", "en"), "API key · channel: balance · demo");
  auth::Creds session;
  session.mode = "session";
  session.user_id = "u-7";
  EXPECT_EQ(AccountLine(session, client::kChannelSubscription, "m", "ru"), "аккаунт id u-7 · канал: подписка · m");
  session.user_id.clear();
  // A session with no user_id is described the same way as an API key.
  EXPECT_EQ(AccountLine(session, client::kChannelSubscription, "m", "en"), "API key · channel: subscription · m");
}

}  // namespace
}  // namespace vrn::cmd
