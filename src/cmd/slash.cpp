/*
 * Runs the REPL's slash commands and completes them as they are typed. SlashCommands is the one
 * table of names, argument hints, help keys and handlers. HandleSlash first offers the words to
 * HandleMode, then runs the row that names the lowercased first word. SlashComplete and
 * SlashSuggest take candidates from the same table plus the mode shortcut words. Handlers write to
 * standard error and reach REPL state through ActiveState, which is null outside a REPL. Model ids
 * fetched by /model go into a process-wide cache that also feeds completion of /model arguments.
 */
#include "cmd/slash.h"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "agent/loop.h"
#include "auth/login_key.h"
#include "cmd/login.h"
#include "auth/store.h"
#include "client/models.h"
#include "cmd/conversation_cmds.h"
#include "cmd/errors.h"
#include "cmd/repl.h"
#include "cmd/session.h"
#include "cmd/session_log.h"
#include "cmd/settings.h"
#include "i18n/catalogue.h"
#include "permission/gate.h"
#include "mcp/attach.h"
#include "platform/strings.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/version.h"
#include "platform/writer.h"
#include "project/instructions.h"
#include "tools/registry.h"
#include "ui/console.h"

namespace vrn::cmd {
namespace {

// Model ids from the last fetch that succeeded with a non-empty list, and empty until then. /model
// with a name reads it, and so does argument completion.
std::vector<std::string> g_model_cache;

void Write(std::string_view text) { WriteAll(2, text); }

// The console's error-stream theme, or no styling without a console.
ui::Theme Style() {
  if (ui::Console* console = ActiveConsole()) return console->ErrTheme();
  return ui::Theme{};
}

std::string T(std::string_view key, const std::string& locale) { return i18n::T(key, locale); }

// ASCII-only lowercasing. Casting to unsigned char keeps bytes above 127 from reaching tolower as
// negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits on any run of white space, so there are never empty words. For example, "  /model  x "
// gives "/model" and "x".
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// `text` padded with blanks to `width` columns (as a terminal shows it).
std::string Pad(std::string_view text, int width) {
  std::string out(text);
  // DisplayWidth counts terminal columns, so a wide character counts as more than one. Text
  // already as wide as `width` or wider is left unchanged.
  for (int w = text::DisplayWidth(text); w < width; ++w) out += ' ';
  return out;
}

// "  <label padded> <value>": the row of /status and /usage, label muted.
void Row(std::string_view label, int width, std::string_view value) {
  Write("  " + Style().Muted(Pad(label, width)) + " " + std::string(value) + "\n");
}

// Whether `word` looks like a command: "/", a letter or "?", then letters and
// hyphens.
bool LooksLikeCommand(std::string_view word) {
  // "/?" and "/foo-bar" qualify, but "/" alone and "/tmp/x" do not. The caller lowercases the word
  // first.
  if (word.size() < 2 || word[0] != '/') return false;
  if (!((word[1] >= 'a' && word[1] <= 'z') || word[1] == '?')) return false;
  return std::all_of(word.begin() + 2, word.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// ---- /help -----------------------------------------------------------------

void Help(SlashEnv& env, const std::vector<std::string>&) {
  const ui::Theme th = Style();
  std::string out;
  // Every table row is listed, including rows without a handler such as /mode and /exit. The names
  // are joined by ", ", the argument hint is added, and the result is padded to 24 columns.
  for (const SlashCmd& row : SlashCommands()) {
    std::string names;
    for (std::string_view n : row.names) names += (names.empty() ? "" : ", ") + std::string(n);
    if (!row.args.empty()) names += " " + std::string(row.args);
    out += "  " + Pad(names, 24) + " " + th.Muted(T(row.help, env.locale)) + "\n";
  }
  out += th.Muted("  " + T("sl_mode_short", env.locale)) + "\n";
  Write(out);
}

// ---- /model ----------------------------------------------------------------

void Model(SlashEnv& env, const std::vector<std::string>& args) {
  const ui::Theme th = Style();
  // base comes from the REPL config. Outside a REPL it is empty, so fetch does nothing and the
  // list stays empty.
  const std::string base = ActiveState() ? ActiveState()->cfg.base_url : "";
  std::string& model = env.runner.Options().model;
  std::vector<std::string> list;
  std::optional<Error> fetch_error;
  auto fetch = [&] {
    if (base.empty()) return;
    auto ids = client::FetchModels(*env.ctx, base);
    // A failed fetch is kept for reporting. A successful but empty result leaves both the cache
    // and the list unchanged.
    if (!ids) {
      fetch_error = ids.error();
    } else if (!ids->empty()) {
      SetModelCache(*ids);
      list = *ids;
    }
  };

  if (!args.empty()) {
    const std::string& name = args[0];
    // When a name is given, the cache is used if it has ids, which avoids a request.
    if (!g_model_cache.empty()) {
      list = g_model_cache;
    } else {
      fetch();
    }
    std::string chosen = name;
    // If any list is known, the name must match an id regardless of case, and the id's own
    // spelling is stored. If no list is available, the name is taken unchecked.
    if (!list.empty()) {
      std::optional<std::string> match;
      for (const auto& id : list) {
        if (Lower(id) == Lower(name)) match = id;  // the last match wins
      }
      if (!match) {
        Write(T("sl_model_unknown", env.locale) + ": " + Join(list, ", ") + "\n");
        return;
      }
      chosen = *match;
    }
    // model refers to the runner's options, so this changes the model used from now on.
    model = chosen;
    Write(T("sl_model_set", env.locale) + ": " + chosen + "\n");
    return;
  }

  // Without a name, the list is always fetched again, which also refreshes the cache. The current
  // model is marked with an accent.
  fetch();
  std::string out = th.Bold(T("sl_model_current", env.locale) + ": " + model) + "\n";
  if (fetch_error) out += th.Muted(T("sl_model_list_failed", env.locale) + ": " + fetch_error->Message()) + "\n";
  for (const auto& id : list) out += (id == model ? th.Accent("› ") : std::string("  ")) + id + "\n";
  out += th.Muted(T("sl_model_usage", env.locale)) + "\n";
  Write(out);
}

// ---- /clear ----------------------------------------------------------------

void Clear(SlashEnv& env, const std::vector<std::string>&) {
  // The token totals stay: they count the whole process.
  SwapSession(env.runner, {});
  Write(T("sl_cleared", env.locale) + "\n");
}

// ---- /permissions ----------------------------------------------------------

void Permissions(SlashEnv& env, const std::vector<std::string>& args) {
  // Outside a REPL nothing is saved: the rules live in the gate alone.
  static SavedRules outside_repl{{}, {}, {}, "no REPL"};
  // The static fallback gives PermissionsCommand a SavedRules object to work with when there is no
  // REPL state.
  SavedRules& saved = ActiveState() ? ActiveState()->saved : outside_repl;
  PermissionsCommand(env.gate, saved, env.read, args, env.locale);
}

// ---- /status ---------------------------------------------------------------

void Status(SlashEnv& env, const std::vector<std::string>&) {
  const std::string& loc = env.locale;
  agent::Runner& r = env.runner;
  constexpr int kWidth = 12;
  Row("vrn", kWidth, kProgramVersion);
  // Account, URLs and the session row appear only inside a REPL.
  if (const ReplState* st = ActiveState()) {
    Row(T("st_account", loc), kWidth, AccountLine(st->creds, st->channel, r.Options().model, loc));
    Row("base_url", kWidth, st->cfg.base_url);
    Row("web_base", kWidth, st->cfg.web_base);
  }
  Row(T("st_model", loc), kWidth, r.Options().model);
  if (env.gate) {
    const std::string mode(permission::ModeName(env.gate->mode));
    Row(T("st_mode", loc), kWidth, mode + " — " + T("mode_desc_" + mode, loc));
  } else {
    Row(T("st_mode", loc), kWidth, "—");
  }
  // Web counts as on when the runner's tool registry has web_search.
  const bool web = r.Seams().tools && r.Seams().tools->Has("web_search");
  Row(T("st_web", loc), kWidth, T(web ? "st_on" : "st_off", loc));
  if (const std::string mcp = mcp::McpSummary(loc); !mcp.empty()) Row("MCP", kWidth, mcp);
  Row("cwd", kWidth, r.Options().cwd);
  auto config_dir = config::ConfigDir();
  project::Instructions found;
  // The instruction files are read from disk again on each /status unless they are turned off. A
  // missing config directory is passed as an empty string.
  if (!GlobalSettings().no_agents_md) found = project::Load(r.Options().cwd, config_dir.value_or(""));
  if (found.sources.empty()) {
    Row("AGENTS.md", kWidth, Style().Muted(T("st_no_agents", loc)));
  } else {
    std::string files;
    for (const project::Source& src : found.sources) {
      // Further files are indented by 15 blanks: two leading blanks, the 12-column label and one
      // separator. This aligns them under the first value.
      if (!files.empty()) files += "\n" + std::string(15, ' ');
      files += fmt::format("{} ({} B)", src.path, src.bytes);
      if (src.truncated) files += " " + T("st_truncated", loc);
    }
    Row("AGENTS.md", kWidth, files);
  }
  if (const ReplState* st = ActiveState(); st && st->sess) {
    Row(T("st_session", loc), kWidth, SessionStatus(*st->sess, r, loc));
  }
  if (config_dir) Row("config", kWidth, *config_dir);
}

// ---- /mcp ------------------------------------------------------------------

void Mcp(SlashEnv& env, const std::vector<std::string>& args) {
  std::string joined;
  // The arguments are joined back with single spaces, since McpCommand takes one string.
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  WriteAll(2, mcp::McpCommand(joined, env.locale, Style()));
}

// ---- /usage ----------------------------------------------------------------

void Usage(SlashEnv& env, const std::vector<std::string>&) {
  const ui::Theme th = Style();
  const std::string& loc = env.locale;
  agent::Runner& r = env.runner;
  std::string out = th.Bold(T("us_title", loc)) + "\n";
  auto count = [&](std::string_view key, std::int64_t n) {
    out += "  " + Pad(T(key, loc), 22) + " " + std::to_string(n) + "\n";
  };
  count("us_requests", r.Requests());
  count("us_in", r.Totals().prompt_tokens);
  count("us_out", r.Totals().completion_tokens);
  count("us_total", r.Totals().total_tokens);
  const ReplState* st = ActiveState();
  if (st) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - st->started);
    // Rounds to the nearest second: 1499 ms gives 1 s and 1500 ms gives 2 s.
    auto rounded = std::chrono::seconds((elapsed.count() + 500) / 1000);
    out += "  " + Pad(T("us_time", loc), 22) + " " + FormatSessionTime(rounded) + "\n";
    out += "  " + Pad(T("us_channel", loc), 22) + " " + ChannelLabel(st->channel, loc) + "\n";
  }
  // The quota request needs a client, the subscription channel and a session-mode login. Without
  // all of these, only the local counters and a hint are printed.
  if (!st || !st->client || st->channel != client::kChannelSubscription || st->creds.mode != auth::kModeSession) {
    out += th.Muted("  " + std::string(loc == "ru" ? "Квота и баланс аккаунта доступны после входа через браузер (DPoP)."
                                                    : "Account quota and balance require browser login (DPoP).")) +
           "\n";
    Write(out);
    return;
  }
  // The local counters are written before the network call, so they appear even when it is slow or
  // fails. out is then reused for the quota rows.
  Write(out);
  out.clear();
  // The quota request is limited to 8 seconds, derived from the command's context.
  auto usage = st->client->Usage(*env.ctx->WithTimeout(std::chrono::seconds(8)));
  if (!usage) {
    Write(th.Muted("  " + T("us_quota_hint", loc) + ": " + Describe(usage.error(), loc)) + "\n");
    return;
  }
  const bool ru = loc == "ru";
  // Each label comes as an English and a locale-specific pair, chosen by the locale rather than by
  // catalogue key.
  auto row = [&](std::string_view en, std::string_view ru_label, const std::string& value) {
    out += "  " + Pad(ru ? ru_label : en, 22) + " " + value + "\n";
  };
  // Trimming drops the blank left by an empty part, such as a plan with no code.
  auto trim = [](std::string s) { return std::string(strings::TrimAsciiSpace(s)); };
  if (usage->plan) row("Plan", "Тариф", trim(usage->plan->title + " " + usage->plan->code));
  if (usage->period) {
    row("Period", "Период", usage->period->starts_at + " - " + usage->period->ends_at);
    if (!usage->period->resets_at.empty()) row("Resets", "Сброс", usage->period->resets_at);
  }
  if (usage->subscription) {
    const auto& s = *usage->subscription;
    row("Subscription", "Подписка",
        s.unlimited ? std::string(ru ? "Без ограничений" : "Unlimited")
                    : s.used.String() + " / " + s.limit.String() + " " + s.unit);
  }
  row("Balance", "Баланс", trim(usage->balance.amount + " " + usage->balance.currency));
  if (usage->today) {
    row("Today", "Сегодня",
        usage->today->requests.String() + " requests, " + usage->today->tokens.String() + " tokens");
  }
  Write(out);
}

// ---- /diff -----------------------------------------------------------------

struct GitOutput {
  bool ok = false;
  std::string text;  // combined output without trailing line breaks
};

GitOutput Git(const Context& ctx, const std::string& dir, std::vector<std::string> args) {
  process::SpawnOptions o;
  o.program = "git";
  o.args = std::move(args);
  o.dir = dir;
  // Limited to 30 seconds and to 1 MiB (1 << 20 bytes) of output. If spawning fails, ok is false
  // and text is empty.
  auto run = process::RunBounded(ctx, std::move(o), std::chrono::seconds(30), 1 << 20);
  GitOutput out;
  if (!run) return out;
  // ok needs a successful exit status and no cancellation or timeout. The text is kept either way.
  out.ok = run->status.Success() && !run->cancelled && !run->timed_out;
  out.text = std::move(run->head);
  while (!out.text.empty() && (out.text.back() == '\n' || out.text.back() == '\r')) out.text.pop_back();
  return out;
}

void Diff(SlashEnv& env, const std::vector<std::string>&) {
  const std::string& dir = env.runner.Options().cwd;
  // Prints the "no git" message when not inside a work tree or when git cannot be run.
  if (!Git(*env.ctx, dir, {"rev-parse", "--is-inside-work-tree"}).ok) {
    Write(T("sl_diff_nogit", env.locale) + "\n");
    return;
  }
  GitOutput status = Git(*env.ctx, dir, {"status", "--short"});
  // Empty short status output is reported as a clean tree.
  if (status.text.empty()) {
    Write(T("sl_diff_clean", env.locale) + "\n");
    return;
  }
  Write(status.text + "\n");
  // Diffing against HEAD covers both staged and unstaged changes. --no-pager keeps git from
  // starting a pager.
  GitOutput stat = Git(*env.ctx, dir, {"--no-pager", "diff", "--stat", "HEAD"});
  if (!stat.text.empty()) Write(Style().Muted(stat.text) + "\n");
}

// ---- /thinking -------------------------------------------------------------

void Thinking(SlashEnv& env, const std::vector<std::string>& args) {
  ui::Console* console = ActiveConsole();
  if (!console) {
    Write(T("sl_thinking_plain", env.locale) + "\n");
    return;
  }
  // With no argument, the setting toggles. Given an argument, only "on" or "1" turns it on and
  // anything else turns it off, so "/thinking yes" turns it off.
  bool on = !console->ShowThinking();
  if (!args.empty()) on = args[0] == "on" || args[0] == "1";
  console->SetShowThinking(on);
  Write(T("sl_thinking", env.locale) + ": " + T(on ? "st_on" : "st_off", env.locale) + "\n");
}

// ---- /login, /logout -------------------------------------------------------

void Login(SlashEnv& env, const std::vector<std::string>&) {
  // Does nothing outside a REPL. Otherwise it marks the next session to begin with the sign-in
  // menu and records a relogin error as pending.
  if (!ActiveState()) return;
  Write(T("sl_login_note", env.locale) + "\n");
  login_requested = true;
  SetPendingSessionError(ErrRelogin());
}

void Logout(SlashEnv& env, const std::vector<std::string>&) {
  if (!ActiveState()) return;
  auth::Store store(env.locale);
  // On failure, the described error is printed and the session is left as it is. On success, cerr
  // is flushed because DoLogout wrote to it, and then a relogin is requested.
  if (auto done = DoLogout(ActiveState()->cfg, store, std::cerr); !done) {
    PrintErr(Describe(done.error(), env.locale));
    return;
  }
  std::cerr.flush();
  SetPendingSessionError(ErrRelogin());
}

// ---- Completion ------------------------------------------------------------

struct TypedWords {
  std::vector<std::string> words;  // of the text before the cursor
  bool trailing_space = false;     // the character before the cursor is white space
};

TypedWords BeforeCursor(std::string_view line, std::size_t cursor) {
  // A cursor past the end is clamped to the line length.
  std::string_view before = line.substr(0, std::min(cursor, line.size()));
  TypedWords t;
  t.words = Words(before);
  t.trailing_space = !before.empty() && std::isspace(static_cast<unsigned char>(before.back()));
  return t;
}

// Expects an already lowercased command. /model candidates come only from the cache, so none
// appear until a fetch has filled it.
std::vector<std::string> ArgumentCandidates(std::string_view command) {
  if (command == "/mode") return {"plan", "default", "accept-edits", "auto", "bypass"};
  if (command == "/model") return g_model_cache;
  if (command == "/thinking") return {"on", "off"};
  if (command == "/permissions") return {"allow", "ask", "deny", "remove"};
  if (command == "/mcp") return {"tools"};
  return {};
}

const std::vector<std::pair<std::string_view, std::string_view>>& SuggestedShortcuts() {
  // Only these four are suggested with their mode's description. /accept-edits, /bypass and /yolo
  // are still completed through ModeShortcutWords.
  static const std::vector<std::pair<std::string_view, std::string_view>> kShortcuts = {
      {"/plan", "plan"}, {"/default", "default"}, {"/edits", "accept-edits"}, {"/auto", "auto"}};
  return kShortcuts;
}

}  // namespace

const std::vector<SlashCmd>& SlashCommands() {
  // HandleSlash skips rows with a null handler, but help, completion and suggestions still list
  // them.
  static const std::vector<SlashCmd> kTable = {
      {{"/help", "/?"}, "", "sl_help", Help},
      {{"/model"}, "[name]", "sl_model", Model},
      {{"/mode"}, "[name]", "sl_mode", nullptr},
      {{"/clear", "/new"}, "", "sl_clear", Clear},
      {{"/compact"}, "[focus]", "sl_compact", CompactCommand},
      {{"/resume"}, "[n]", "sl_resume", ResumeCommand},
      {{"/rewind"}, "[n]", "sl_rewind", RewindCommand},
      {{"/review"}, "[ref]", "sl_review", ReviewCommand},
      {{"/permissions"}, "[allow|ask|deny|remove <rule>]", "sl_permissions", Permissions},
      {{"/mcp"}, "[tools [server]]", "sl_mcp", Mcp},
      {{"/init"}, "", "sl_init", InitCommand},
      {{"/status"}, "", "sl_status", Status},
      {{"/usage", "/cost"}, "", "sl_usage", Usage},
      {{"/diff"}, "", "sl_diff", Diff},
      {{"/thinking"}, "[on|off]", "sl_thinking", Thinking},
      {{"/login"}, "", "sl_login", Login},
      {{"/logout"}, "", "sl_logout", Logout},
      {{"/exit", "/quit"}, "", "sl_exit", nullptr},
  };
  return kTable;
}

const std::vector<std::string_view>& ModeShortcutWords() {
  static const std::vector<std::string_view> kWords = {"/plan",  "/default", "/edits", "/accept-edits",
                                                       "/auto", "/bypass",  "/yolo"};
  return kWords;
}

bool HandleSlash(SlashEnv& env, const std::string& line) {
  std::vector<std::string> words = Words(line);
  if (words.empty()) return false;
  const std::string command = Lower(words[0]);
  // HandleMode sees the raw words first, so mode words take priority over any table row.
  if (HandleMode(env.gate, env.read, words, env.locale)) return true;
  const std::vector<std::string> args(words.begin() + 1, words.end());
  for (const SlashCmd& row : SlashCommands()) {
    if (!row.run) continue;
    if (std::find(row.names.begin(), row.names.end(), command) == row.names.end()) continue;
    row.run(env, args);
    return true;
  }
  // An unknown "/word" with at most two arguments is reported and counted as handled. For example,
  // "/foo a b c" has four words and returns false, which leaves the line unhandled.
  if (LooksLikeCommand(command) && words.size() <= 3) {
    Write(T("sl_unknown", env.locale) + ": " + command + "\n");
    return true;
  }
  return false;
}

ui::Completion SlashComplete(std::string_view line, std::size_t cursor) {
  ui::Completion out;
  out.start = static_cast<std::ptrdiff_t>(cursor);
  // By default there are no candidates and start is the cursor. Completion applies only to lines
  // that begin with '/'.
  if (cursor == 0 || !line.starts_with('/')) return out;
  const TypedWords t = BeforeCursor(line, cursor);
  if (t.words.empty()) return out;
  std::vector<std::string> all;
  std::string prefix;
  // While the first word is still being typed, it completes against all command names and mode
  // shortcut words.
  if (t.words.size() == 1 && !t.trailing_space) {
    for (const SlashCmd& row : SlashCommands()) all.insert(all.end(), row.names.begin(), row.names.end());
    all.insert(all.end(), ModeShortcutWords().begin(), ModeShortcutWords().end());
    prefix = t.words[0];
  } else {
    // Otherwise only the first argument is completed. If just the command and a trailing blank are
    // typed, the prefix is empty and every candidate is offered.
    if (t.words.size() > 2 || (t.words.size() == 2 && t.trailing_space)) return out;
    if (t.words.size() == 2) prefix = t.words[1];
    all = ArgumentCandidates(Lower(t.words[0]));
  }
  for (auto& c : all) {
    // An exact match is left out, so a fully typed word offers nothing more.
    if (c.starts_with(prefix) && c != prefix) out.candidates.push_back(std::move(c));
  }
  std::sort(out.candidates.begin(), out.candidates.end());
  out.candidates.erase(std::unique(out.candidates.begin(), out.candidates.end()), out.candidates.end());
  // start is where the prefix begins. For example, "/mo" with the cursor at 3 gives 0, and "/mode
  // pl" with the cursor at 8 gives 6.
  out.start = static_cast<std::ptrdiff_t>(std::min(cursor, line.size()) - prefix.size());
  return out;
}

ui::SuggestionList SlashSuggest(std::string_view line, std::size_t cursor, const std::string& locale) {
  ui::SuggestionList out;
  if (!line.substr(0, std::min(cursor, line.size())).starts_with('/')) return out;
  const TypedWords t = BeforeCursor(line, cursor);
  if (t.words.empty()) return out;
  if (t.words.size() == 1 && !t.trailing_space) {
    const std::string w = Lower(t.words[0]);
    for (const SlashCmd& row : SlashCommands()) {
      // Only the first name of each row is matched and shown, so an alias such as "/?" brings no
      // suggestion.
      if (!row.names.front().starts_with(w)) continue;
      std::string hint = T(row.help, locale);
      if (!row.args.empty()) hint = std::string(row.args) + " — " + hint;
      // A command typed out in full is run by Enter even when it takes
      // arguments (/permissions, /mode, /model alone list things); otherwise
      // Enter would only ever add a blank and offer its arguments.
      const bool submit = row.args.empty() || row.names.front() == w;
      out.items.push_back({std::string(row.names.front()), std::move(hint), submit});
    }
    for (const auto& [word, mode] : SuggestedShortcuts()) {
      if (word.starts_with(w)) out.items.push_back({std::string(word), T("mode_desc_" + std::string(mode), locale), true});
    }
    return out;
  }
  ui::Completion c = SlashComplete(line, cursor);
  const std::string command = Lower(t.words[0]);
  for (auto& candidate : c.candidates) {
    // Only /mode arguments carry a hint. /permissions arguments are not submitted on choice
    // because a rule still has to follow.
    std::string hint = command == "/mode" ? T("mode_desc_" + candidate, locale) : "";
    out.items.push_back({std::move(candidate), std::move(hint), command != "/permissions"});
  }
  out.start = c.start;
  return out;
}

const std::vector<std::string>& ModelCache() { return g_model_cache; }
void SetModelCache(std::vector<std::string> ids) { g_model_cache = std::move(ids); }

std::string FormatSessionTime(std::chrono::seconds d) {
  // Negative durations become 0s. Leading zero units are dropped but inner ones are kept: 3725 s
  // gives "1h2m5s", 3600 s gives "1h0m0s" and 65 s gives "1m5s".
  const long long total = std::max<long long>(0, d.count());
  const long long h = total / 3600, m = total % 3600 / 60, s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace vrn::cmd
