/*
 * Shows one turn on the terminal. Answer text goes through the Markdown renderer to the output
 * writer; everything else goes to a locked error writer, which the spinner also draws on. A turn
 * runs TurnStart, then any mix of Reasoning, Delta, ToolHeader and ToolRunning, then TurnEnd or
 * TurnAbort. thinking_ and think_start_ mark an open reasoning phase, which the first answer text,
 * tool header, error or turn end closes with its timing. wrote_answer_ decides whether TurnEnd
 * adds a final newline. Text from the model, tools or servers is passed through EscapeControls
 * before it is shown.
 */
#include "ui/console.h"

#include <fmt/format.h>

#include "i18n/catalogue.h"
#include "platform/text.h"

namespace vrn::ui {
namespace {

constexpr size_t kPreviewLines = 3;
constexpr size_t kPreviewWidth = 96;  // code points

// A count of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// True for an empty string as well as for all-whitespace text.
bool BlankText(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// A tool output line for the preview: tabs as four spaces, control
// characters escaped, at most 96 code points (longer lines keep 95 and end
// in "…").
std::string PreviewLine(std::string_view line, std::string_view ellipsis) {
  // Only one trailing carriage return is removed, so CRLF output previews like plain lines.
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string expanded;
  for (char c : line) {
    if (c == '\t') {
      expanded += "    ";
    } else {
      expanded.push_back(c);
    }
  }
  // Tabs are expanded first so EscapeControls never sees them and the preview keeps their spacing.
  expanded = text::EscapeControls(expanded);
  auto cps = text::Codepoints(expanded);
  // The limit counts code points, not bytes: a 96-point line is kept whole, while a 100-point line
  // keeps 95 and gets the ellipsis.
  if (cps.size() <= kPreviewWidth) return expanded;
  cps.resize(kPreviewWidth - 1);
  return text::Encode(cps) + std::string(ellipsis);
}

// Plain ASCII for the few typographic characters of the console's texts.
std::string Asciify(std::string text) {
  static const std::pair<std::string_view, std::string_view> kMap[] = {
      {"…", "..."}, {"·", "-"}, {"↑", "^"}, {"↓", "v"}, {"—", "-"}};
  for (const auto& [from, to] : kMap) {
    // The search resumes after the inserted text, so "…" becoming "..." is never scanned again.
    for (size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size()) {
      text.replace(p, from.size(), to);
    }
  }
  return text;
}

}  // namespace

// opt_ is declared first and so is moved in before md_ and sp_ read it. The spinner runs only when
// interactive and given an error stream, and it shares err_ so its frames and console lines take
// the same lock.
Console::Console(Writer* out, Writer* err, ConsoleOptions options)
    : opt_(std::move(options)),
      out_(out),
      err_(err ? std::make_unique<LockedWriter>(err) : nullptr),
      md_(out, opt_.theme.level, opt_.sym, opt_.highlighter),
      sp_(err_.get(), opt_.interactive && err != nullptr, opt_.err_theme, opt_.sym.spinner, opt_.locale,
          opt_.unicode ? i18n::T("wait_hint", opt_.locale) : Asciify(i18n::T("wait_hint", opt_.locale)),
          opt_.width) {}

std::string Console::Own(std::string text) const {
  return opt_.unicode ? text : Asciify(std::move(text));
}

// Stops the spinner thread before the writer it draws on is destroyed.
Console::~Console() { sp_.Stop(); }

std::chrono::steady_clock::time_point Console::Now() const {
  // A supplied clock, as in the tests, replaces the steady clock for every timing.
  return opt_.now ? opt_.now() : std::chrono::steady_clock::now();
}

void Console::WriteErr(std::string_view text) {
  if (err_) err_->Write(text);
}

// Per-turn flags are reset, so a reasoning phase or answer left from the last turn does not carry
// over.
void Console::TurnStart() {
  thinking_ = false;
  wrote_answer_ = false;
  sp_.Start(Own(i18n::T("wait_think", opt_.locale)));
}

void Console::Reasoning(std::string_view text) {
  // When not interactive, reasoning is dropped and thinking_ stays false, so no timing line is
  // ever printed.
  if (!opt_.interactive || text.empty()) return;
  const auto& th = opt_.err_theme;
  // Only the first piece of a phase records the start and prints the header; with reasoning
  // hidden, the spinner keeps running under the thinking label.
  if (!thinking_) {
    thinking_ = true;
    think_start_ = Now();
    if (opt_.show_thinking) {
      sp_.Stop();
      WriteErr(th.Muted(opt_.sym.think + " " + i18n::T("think_hdr", opt_.locale)) + "\n");
    } else {
      sp_.SetLabel(Own(i18n::T("wait_think", opt_.locale)));
    }
  }
  if (!opt_.show_thinking) return;
  std::string piece;
  piece.reserve(text.size());
  // Carriage returns are removed so "step one\r\n" prints as "step one\n".
  for (char c : text) {
    if (c != '\r') piece.push_back(c);
  }
  WriteErr(th.Muted(text::EscapeControls(piece, /*keep_newlines=*/true)));
}

void Console::EndThinking() {
  if (!thinking_) return;
  thinking_ = false;
  // For example, 1500 ms gives "thought for 1.5 s" in English.
  const std::string timing =
      i18n::T("think_done", opt_.locale) + " " + FmtSeconds(Now() - think_start_, opt_.locale);
  const auto& th = opt_.err_theme;
  if (opt_.show_thinking) {
    // The leading newline ends the last streamed reasoning line before the three-rule line and the
    // timing.
    WriteErr("\n" + th.Muted(Repeat(opt_.sym.rule, 3) + " " + timing) + "\n");
  } else {
    WriteErr(th.Muted(timing) + "\n");
  }
}

void Console::Delta(std::string_view text) {
  if (text.empty()) return;
  // Empty deltas change nothing; otherwise the spinner and any reasoning phase are closed before
  // answer text reaches standard output.
  sp_.Stop();
  EndThinking();
  wrote_answer_ = true;
  md_.Write(text);
}

void Console::ToolHeader(std::string_view summary) {
  sp_.Stop();
  EndThinking();
  const auto& th = opt_.err_theme;
  // The summary shows arguments the model chose: escaped, on one line.
  const std::string safe = text::EscapeControls(summary);
  // summary now views the escaped copy, which must live until the line is written.
  summary = safe;
  // Split at the first space: "bash ls -la" gives the name "bash" and the bold rest "ls -la"; with
  // no space the whole summary is the name.
  const size_t space = summary.find(' ');
  std::string_view name = summary.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? std::string_view() : summary.substr(space + 1);
  std::string line = th.Tool(opt_.sym.tool_dot + " " + std::string(name));
  if (!rest.empty()) line += " " + th.Bold(rest);
  WriteErr(line + "\n");
}

Console::ToolDone Console::ToolRunning() {
  // The start time is captured by value; the closure also captures this, so it must be called
  // while the Console exists.
  const auto start = Now();
  sp_.Start(Own(i18n::T("wait_tool", opt_.locale)));
  return [this, start](std::string_view output, const std::string* error) {
    sp_.Stop();
    const auto& th = opt_.err_theme;
    // A failure prints only the escaped error text, with no line count or timing.
    if (error) {
      WriteErr("  " + th.Muted(opt_.sym.tool_res) + " " + th.Err(text::EscapeControls(*error)) + "\n");
      return;
    }
    std::vector<std::string_view> lines;
    // Trailing newlines are dropped first, so "a\nb\nc\n" counts three lines, not four.
    std::string_view body = output;
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    // Empty or all-whitespace output counts as zero lines; empty lines inside other output still
    // count.
    if (!BlankText(output)) {
      for (;;) {
        size_t nl = body.find('\n');
        lines.push_back(body.substr(0, nl));
        if (nl == std::string_view::npos) break;
        body.remove_prefix(nl + 1);
      }
    }
    // Own turns the middle dot into ASCII when Unicode is off; the word for lines comes from the
    // catalogue.
    std::string text = "  " + th.Muted(Own(fmt::format("{} {} {} · {}", opt_.sym.tool_res, lines.size(),
                                                   i18n::T("tool_lines", opt_.locale),
                                                   FmtSeconds(Now() - start, opt_.locale)))) +
                       "\n";
    for (size_t i = 0; i < lines.size() && i < kPreviewLines; ++i) {
      text += "    " + th.Muted(PreviewLine(lines[i], opt_.unicode ? "…" : "...")) + "\n";
    }
    // More than three lines adds a fourth preview line with only an ellipsis.
    if (lines.size() > kPreviewLines) text += "    " + th.Muted(Own("…")) + "\n";
    WriteErr(text);
  };
}

void Console::TurnEnd() {
  sp_.Stop();
  EndThinking();
  md_.Flush();
  // A newline is added only after answer text that left the renderer mid-line; MarkLineStart keeps
  // a second TurnEnd from adding another.
  if (wrote_answer_ && !md_.AtLineStart()) {
    if (out_) out_->Write("\n");
    md_.MarkLineStart();
  }
}

void Console::TurnAbort() { TurnEnd(); }

void Console::Meta(std::string_view model, std::optional<TokenCounts> usage,
                   std::chrono::steady_clock::duration elapsed) {
  if (!opt_.interactive) return;
  sp_.Stop();
  std::string line = text::EscapeControls(model) + " · " + FmtSeconds(elapsed, opt_.locale);
  // The token part is left out when usage is absent or both counts are zero.
  if (usage && (usage->prompt > 0 || usage->completion > 0)) {
    line += fmt::format(" · ↑{} ↓{} {}", usage->prompt, usage->completion,
                        i18n::T("meta_tokens", opt_.locale));
  }
  WriteErr(opt_.err_theme.Muted(Own(line)) + "\n");
}

void Console::Note(std::string_view text) {
  sp_.Stop();
  WriteErr(opt_.err_theme.Muted(text::EscapeControls(text, /*keep_newlines=*/true)) + "\n");
}

void Console::Error(std::string_view text) {
  sp_.Stop();
  EndThinking();
  const auto& th = opt_.err_theme;
  // Error texts carry what servers and tools chose: shown escaped.
  const std::string safe = text::EscapeControls(text, /*keep_newlines=*/true);
  // The first line is styled as the error with a cross; any remaining text follows indented and
  // muted. A lone trailing newline adds no empty second line.
  const size_t nl = safe.find('\n');
  std::string out = th.Err(opt_.sym.cross + " " + safe.substr(0, nl)) + "\n";
  if (nl != std::string::npos && nl + 1 < safe.size()) {
    out += "  " + th.Muted(safe.substr(nl + 1)) + "\n";
  }
  WriteErr(out);
}

// Colours the prompt symbol with the error-stream theme, since the prompt is shown there.
std::string Console::Prompt() const { return opt_.err_theme.Accent(opt_.sym.prompt) + " "; }

void Console::Stop() { sp_.Stop(); }

}  // namespace vrn::ui
