/*
 * Tests the demo model end to end through ParseChatCall requests built as JSON: pattern
 * recognition in both languages, deterministic call ids, refusing tools the request does not
 * offer, the Markdown answers, summaries of tool results, bench sizes, and streaming. Each test
 * plans or streams an answer and inspects the finished DemoAnswer or the joined deltas.
 */
#include "demo_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vrn::backend {
namespace {

using json = nlohmann::json;

// Every tool name Recognise can produce, so by default no call is refused for lack of a tool.
const std::vector<std::string> kAllTools = {"ls", "read", "write", "edit", "bash", "glob", "grep", "web_fetch"};

// Builds a chat request body; tools are listed as function entries by name, and "tools" is left
// out entirely when the list is empty.
ChatCall CallOf(json messages, const std::vector<std::string>& tools = kAllTools) {
  json body = {{"model", "demo"}, {"messages", std::move(messages)}};
  json t = json::array();
  for (const auto& name : tools) t.push_back({{"type", "function"}, {"function", {{"name", name}}}});
  if (!tools.empty()) body["tools"] = t;
  auto c = ParseChatCall(body.dump(), std::nullopt);
  // A parse failure is reported with its message, and the dereference below then fails the test.
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

ChatCall Prompt(const std::string& text, const std::vector<std::string>& tools = kAllTools) {
  // A system message first, so the planner has to find the user message rather than take the first
  // one.
  return CallOf(json::array({{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", text}}}),
                 tools);
}

TEST(DemoModel, RecognisesPlainRequestsInEnglishAndRussian) {
  struct Case {
    std::string prompt;
    std::string tool;
    json args;
  };
  // Arguments are compared as whole JSON objects, so any extra or missing key fails the case;
  // "Show me all files in src/" keeps its slash because only . , ! and ? are stripped.
  const std::vector<Case> cases = {
      {"list the files", "ls", json::object()},
      {"Show me all files in src/", "ls", {{"path", "src/"}}},
      {"ls docs", "ls", {{"path", "docs"}}},
      {"покажи файлы", "ls", json::object()},
      {"Список файлов в папке src", "ls", {{"path", "src"}}},
      {"read README.md", "read", {{"path", "README.md"}}},
      {"Please read the file `src/Main.cpp`.", "read", {{"path", "src/Main.cpp"}}},
      {"прочитай файл notes.txt", "read", {{"path", "notes.txt"}}},
      {"write notes.txt with text Hello World", "write", {{"path", "notes.txt"}, {"content", "Hello World"}}},
      {"create a file a/b.txt with content \"two words\"", "write", {{"path", "a/b.txt"}, {"content", "two words"}}},
      {"write hello to out.txt", "write", {{"path", "out.txt"}, {"content", "hello"}}},
      {"Запиши в файл заметки.txt текст Привет, мир", "write", {{"path", "заметки.txt"}, {"content", "Привет, мир"}}},
      {"создай файл x.md с текстом # Заголовок", "write", {{"path", "x.md"}, {"content", "# Заголовок"}}},
      {"replace foo with bar in main.go", "edit", {{"old_string", "foo"}, {"new_string", "bar"}, {"path", "main.go"}}},
      {"замени старое на новое в файле a.txt", "edit", {{"old_string", "старое"}, {"new_string", "новое"}, {"path", "a.txt"}}},
      {"run ls -la", "bash", {{"command", "ls -la"}}},
      {"Run the command `make test`", "bash", {{"command", "make test"}}},
      {"выполни команду echo Привет", "bash", {{"command", "echo Привет"}}},
      {"запусти git status", "bash", {{"command", "git status"}}},
      {"search for TODO", "grep", {{"pattern", "TODO"}}},
      {"grep func Main", "grep", {{"pattern", "func Main"}}},
      {"find `Run\\(` in the code", "grep", {{"pattern", "Run\\("}}},
      {"найди TODO в файлах", "grep", {{"pattern", "TODO"}}},
      {"поищи строку Привет", "grep", {{"pattern", "Привет"}}},
      {"find files **/*.h", "glob", {{"pattern", "**/*.h"}}},
      {"Find all files named *.md", "glob", {{"pattern", "*.md"}}},
      {"найди файлы *.go", "glob", {{"pattern", "*.go"}}},
      {"fetch http://127.0.0.1:8080/page", "web_fetch", {{"url", "http://127.0.0.1:8080/page"}}},
      {"загрузи страницу example.com/docs", "web_fetch", {{"url", "example.com/docs"}}},
  };
  for (const Case& c : cases) {
    DemoAnswer a = PlanDemoAnswer(Prompt(c.prompt));
    // Exactly one call per recognised prompt, printing the content when a prompt falls through to
    // a text answer.
    ASSERT_EQ(a.calls.size(), 1u) << c.prompt << "\n" << a.content;
    EXPECT_EQ(a.calls[0].name, c.tool) << c.prompt;
    EXPECT_EQ(json::parse(a.calls[0].arguments), c.args) << c.prompt;
    EXPECT_TRUE(a.calls[0].id.starts_with("call_"));
    EXPECT_EQ(a.finish_reason, "tool_calls");
    EXPECT_TRUE(a.content.empty());
    EXPECT_FALSE(a.reasoning.empty());
  }
}

// Two separate plans of the same request must agree on call id and on general-answer text.
TEST(DemoModel, IsDeterministic) {
  auto a = PlanDemoAnswer(Prompt("read README.md"));
  auto b = PlanDemoAnswer(Prompt("read README.md"));
  EXPECT_EQ(a.calls[0].id, b.calls[0].id);
  EXPECT_EQ(PlanDemoAnswer(Prompt("what is love")).content, PlanDemoAnswer(Prompt("what is love")).content);
}

TEST(DemoModel, CallsOnlyToolsTheRequestOffers) {
  // Only ls and read are offered, so "run make" must become text naming `bash` and showing the
  // command it would run.
  DemoAnswer a = PlanDemoAnswer(Prompt("run make", {"ls", "read"}));
  EXPECT_TRUE(a.calls.empty());
  EXPECT_EQ(a.finish_reason, "stop");
  EXPECT_NE(a.content.find("`bash`"), std::string::npos);
  EXPECT_NE(a.content.find("$ make"), std::string::npos);
  // With no tools offered at all, even a recognised request calls nothing.
  DemoAnswer none = PlanDemoAnswer(Prompt("list the files", {}));
  EXPECT_TRUE(none.calls.empty());
}

TEST(DemoModel, OtherPromptsGetMarkdownInTheirLanguage) {
  DemoAnswer en = PlanDemoAnswer(Prompt("How do I write a parser?"));
  EXPECT_TRUE(en.calls.empty());
  EXPECT_TRUE(en.content.starts_with("## Demo answer\n"));
  EXPECT_NE(en.content.find("\n- "), std::string::npos);
  EXPECT_NE(en.content.find("```text\n"), std::string::npos);
  EXPECT_NE(en.content.find("demo"), std::string::npos);
  DemoAnswer ru = PlanDemoAnswer(Prompt("Как написать парсер?"));
  EXPECT_TRUE(ru.content.starts_with("## Демо-ответ\n"));
  // A prompt holding a fence cannot close the answer's own fence.
  DemoAnswer fenced = PlanDemoAnswer(Prompt("look: ```rm -rf```"));
  EXPECT_NE(fenced.content.find("````text\n"), std::string::npos);
  // A very long prompt is not matched against the patterns.
  DemoAnswer longp = PlanDemoAnswer(Prompt("run " + std::string(100000, 'x')));
  EXPECT_TRUE(longp.calls.empty());
}

TEST(DemoModel, SummarisesToolResults) {
  json msgs = json::array({
      {{"role", "user"}, {"content", "list the files"}},
      {{"role", "assistant"},
       {"content", ""},
       {"tool_calls", {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "ls"}, {"arguments", "{}"}}}}}}},
      {{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "ls"}, {"content", "a.txt\nsrc/\nb"}},
  });
  DemoAnswer a = PlanDemoAnswer(CallOf(msgs));
  EXPECT_TRUE(a.calls.empty());
  EXPECT_EQ(a.finish_reason, "stop");
  EXPECT_TRUE(a.content.starts_with("### Tool results\n")) << a.content;
  // The ls call's arguments are "{}", so its summary is "ls ."; the output has two newlines and no
  // final one, giving 3 lines.
  EXPECT_NE(a.content.find("- `ls .` — 3 lines"), std::string::npos) << a.content;
  EXPECT_NE(a.content.find("```text\na.txt\nsrc/\nb\n```"), std::string::npos) << a.content;
  EXPECT_NE(a.content.find("Done: every call succeeded."), std::string::npos);

  // An error result with a Russian user prompt: the answer language follows the last user message,
  // and the failure is reported.
  msgs[2]["content"] = "error: no such file";
  msgs[0]["content"] = "покажи файлы";
  DemoAnswer ru = PlanDemoAnswer(CallOf(msgs));
  EXPECT_TRUE(ru.content.starts_with("### Результаты инструментов")) << ru.content;
  EXPECT_NE(ru.content.find("ошибка"), std::string::npos);
}

TEST(DemoModel, BenchAnswersAreAsLongAsAsked) {
  DemoAnswer a = PlanDemoAnswer(Prompt("bench 3"));
  EXPECT_TRUE(a.bench);
  EXPECT_EQ(a.content.size(), 3u * 1024);
  // A huge number is capped at 16384 KiB.
  EXPECT_EQ(PlanDemoAnswer(Prompt("bench 999999999")).content.size(), 16384u * 1024);
}

TEST(DemoModel, StreamsSmallPiecesThatAddUpToTheAnswer) {
  ChatCall c = Prompt("write notes.txt with text Привет");
  DemoAnswer want = PlanDemoAnswer(c);
  // Zero pace, so Next never sleeps and the test runs at full speed.
  DemoModel model(DemoOptions{std::chrono::milliseconds(0)});
  auto ctx = Context::Make();
  auto gen = model.Start(ctx, c);
  ASSERT_TRUE(gen);
  std::string reasoning, args, finish;
  std::optional<wire::Usage> usage;
  int pieces = 0;
  for (;;) {
    auto d = (*gen)->Next(*ctx);
    ASSERT_TRUE(d);
    if (!*d) break;
    ++pieces;
    // Pieces are five code points, at most four bytes each.
    EXPECT_LE((*d)->reasoning.size(), 5u * 4);
    reasoning += (*d)->reasoning;
    for (const auto& tc : (*d)->tool_calls) {
      EXPECT_EQ(tc.index, 0);
      if (!tc.name.empty()) {
        // Only the head delta carries a name, and its id must match the planned call's.
        EXPECT_EQ(tc.id, want.calls[0].id);
      }
      args += tc.arguments;
      EXPECT_LE(tc.arguments.size(), 5u * 4);
    }
    if (!(*d)->finish_reason.empty()) finish = (*d)->finish_reason;
    if ((*d)->usage) usage = (*d)->usage;
  }
  // The reasoning alone is long enough to need more than ten pieces.
  EXPECT_GT(pieces, 10);
  EXPECT_EQ(reasoning, want.reasoning);
  EXPECT_EQ(args, want.calls[0].arguments);
  EXPECT_EQ(finish, "tool_calls");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->total_tokens, usage->prompt_tokens + usage->completion_tokens);

  // A cancelled context ends the generation with its error.
  auto gen2 = model.Start(ctx, c);
  ctx->Cancel();
  EXPECT_FALSE((*gen2)->Next(*ctx));
}

}  // namespace
}  // namespace vrn::backend
