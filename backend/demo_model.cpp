/*
 * Plans and streams the built-in demo model's answers. PlanDemoAnswer reads the end of the
 * conversation and picks one case: trailing tool messages get a Markdown summary, "bench N" gets
 * filler text, a prompt matching one of the ordered RE2 patterns becomes a tool call (or a text
 * explanation when that tool is not offered), and anything else gets a general overview. The
 * language is Russian whenever the prompt holds a Cyrillic letter. DemoGeneration then replays the
 * finished DemoAnswer as deltas in a fixed phase order, pausing between pieces, and
 * DemoModel::Start chains the two.
 */
#include "demo_model.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "platform/crypto.h"
#include "platform/strings.h"
#include "platform/text.h"

namespace vrn::backend {

namespace {

using json = nlohmann::json;

// Prompts longer than this are not matched against the request patterns;
// they get the general answer.
constexpr std::size_t kMaxPatternInput = 2000;
// "bench N" is capped at this many kilobytes.
constexpr long kMaxBenchKiB = 16384;

// True as soon as one code point lies in the Cyrillic block, so a single Russian letter anywhere
// makes the whole answer Russian.
bool HasCyrillic(std::string_view s) {
  for (char32_t cp : text::Codepoints(s)) {
    if (cp >= 0x0400 && cp <= 0x04FF) return true;
  }
  return false;
}

// Lower case for ASCII and Russian letters. Byte offsets are kept: every
// letter changed keeps its UTF-8 length, so a match found in the lowered text
// can be cut out of the original.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : text::Codepoints(s)) {
    if (cp >= 'A' && cp <= 'Z') {
      // ASCII only: 'A' (65) + 32 gives 'a' (97), one byte in and out.
      cp += 32;
    } else if (cp >= 0x0410 && cp <= 0x042F) {
      // А..Я map to а..я by adding 0x20; both ranges encode as two UTF-8 bytes, so offsets stay
      // put.
      cp += 0x20;
    } else if (cp == 0x0401) {
      // Ё lies outside that range and is mapped to ё separately, also two bytes each.
      cp = 0x0451;
    }
    text::AppendUtf8(out, cp);
  }
  // If re-encoding changed the byte length at all, offsets into the lowered text would not line up
  // with the prompt, so the prompt is returned unlowered instead.
  return out.size() == s.size() ? out : std::string(s);
}

std::string Trimmed(std::string_view s) { return std::string(strings::TrimAsciiSpace(s)); }

// Removes one pair of surrounding quotes or backticks.
std::string Unquote(std::string s) {
  // Trimmed first so quotes that follow or precede spaces are still found.
  s = Trimmed(s);
  static const std::pair<std::string_view, std::string_view> kPairs[] = {
      {"```", "```"}, {"`", "`"}, {"\"", "\""}, {"'", "'"}, {"«", "»"}, {"“", "”"}};
  // Only the first matching pair is removed, and ``` is tried before a single backtick so a triple
  // fence goes as a whole; "``a``" only loses its outer backticks and gives "`a`".
  for (const auto& [open, close] : kPairs) {
    // The size check stops a lone quote character, such as "'", from counting as both opening and
    // closing quote.
    if (s.size() >= open.size() + close.size() && s.starts_with(open) && s.ends_with(close)) {
      return Trimmed(s.substr(open.size(), s.size() - open.size() - close.size()));
    }
  }
  return s;
}

// A path argument: unquoted, without a sentence's final full stop.
std::string PathArg(std::string s) {
  s = Unquote(std::move(s));
  // Sentence punctuation is stripped from the end, but "." and ".." are directory names and stay.
  while (!s.empty() && (s.back() == '.' || s.back() == ',' || s.back() == '!' || s.back() == '?') && s != "." &&
         s != "..") {
    s.pop_back();
  }
  // Unquoted again because the full stop may sit outside the quotes: "`src/Main.cpp`." first loses
  // its '.', then its backticks, giving src/Main.cpp.
  return Unquote(s);
}

struct Intent {
  std::string tool;  // "ls", "read", "write", "edit", "bash", "glob", "grep"
  json args = json::object();
  std::string what;  // a few words for the reasoning
};

struct Pattern {
  const char* re;
  std::string tool;
  // Which groups hold which argument ("path", "content", "command",
  // "old_string", "new_string", "pattern"), in group order.
  std::vector<std::string> groups;
};

// Patterns are matched against the lowered prompt, in order; the first that
// matches wins. "list files" comes before "show X" so that "show files" lists.
const std::vector<Pattern>& Patterns() {
  // The patterns are written in lower case because they run on the lowered prompt; Recognise cuts
  // the captured text out of the original, so arguments keep their case.
  static const std::vector<Pattern> kPatterns = {
      // list the files
      {R"(^(?:please )?(?:list|show)(?: me)?(?: all)?(?: the)? files(?: in(?: the)?(?: directory| folder)? (.+?))?[.!]?$)", "ls", {"path"}},
      {R"(^what files are (?:here|there)[?]?$)", "ls", {}},
      {R"(^what files are in (.+?)[?]?$)", "ls", {"path"}},
      {R"(^ls(?: (.+))?$)", "ls", {"path"}},
      {R"(^(?:покажи|выведи|перечисли)(?: мне)?(?: все)? файлы(?: в(?: папке| каталоге| директории)? (.+?))?[.!]?$)", "ls", {"path"}},
      {R"(^список файлов(?: в(?: папке| каталоге| директории)? (.+?))?[.!]?$)", "ls", {"path"}},
      {R"(^какие (?:здесь |тут )?(?:есть )?файлы(?: в (.+?))?[?]?$)", "ls", {"path"}},
      // write a file with given text
      {R"(^(?:please )?(?:write|create)(?: a)?(?: new)?(?: file)? (\S+) with(?: the)? (?:text|content|contents) ([\s\S]+)$)", "write", {"path", "content"}},
      {R"(^(?:please )?write ([\s\S]+) (?:to|into)(?: the)?(?: file)? (\S+)$)", "write", {"content", "path"}},
      {R"(^(?:запиши|сохрани)(?: в)? файл (\S+) (?:текст|содержимое) ([\s\S]+)$)", "write", {"path", "content"}},
      {R"(^(?:создай)(?: новый)? файл (\S+) с (?:текстом|содержимым) ([\s\S]+)$)", "write", {"path", "content"}},
      {R"(^(?:запиши|сохрани) ([\s\S]+) в файл (\S+)$)", "write", {"content", "path"}},
      // replace text in a file
      {R"(^(?:please )?(?:replace|change) ([\s\S]+?) (?:with|to) ([\s\S]+?) in(?: the)?(?: file)? (\S+)$)", "edit", {"old_string", "new_string", "path"}},
      {R"(^(?:замени|поменяй) ([\s\S]+?) на ([\s\S]+?) в(?: файле)? (\S+)$)", "edit", {"old_string", "new_string", "path"}},
      // read a web page ("fetch" comes first: a URL is no file)
      {R"(^(?:please )?fetch(?: the)?(?: page| url)? (\S+)$)", "web_fetch", {"url"}},
      {R"(^(?:загрузи|скачай)(?: страницу)? (\S+)$)", "web_fetch", {"url"}},
      // read a file
      {R"(^(?:please )?(?:read|show|open|cat|display|print)(?: me)?(?: the)?(?: file)? (\S+)$)", "read", {"path"}},
      {R"(^(?:прочитай|прочти|покажи|открой|выведи)(?: мне)?(?: файл)? (\S+)$)", "read", {"path"}},
      // find files by a glob pattern (before the content search: "find files X")
      {R"(^(?:please )?find(?: all)?(?: the)? files(?: named| matching| called)? (\S+)$)", "glob", {"pattern"}},
      {R"(^glob (\S+)$)", "glob", {"pattern"}},
      {R"(^(?:найди|покажи)(?: все)? файлы (\S+)$)", "glob", {"pattern"}},
      // search the files' contents
      {R"(^(?:please )?(?:search(?: for)?|grep|find|look for) ([\s\S]+?)(?: in(?: the)? (?:files|code|project))?$)", "grep", {"pattern"}},
      {R"(^(?:найди|поищи|ищи)(?: текст| строку)? ([\s\S]+?)(?: в (?:файлах|коде|проекте))?$)", "grep", {"pattern"}},
      // run a command
      {R"(^(?:please )?(?:run|execute|exec)(?: the)?(?: command)?:? ([\s\S]+)$)", "bash", {"command"}},
      {R"(^(?:выполни|запусти)(?: команду)?:? ([\s\S]+)$)", "bash", {"command"}},
  };
  return kPatterns;
}

std::optional<Intent> Recognise(const std::string& prompt) {
  // Empty prompts and those over kMaxPatternInput bytes skip matching entirely, which bounds the
  // work spent on each prompt.
  if (prompt.empty() || prompt.size() > kMaxPatternInput) return std::nullopt;
  const std::string low = Lower(prompt);
  // Compiled once; RE2 objects may be shared between threads.
  static const std::vector<std::unique_ptr<RE2>> kCompiled = [] {
    std::vector<std::unique_ptr<RE2>> out;
    RE2::Options opts(RE2::Quiet);
    for (const Pattern& q : Patterns()) out.push_back(std::make_unique<RE2>(q.re, opts));
    return out;
  }();
  for (std::size_t i = 0; i < Patterns().size(); ++i) {
    const Pattern& p = Patterns()[i];
    const RE2& re = *kCompiled[i];
    // One slot per capturing group plus slot 0 for the whole match.
    std::vector<re2::StringPiece> m(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
    // A pattern that failed to compile is skipped (Quiet keeps RE2 from logging it); ANCHOR_BOTH
    // requires the whole lowered prompt to match.
    if (!re.ok() || !re.Match(low, 0, low.size(), RE2::ANCHOR_BOTH, m.data(), static_cast<int>(m.size()))) {
      continue;
    }
    Intent in;
    in.tool = p.tool;
    for (std::size_t g = 0; g < p.groups.size() && g + 1 < m.size(); ++g) {
      // An optional group that did not take part, such as the missing directory in "list the
      // files", has null data and adds no argument.
      if (m[g + 1].data() == nullptr) continue;
      // The match's offset in the lowered text equals its offset in the prompt, since Lower keeps
      // byte lengths, so "write notes.txt with text Hello World" keeps "Hello World" as typed.
      std::string value = prompt.substr(static_cast<std::size_t>(m[g + 1].data() - low.data()), m[g + 1].size());
      const std::string& name = p.groups[g];
      if (name == "path") {
        value = PathArg(value);
        // "list files in here" drops the path so ls lists the current directory.
        if (in.tool == "ls" && (value == "here" || value == "this directory")) continue;
      } else {
        value = Unquote(value);
      }
      // Arguments that unquote to nothing are dropped; "``" becomes "".
      if (value.empty()) continue;
      in.args[name] = value;
    }
    // A pattern can match yet leave a required argument empty, as "run ``" does; the loop then
    // goes on to later patterns instead of emitting an incomplete call.
    if (in.tool == "bash" && !in.args.contains("command")) continue;
    if (in.tool == "web_fetch" && !in.args.contains("url")) continue;
    if (in.tool == "write" && (!in.args.contains("path") || !in.args.contains("content"))) continue;
    if (in.tool == "read" && !in.args.contains("path")) continue;
    // An edit needs all three of old_string, new_string and path.
    if (in.tool == "edit" && in.args.size() != 3) continue;
    if ((in.tool == "grep" || in.tool == "glob") && !in.args.contains("pattern")) continue;
    return in;
  }
  return std::nullopt;
}

std::optional<long> BenchSize(const std::string& prompt) {
  // Case-insensitive and matched against the whole prompt; at most nine digits, so the number
  // always fits in a long.
  static const RE2 kRe(R"((?i)\s*bench\s+([0-9]{1,9})\s*)", RE2::Quiet);
  long n = 0;
  if (prompt.size() > 64 || !RE2::FullMatch(prompt, kRe, &n)) return std::nullopt;
  // Capped at kMaxBenchKiB: "bench 999999999" asks for 16384 KiB.
  return std::min(n, kMaxBenchKiB);
}

// A fence longer than any run of backticks in `body`.
std::string FenceFor(std::string_view body) {
  // Tracks the longest run of consecutive backticks; "a```b" gives 3, so the fence becomes four
  // backticks.
  std::size_t run = 0, longest = 0;
  for (char c : body) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

std::string Fenced(std::string_view body, std::string_view lang = "text") {
  std::string f = FenceFor(body);
  std::string out = f + std::string(lang) + "\n" + std::string(body);
  // Guarantees the closing fence starts on its own line even when the body lacks a final newline.
  if (out.back() != '\n') out += '\n';
  return out + f + "\n";
}

// The first `max_lines` lines of `s`, each cut to 200 bytes at a character
// boundary, with a note of what was left out.
std::string Excerpt(std::string_view s, std::size_t max_lines, bool ru) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The <= takes in an unterminated last line; a final '\n' adds no empty line, so "a\nb\n" gives
  // two lines.
  while (start <= s.size()) {
    auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < s.size()) lines.push_back(s.substr(start));
      break;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < max_lines; ++i) {
    std::string_view line = lines[i];
    if (line.size() > 200) {
      std::size_t cut = 200;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      out += std::string(line.substr(0, cut)) + "…";
    } else {
      out += line;
    }
    out += '\n';
  }
  // With 15 lines and max_lines 12 this adds "… (3 more lines)".
  if (lines.size() > max_lines) {
    out += ru ? "… (ещё строк: " + std::to_string(lines.size() - max_lines) + ")\n"
              : "… (" + std::to_string(lines.size() - max_lines) + " more lines)\n";
  }
  return out;
}

std::string CallSummary(const std::string& tool, const json& args) {
  // A missing or non-string argument reads as empty rather than throwing.
  auto str = [&](const char* k) {
    auto it = args.find(k);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (tool == "bash") return "$ " + str("command");
  // ls with no path is shown as "ls ."; the summary test checks this text.
  if (tool == "ls") return "ls " + (str("path").empty() ? std::string(".") : str("path"));
  if (tool == "grep") return "grep /" + str("pattern") + "/";
  if (tool == "glob") return "glob " + str("pattern");
  if (tool == "web_fetch") return "web_fetch " + str("url");
  // Covers read, write and edit, and any other tool name, by its path argument.
  return tool + " " + str("path");
}

std::string ToolReason(const Intent& in, bool ru) {
  if (in.tool == "ls") return ru ? "показать файлы" : "list the files";
  if (in.tool == "read") return ru ? "прочитать файл" : "read a file";
  if (in.tool == "write") return ru ? "записать файл" : "write a file";
  if (in.tool == "edit") return ru ? "заменить текст в файле" : "replace text in a file";
  if (in.tool == "grep") return ru ? "найти текст в файлах" : "search the files";
  if (in.tool == "glob") return ru ? "найти файлы по шаблону" : "find files by pattern";
  if (in.tool == "web_fetch") return ru ? "прочитать веб-страницу" : "read a web page";
  return ru ? "выполнить команду" : "run a command";
}

std::string Clip(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

std::string GeneralAnswer(const std::string& prompt, bool ru) {
  const std::string shown = Clip(Trimmed(prompt), 200);
  std::size_t words = 0;
  bool in_word = false;
  // Counts starts of words, where a non-space follows a space or the start: "how  do I" gives 3.
  for (char c : prompt) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  // Counted in code points, so a Russian letter counts as one character although it takes two
  // bytes.
  const std::size_t chars = text::Codepoints(prompt).size();
  std::string out;
  if (ru) {
    out += "## Демо-ответ\n\n";
    out += "Это встроенная **демо-модель** vrn-backend: она не понимает язык и отвечает по шаблонам.\n\n";
    out += "- Ваш запрос: слов — " + std::to_string(words) + ", символов — " + std::to_string(chars) + ".\n";
    out += "- Она умеет показать файлы, прочитать файл, записать файл, заменить текст в файле и выполнить команду.\n";
    out += "- Для настоящих ответов запустите сервис с `--model upstream:URL`.\n\n";
    out += "Попробуйте, например:\n\n";
    out += Fenced("покажи файлы\nпрочитай README.md\nзапиши в файл notes.txt текст привет\nвыполни ls -la\n");
  } else {
    out += "## Demo answer\n\n";
    out += "This is the built-in **demo model** of vrn-backend: it does not understand language and answers from patterns.\n\n";
    out += "- Your prompt has " + std::to_string(words) + " words and " + std::to_string(chars) + " characters.\n";
    out += "- It can list the files, read a file, write a file, replace text in a file and run a command.\n";
    out += "- For real answers, start the service with `--model upstream:URL`.\n\n";
    out += "Try, for example:\n\n";
    out += Fenced("list the files\nread README.md\nwrite notes.txt with text hello\nrun ls -la\n");
  }
  if (!shown.empty()) {
    out += ru ? "\nВаш запрос:\n\n" : "\nYour prompt:\n\n";
    // Fenced picks a longer fence when the prompt holds backticks, so the prompt cannot close the
    // answer's block early.
    out += Fenced(shown);
  }
  return out;
}

// The tool messages that end the conversation, with the calls they answer.
struct ToolResult {
  std::string name;
  std::string summary;
  std::string content;
};

std::vector<ToolResult> TrailingToolResults(const ChatCall& call) {
  std::vector<ToolResult> out;
  std::size_t i = call.messages.size();
  while (i > 0 && call.messages[i - 1].role == "tool") --i;
  const CallMessage* assistant = i > 0 && call.messages[i - 1].role == "assistant" ? &call.messages[i - 1] : nullptr;
  for (std::size_t k = i; k < call.messages.size(); ++k) {
    const CallMessage& m = call.messages[k];
    ToolResult r;
    r.name = m.name;
    r.content = m.content;
    json args = json::object();
    if (assistant) {
      for (const auto& tc : assistant->tool_calls) {
        // Results are paired with calls by tool_call_id; the call supplies the name when the
        // message has none.
        if (tc.id == m.tool_call_id) {
          if (r.name.empty()) r.name = tc.name;
          // Parsing without exceptions: argument text that is not a JSON object leaves args empty,
          // so the summary still renders.
          json parsed = json::parse(tc.arguments, nullptr, false);
          if (parsed.is_object()) args = std::move(parsed);
        }
      }
    }
    // A result without any name is summarised as "tool".
    if (r.name.empty()) r.name = "tool";
    r.summary = CallSummary(r.name, args);
    out.push_back(std::move(r));
  }
  return out;
}

std::string SummaryAnswer(const std::vector<ToolResult>& results, bool ru) {
  std::string out = ru ? "### Результаты инструментов\n\n" : "### Tool results\n\n";
  std::size_t failed = 0;
  for (const ToolResult& r : results) {
    // A result counts as failed only if its content begins with "error: ".
    const bool error = r.content.starts_with("error: ");
    if (error) ++failed;
    // Newlines plus one for an unterminated last line: "a.txt\nsrc/\nb" has two newlines and
    // counts 3 lines.
    std::size_t lines = r.content.empty() ? 0 : static_cast<std::size_t>(std::count(r.content.begin(), r.content.end(), '\n')) + (r.content.back() == '\n' ? 0 : 1);
    out += "- `" + Clip(r.summary, 120) + "` — ";
    if (error) {
      out += ru ? "ошибка" : "failed";
    } else if (ru) {
      out += "строк: " + std::to_string(lines);
    } else {
      out += std::to_string(lines) + (lines == 1 ? " line" : " lines");
    }
    out += "\n";
  }
  for (const ToolResult& r : results) {
    out += "\n**" + Clip(r.summary, 120) + "**\n\n";
    // Each result shows at most 12 lines; empty output is shown as "(no output)".
    out += Fenced(Excerpt(r.content.empty() ? "(no output)" : r.content, 12, ru));
  }
  out += "\n";
  if (ru) {
    out += failed == 0 ? "Готово: все вызовы выполнены.\n"
                       : "Есть ошибки: неудачных вызовов — " + std::to_string(failed) + ".\n";
  } else {
    out += failed == 0 ? "Done: every call succeeded.\n"
                       : "Some calls failed: " + std::to_string(failed) + " of " + std::to_string(results.size()) + ".\n";
  }
  return out;
}

std::string MissingToolAnswer(const Intent& in, bool ru) {
  std::string call = CallSummary(in.tool, in.args);
  if (ru) {
    return "### Инструмент недоступен\n\nЧтобы " + ToolReason(in, true) + ", нужен инструмент `" + in.tool +
           "`, но запрос его не предлагает. Вот что я бы сделал:\n\n" + Fenced(call);
  }
  return "### Tool not available\n\nTo " + ToolReason(in, false) + " I need the `" + in.tool +
         "` tool, but this request does not offer it. This is what I would do:\n\n" + Fenced(call);
}

std::string BenchText(long kib) {
  static const std::string kLine =
      "The quick brown fox jumps over the lazy dog; streaming benchmark text for vrn-backend.\n";
  std::string out;
  // kib comes from BenchSize, so at most 16384 KiB; "bench 3" wants 3072 bytes.
  const std::size_t want = static_cast<std::size_t>(kib) * 1024;
  out.reserve(want + kLine.size());
  while (out.size() < want) out += kLine;
  // Cuts the last repeat to exactly the size asked; the line is ASCII, so no character is split.
  out.resize(want);
  return out;
}

// A byte-based estimate of four bytes per token, rounded up: 10 bytes count as 3 tokens.
std::int64_t TokensOf(std::size_t bytes) { return static_cast<std::int64_t>((bytes + 3) / 4); }

std::string LastUserText(const ChatCall& call) {
  // Searches from the end, so the latest user message wins; with none the prompt is empty and the
  // general answer follows.
  for (auto it = call.messages.rbegin(); it != call.messages.rend(); ++it) {
    if (it->role == "user") return it->content;
  }
  return {};
}

}  // namespace

DemoAnswer PlanDemoAnswer(const ChatCall& call) {
  DemoAnswer a;
  const std::string prompt = Trimmed(LastUserText(call));
  const bool ru = HasCyrillic(prompt);
  // Checked first: once tool results close the conversation, the answer summarises them instead of
  // acting on the user prompt again.
  const bool after_tools = !call.messages.empty() && call.messages.back().role == "tool";

  if (after_tools) {
    auto results = TrailingToolResults(call);
    a.reasoning = ru ? "Пришли результаты инструментов; подвожу итог." : "The tool results are in; summarising them.";
    a.content = SummaryAnswer(results, ru);
  } else if (auto kib = BenchSize(prompt)) {
    a.bench = true;
    a.reasoning = "Benchmark answer of " + std::to_string(*kib) + " KiB.";
    a.content = BenchText(*kib);
  } else if (auto in = Recognise(prompt)) {
    if (call.OffersTool(in->tool)) {
      a.reasoning = ru ? "Запрос: " + ToolReason(*in, true) + " — вызываю `" + in->tool + "`."
                       : "The request asks to " + ToolReason(*in, false) + ": calling `" + in->tool + "`.";
      DemoAnswer::Call c;
      c.name = in->tool;
      // Compact JSON; the replace handler substitutes invalid UTF-8 instead of throwing.
      c.arguments = in->args.dump(-1, ' ', false, json::error_handler_t::replace);
      // The id depends only on prompt, tool and arguments, so the same request gives the same id;
      // 24 hex digits are the first 12 bytes of the digest.
      c.id = "call_" + crypto::Hex(crypto::Sha256(prompt + "\n" + c.name + "\n" + c.arguments)).substr(0, 24);
      a.calls.push_back(std::move(c));
    } else {
      a.reasoning = ru ? "Нужный инструмент не предложен; отвечаю текстом." : "The tool needed is not offered; answering in text.";
      a.content = MissingToolAnswer(*in, ru);
    }
  } else {
    a.reasoning = ru ? "Запрос не распознан; отвечаю обзором." : "No tool request recognised; answering with an overview.";
    a.content = GeneralAnswer(prompt, ru);
  }
  a.finish_reason = a.calls.empty() ? "stop" : "tool_calls";

  // Usage is an estimate from byte counts: each message counts its content plus 16 bytes, and each
  // tool call its name and arguments.
  std::size_t prompt_bytes = 0;
  for (const CallMessage& m : call.messages) {
    prompt_bytes += m.content.size() + 16;
    for (const auto& tc : m.tool_calls) prompt_bytes += tc.arguments.size() + tc.name.size();
  }
  std::size_t out_bytes = a.reasoning.size() + a.content.size();
  for (const auto& c : a.calls) out_bytes += c.name.size() + c.arguments.size();
  a.usage.prompt_tokens = TokensOf(prompt_bytes);
  a.usage.completion_tokens = TokensOf(out_bytes);
  a.usage.total_tokens = a.usage.prompt_tokens + a.usage.completion_tokens;
  a.usage.charged_rub = "0";
  return a;
}

namespace {

// Cuts a DemoAnswer into pieces: reasoning, content, each tool call (its
// head, then its arguments), the finish reason, the usage.
class DemoGeneration : public Generation {
 public:
  // Bench answers use 48-code-point pieces and no pauses; other answers use 5.
  DemoGeneration(DemoAnswer a, const DemoOptions& opts) : a_(std::move(a)) {
    piece_ = a_.bench ? 48 : 5;
    if (!a_.bench && opts.pace.count() > 0) {
      const std::size_t pieces = CountPieces();
      // The pause is min(pace, max_pace / pieces), so the pauses of one answer stay within
      // max_pace: 10 ms and 400 ms over 100 pieces give 4 ms. Beyond max_pace pieces the integer
      // division gives 0 and there are no pauses.
      pause_ = std::chrono::milliseconds(
          std::min<long>(opts.pace.count(), opts.max_pace.count() / static_cast<long>(std::max<std::size_t>(pieces, 1))));
    }
  }

  Result<std::optional<Delta>> Next(const Context& ctx) override {
    // Cancellation is checked before each piece, so a cancelled context fails even the first call.
    if (ctx.Cancelled()) return Fail(ctx.Error());
    std::optional<Delta> d = Produce();
    // The pause follows producing the piece and applies from the second piece on, never before the
    // first or at the end; a failed sleep fails with the context's error.
    if (d && started_ && pause_.count() > 0 && !ctx.SleepFor(pause_)) return Fail(ctx.Error());
    started_ = true;
    return d;
  }

  // True when no pause is pending: pacing is off, nothing has been sent yet, or the stream has
  // ended.
  bool Ready() override { return pause_.count() == 0 || !started_ || phase_ == Phase::kEnd; }

 private:
  enum class Phase { kReasoning, kContent, kCallHead, kCallArgs, kFinish, kUsage, kEnd };

  // The byte length of the next piece of `s` from `at`: `piece_` code points.
  std::size_t Take(const std::string& s, std::size_t at) const {
    std::size_t end = at, n = 0;
    while (end < s.size() && n < piece_) {
      ++end;
      while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
      ++n;
    }
    return end - at;
  }

  // Mirrors Produce piece for piece: one per Take of reasoning and content, one head plus argument
  // pieces per call, plus finish and usage; if the two drift apart, the max_pace cap no longer
  // holds.
  std::size_t CountPieces() const {
    std::size_t n = 2;  // finish and usage
    auto count = [&](const std::string& s) {
      for (std::size_t at = 0; at < s.size(); at += Take(s, at)) ++n;
    };
    count(a_.reasoning);
    count(a_.content);
    for (const auto& c : a_.calls) {
      ++n;
      count(c.arguments);
    }
    return n;
  }

  std::optional<Delta> Produce() {
    // Empty phases are passed over with continue, so no empty delta is emitted.
    for (;;) {
      Delta d;
      switch (phase_) {
        case Phase::kReasoning:
        case Phase::kContent: {
          const std::string& s = phase_ == Phase::kReasoning ? a_.reasoning : a_.content;
          if (at_ >= s.size()) {
            // Order is reasoning, content, then calls; at_ restarts at 0 for the next string.
            phase_ = phase_ == Phase::kReasoning ? Phase::kContent : Phase::kCallHead;
            at_ = 0;
            continue;
          }
          std::size_t n = Take(s, at_);
          (phase_ == Phase::kReasoning ? d.reasoning : d.content) = s.substr(at_, n);
          at_ += n;
          return d;
        }
        case Phase::kCallHead: {
          if (call_ >= a_.calls.size()) {
            phase_ = Phase::kFinish;
            continue;
          }
          const auto& c = a_.calls[call_];
          // The head carries index, id, type and name with empty arguments; the argument pieces
          // that follow carry only the index to join them under.
          d.tool_calls.push_back({static_cast<std::int64_t>(call_), c.id, "function", c.name, ""});
          phase_ = Phase::kCallArgs;
          at_ = 0;
          return d;
        }
        case Phase::kCallArgs: {
          const auto& c = a_.calls[call_];
          if (at_ >= c.arguments.size()) {
            // Once its arguments are used up, the next call's head follows.
            ++call_;
            phase_ = Phase::kCallHead;
            continue;
          }
          std::size_t n = Take(c.arguments, at_);
          d.tool_calls.push_back({static_cast<std::int64_t>(call_), "", "", "", c.arguments.substr(at_, n)});
          at_ += n;
          return d;
        }
        case Phase::kFinish:
          d.finish_reason = a_.finish_reason;
          phase_ = Phase::kUsage;
          return d;
        case Phase::kUsage:
          d.usage = a_.usage;
          phase_ = Phase::kEnd;
          return d;
        case Phase::kEnd:
          // Stays here, so further calls keep returning the end of stream.
          return std::nullopt;
      }
    }
  }

  DemoAnswer a_;
  // Code points per piece.
  std::size_t piece_ = 5;
  std::chrono::milliseconds pause_{0};
  Phase phase_ = Phase::kReasoning;
  // Byte offset into the string of the current phase.
  std::size_t at_ = 0;
  // Index of the call being streamed.
  std::size_t call_ = 0;
  // Set after the first Next, so the first piece goes out without a pause.
  bool started_ = false;
};

}  // namespace

std::unique_ptr<Generation> StreamDemoAnswer(DemoAnswer answer, const DemoOptions& opts) {
  return std::make_unique<DemoGeneration>(std::move(answer), opts);
}

// The context is not kept; each Next receives the one to check.
Result<std::unique_ptr<Generation>> DemoModel::Start(const ContextPtr&, const ChatCall& call) {
  return StreamDemoAnswer(PlanDemoAnswer(call), opts_);
}

Result<std::vector<std::string>> DemoModel::List(const Context&) {
  return std::vector<std::string>{"demo"};
}

}  // namespace vrn::backend
