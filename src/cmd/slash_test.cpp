/*
 * Tests the slash-command layer through its public entry points. SlashComplete and SlashSuggest
 * are checked against tables of typed lines and cursor offsets, HandleSlash against the exact text
 * it writes to standard error, and the model-list parser and session-time formatter against small
 * fixed inputs. Each test that fills the shared model cache with SetModelCache empties it again
 * before returning, because later completions of "/model " read that cache. The HandleSlash table
 * builds a fresh Fixture per case, so a command that changes the runner, such as /clear or /model,
 * cannot leak into the next case.
 */
#include "cmd/cmd_test_util.h"
#include "cmd/slash.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/loop.h"
#include "client/models.h"
#include "platform/writer.h"

namespace vrn::cmd {
namespace {

using Strings = std::vector<std::string>;

// Each row gives the typed line, the cursor as a byte offset, the expected candidates in byte
// order, and the offset where the replaced text begins.
TEST(SlashComplete, Table) {
  struct Case {
    std::string line;
    std::size_t cursor;
    Strings candidates;
    // The loop compares this only for rows that expect candidates, so rows with no candidates need
    // not agree on the offset.
    std::ptrdiff_t start;
  };
  // Trace of "/mode a" with cursor 7: the command word is /mode, the typed argument "a" starts at
  // offset 6, and both mode names beginning with "a" come back with start 6. "/mode auto" matches
  // auto exactly, and that exact match is dropped, so nothing remains.
  const Case cases[] = {
      {"/mo", 3, {"/mode", "/model"}, 0},
      {"/mode a", 7, {"accept-edits", "auto"}, 6},
      {"/mode auto", 10, {}, 6},  // an exact match is dropped
      {"/mode auto ", 11, {}, 11},  // only the first argument is completed
      {"/mode auto x", 12, {}, 12},
      {"/MODE a", 7, {"accept-edits", "auto"}, 6},  // the command is looked up lower-cased
      {"/MO", 3, {}, 3},  // the typed word itself is matched case-sensitively
      {"/mo tail", 3, {"/mode", "/model"}, 0},  // only the text before the cursor counts
      {"/thinking ", 10, {"off", "on"}, 10},
      {"/permissions r", 14, {"remove"}, 13},
      {"/c", 2, {"/clear", "/compact", "/cost"}, 0},  // aliases complete
      {"/y", 2, {"/yolo"}, 0},            // mode shortcuts complete
      {"/status x", 9, {}, 9},            // no arguments
      {"/model ", 7, {}, 7},              // no catalogue fetched yet
      {"hello /mo", 9, {}, 9},
      {"", 0, {}, 0},
  };
  for (const Case& c : cases) {
    ui::Completion got = SlashComplete(c.line, c.cursor);
    EXPECT_EQ(got.candidates, c.candidates) << c.line;
    if (!c.candidates.empty()) {
      EXPECT_EQ(got.start, c.start) << c.line;
    }
  }
}

// The bare "/" matches every command word, including aliases such as /? and /quit and the mode
// shortcuts, and the result must be sorted.
TEST(SlashComplete, EveryCommandWordStartingWithASlash) {
  Strings all = SlashComplete("/", 1).candidates;
  for (const char* want : {"/?", "/help", "/model", "/mode", "/new", "/cost", "/exit", "/quit", "/yolo", "/edits", "/mcp",
                           "/compact", "/resume", "/rewind", "/review", "/init"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), want), all.end()) << want;
  }
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST(SlashComplete, McpTakesTools) {
  EXPECT_EQ(SlashComplete("/mcp t", 6).candidates, (Strings{"tools"}));
  EXPECT_TRUE(SlashComplete("/mcp tools ", 11).candidates.empty());
}

// Byte order puts "Other" (uppercase O) before the lowercase ids. "/model d" keeps only
// case-sensitive matches, so "Other" is left out there.
TEST(SlashComplete, ModelIdsAfterAFetch) {
  SetModelCache({"demo", "deep-x", "Other"});
  EXPECT_EQ(SlashComplete("/model d", 8).candidates, (Strings{"deep-x", "demo"}));
  EXPECT_EQ(SlashComplete("/model ", 7).candidates, (Strings{"Other", "deep-x", "demo"}));
  // Emptying the cache restores the "no catalogue fetched" state that other tests expect.
  SetModelCache({});
}

TEST(SlashSuggest, CommandWords) {
  // Collects only the suggestion texts, so whole lists can be compared in one expectation.
  auto texts = [](const ui::SuggestionList& l) {
    Strings out;
    for (const auto& s : l.items) out.push_back(s.text);
    return out;
  };
  // /c: /clear and /compact (the alias /cost is not suggested).
  ui::SuggestionList c = SlashSuggest("/c", 2, "en");
  ASSERT_EQ(texts(c), (Strings{"/clear", "/compact"}));
  EXPECT_EQ(c.items[0].hint, "start over (history is cleared)");
  // /clear takes no arguments, so accepting it submits the line at once.
  EXPECT_TRUE(c.items[0].submit);
  EXPECT_EQ(c.start, 0);

  // A command with arguments shows them before the help and does not submit;
  // a shortcut shows its mode's description.
  ui::SuggestionList p = SlashSuggest("/P", 2, "en");
  ASSERT_EQ(texts(p), (Strings{"/permissions", "/plan"}));
  EXPECT_EQ(p.items[0].hint, "[allow|ask|deny|remove <rule>] — permission rules: show, add, remove");
  EXPECT_FALSE(p.items[0].submit);
  EXPECT_EQ(p.items[1].hint, "read-only: investigate and propose a plan");
  EXPECT_TRUE(p.items[1].submit);
  // Typed out in full, Enter runs it (bare /permissions lists the rules).
  ui::SuggestionList full = SlashSuggest("/permissions", 12, "en");
  ASSERT_EQ(full.items.size(), 1u);
  EXPECT_TRUE(full.items[0].submit);

  // Table order, then the four shortcuts in theirs; /bypass and /yolo are not offered.
  EXPECT_EQ(texts(SlashSuggest("/", 1, "en")),
            (Strings{"/help", "/model", "/mode", "/clear", "/compact", "/resume", "/rewind", "/review", "/permissions", "/mcp",
                     "/init", "/status", "/usage", "/diff", "/thinking", "/login", "/logout", "/exit", "/plan",
                     "/default", "/edits", "/auto"}));
  // In "/m" the second item is /mode, after /model; its hint is the synopsis followed by the
  // Russian help text.
  EXPECT_EQ(SlashSuggest("/m", 2, "ru").items[1].hint,
            "[name] — режим разрешений: plan, default, accept-edits, auto, bypass");
  EXPECT_TRUE(SlashSuggest("hello", 5, "en").items.empty());
  EXPECT_TRUE(SlashSuggest("/zzz", 4, "en").items.empty());
}

TEST(SlashSuggest, Arguments) {
  ui::SuggestionList m = SlashSuggest("/mode a", 7, "en");
  ASSERT_EQ(m.items.size(), 2u);
  EXPECT_EQ(m.items[0], (ui::Suggestion{"accept-edits",
                                        "edits inside the working directory without asking, commands still ask", true}));
  EXPECT_EQ(m.items[1].text, "auto");
  EXPECT_EQ(m.start, 6);
  EXPECT_TRUE(SlashSuggest("/mode auto", 10, "en").items.empty());
  EXPECT_TRUE(SlashSuggest("/mode auto ", 11, "en").items.empty());

  // The four /permissions subcommands carry no hint, and none submits, since a rule has to follow.
  ui::SuggestionList perm = SlashSuggest("/permissions ", 13, "en");
  ASSERT_EQ(perm.items.size(), 4u);
  for (const auto& s : perm.items) {
    EXPECT_FALSE(s.submit) << s.text;  // a rule follows
    EXPECT_EQ(s.hint, "");
  }
  ui::SuggestionList th = SlashSuggest("/thinking ", 10, "en");
  ASSERT_EQ(th.items.size(), 2u);
  EXPECT_TRUE(th.items[0].submit);
}

// Writes to descriptors 1 and 2, has no gate (as with --no-tools), a reader that always returns
// nothing, and a fresh context. run_turn stays empty, so any turn runs under that context.
struct Fixture {
  NoBackend backend;
  FdWriter out{1}, err{2};
  agent::Runner runner{backend, DemoOptions(), SeamsOf(out, err)};
  SlashEnv env{runner, nullptr, [] { return std::optional<std::string>(); }, "en", Context::Make()};
};

TEST(HandleSlash, WhatIsACommandAndWhatGoesToTheModel) {
  struct Case {
    std::string line;
    bool taken;
    std::string err;  // expected on standard error (exactly), when taken
  };
  // "/foo a b" has three words and is still rejected as a command, while "/foo a b c" has four and
  // goes to the model. /exit is matched only as the exact line, so "/Exit" becomes an unknown
  // command.
  const Case cases[] = {
      {"/foo", true, "Unknown command (see /help): /foo\n"},
      {"/foo a b", true, "Unknown command (see /help): /foo\n"},
      {"/foo a b c", false, ""},  // four words: a prompt
      {"/usr/bin/env python3 x", false, ""},  // a path is no command word
      {"/Exit", true, "Unknown command (see /help): /exit\n"},  // /exit is only the exact line
      {"/Foo_bar", false, ""},
      {"   ", false, ""},
      {"/mode", true, "Tools are off (--no-tools): modes do not apply\n"},
      {"/YOLO now", true, "Tools are off (--no-tools): modes do not apply\n"},
      {"/thinking", true, "Reasoning is not shown in plain mode (--plain).\n"},
      {"/CLEAR", true, "History cleared, a new session started.\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    bool taken = false;
    // Commands write only to standard error, so capturing it sees all of their output.
    std::string err = CaptureStderr([&] { taken = HandleSlash(f.env, c.line); });
    EXPECT_EQ(taken, c.taken) << c.line;
    if (c.taken) {
      EXPECT_EQ(err, c.err) << c.line;
    }
  }
}

TEST(HandleSlash, HelpListsTheTableAndModelSwitchesWithoutACatalogue) {
  Fixture f;
  std::string help = CaptureStderr([&] { HandleSlash(f.env, "/HELP"); });
  EXPECT_NE(help.find("  /help, /?                list commands\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  /permissions [allow|ask|deny|remove <rule>] permission rules"), std::string::npos) << help;
  EXPECT_NE(help.find("  /usage, /cost            tokens spent in this session\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  /rewind [n]              restore files (and optionally the conversation) to the state before a turn\n"),
            std::string::npos) << help;
  EXPECT_NE(help.find("  /resume [n]              go back to an earlier session\n"), std::string::npos) << help;
  EXPECT_TRUE(help.ends_with("  shortcuts: /plan /default /edits /auto /bypass\n")) << help;

  // No REPL, so no base URL: any name is taken as it is.
  std::string set = CaptureStderr([&] { HandleSlash(f.env, "/model Some-Model"); });
  EXPECT_EQ(set, "Model: Some-Model\n");
  EXPECT_EQ(f.runner.Options().model, "Some-Model");
  // With a catalogue, a name matches ignoring case and takes the listed form.
  SetModelCache({"alpha", "Beta"});
  std::string beta = CaptureStderr([&] { HandleSlash(f.env, "/model BETA"); });
  EXPECT_EQ(beta, "Model: Beta\n");
  std::string bad = CaptureStderr([&] { HandleSlash(f.env, "/model gamma"); });
  EXPECT_EQ(bad, "No such model. Available: alpha, Beta\n");
  // The rejected "gamma" leaves the previously chosen model in place.
  EXPECT_EQ(f.runner.Options().model, "Beta");
  SetModelCache({});

  // /cost is an alias of /usage; a fresh runner reports zero requests and tokens.
  std::string usage = CaptureStderr([&] { HandleSlash(f.env, "/cost"); });
  EXPECT_EQ(usage,
            "Session usage\n  model requests         0\n  input tokens           0\n  output tokens          0\n"
            "  total tokens           0\n  Account quota and balance require browser login (DPoP).\n");
}

// Every word that completion offers as a shortcut must be accepted by HandleMode, which keeps the
// two lists in step. A null gate and an empty reader are enough, and the captured output is
// ignored.
TEST(HandleSlash, EveryCompletedShortcutIsTakenByTheModeCommands) {
  const LineReader none = [] { return std::optional<std::string>(); };
  for (std::string_view word : ModeShortcutWords()) {
    std::string err = CaptureStderr([&] { EXPECT_TRUE(HandleMode(nullptr, none, {std::string(word)}, "en")) << word; });
  }
}

// Plain strings and objects with a non-empty id are kept, and "enabled": false drops an entry.
// Empty ids, numbers and objects without an id are skipped. Input that is not an object with a
// "data" array fails.
TEST(ParseModelList, Shapes) {
  auto ids = client::ParseModelList(
      R"({"data":["a","",{"id":"b"},{"id":"c","enabled":false},{"id":"d","enabled":true},{"id":""},7,{"x":1}]})");
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, (Strings{"a", "b", "d"}));
  for (const char* bad : {"", "[]", "{}", R"({"data":{}})", "not json"}) {
    EXPECT_FALSE(client::ParseModelList(bad)) << bad;
  }
}

// 245 s is 4 m 5 s. 3723 s is 1 h, 2 m, 3 s. Once hours appear, zero minutes and seconds are still
// written, as "1h0m0s" shows.
TEST(FormatSessionTime, Table) {
  EXPECT_EQ(FormatSessionTime(std::chrono::seconds(0)), "0s");
  EXPECT_EQ(FormatSessionTime(std::chrono::seconds(45)), "45s");
  EXPECT_EQ(FormatSessionTime(std::chrono::seconds(245)), "4m5s");
  EXPECT_EQ(FormatSessionTime(std::chrono::seconds(3723)), "1h2m3s");
  EXPECT_EQ(FormatSessionTime(std::chrono::seconds(3600)), "1h0m0s");
}

}  // namespace
}  // namespace vrn::cmd
