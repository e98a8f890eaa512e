#include "i18n/catalogue.h"

#include <fmt/printf.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vrn::i18n {
namespace {

// Every key the program may ask for, in catalogue order. Kept here on its own
// so that a key dropped, renamed or added by mistake shows up as a diff.
const std::vector<std::string_view> kExpectedKeys = {
    "login_no_flow", "login_prompt_key", "login_key_bad", "login_saved", "login_saved_keychain", "login_saved_file",
    "login_open", "login_browser_opened", "login_browser_manual", "login_waiting", "login_ok", "login_expired",
    "login_consumed", "ob_title", "ob_browser", "ob_key", "ob_quit", "ob_prompt", "logout_done", "logout_revoke_failed", "auth_none",
    "auth_key", "auth_session", "auth_where", "keyring_timeout", "auth_relogin", "no_sub_use_key", "chan_sub", "chan_bal", "repl_hints",
    "repl_ctrlc", "prompt", "acct_key", "acct_id", "quota_use_key", "quota_declined", "aborted", "req_id",
    "retry_in", "tool_run", "tool_denied", "tool_max_turns", "tool_lines", "pc_class", "pc_action", "pc_allow", "pc_ask", "pc_deny", "pc_opaque", "pc_usage",
    "pc_unknown_tool", "perm_ask", "perm_denied",
    "perm_hard_deny", "perm_noninteractive", "perm_y", "perm_n", "perm_a", "perm_a_bash", "perm_a_edits",
    "perm_a_host", "perm_a_path", "perm_class_read_sensitive", "perm_class_edit", "perm_class_edit_outside",
    "perm_class_exec", "perm_class_exec_risky", "perm_class_net", "perm_rule_deny", "perm_plan_blocked", "plan_ask",
    "plan_y", "plan_e", "plan_a", "plan_n", "plan_noninteractive", "err_401", "err_session_revoked",
    "err_402_balance", "err_402_budget", "err_403_key_quota", "err_403_risk", "err_403_calls", "err_403_seat",
    "err_403_generic", "err_404", "err_409", "err_409_version", "err_429", "err_503", "err_400", "err_5xx",
    "err_network", "err_result_unknown", "err_partial_result", "err_invalid_result", "err_empty", "err_unknown",
    "err_409_wait", "err_card", "err_503_payment", "err_dpop", "err_503_core", "exec_unknown", "exec_pending",
    "exec_review", "wait_think", "wait_tool", "wait_hint", "think_hdr", "think_done", "meta_tokens", "sl_help",
    "sl_model", "sl_mode", "sl_mode_short", "sl_clear", "sl_compact", "sl_resume", "sl_status", "sl_init",
    "sl_init_notools", "sl_init_plan", "sl_rewind", "sl_review", "sl_permissions", "sl_mcp", "sl_usage", "sl_diff",
    "sl_thinking", "sl_exit", "sl_login", "sl_logout", "sl_login_note", "sl_unknown", "sl_model_current",
    "sl_model_usage", "sl_model_unknown", "sl_model_set", "sl_model_list_failed", "sl_cleared", "sl_compact_short",
    "sl_compacting", "sl_compact_failed", "sl_compact_ack", "sl_compacted", "sl_resume_none", "sl_resume_pick",
    "sl_resume_bad", "sl_resumed", "sess_damaged", "sl_messages", "sl_diff_nogit", "sl_diff_clean", "sl_thinking_plain",
    "st_truncated", "st_no_agents", "st_account", "st_model", "st_mode", "st_web", "st_session", "st_on", "st_off",
    "rv_nothing", "rv_bad_base", "pm_no_rules", "pm_session", "pm_usage", "pm_bad_rule", "pm_exists", "pm_added",
    "pm_removed", "pm_not_found", "pm_in_config", "pm_save_failed", "pm_added_session", "pm_file_broken", "mcp_none",
    "mcp_failed", "mcp_summary", "mcp_tools_n", "mcp_disabled", "mcp_usage", "mcp_dup", "rw_off", "rw_none",
    "rw_files", "rw_bash", "rw_pick", "rw_bad", "rw_how", "rw_cancel", "rw_restored", "rw_deleted", "rw_partial",
    "rw_conv", "rw_conv_stale", "rw_done", "us_title", "us_requests", "us_in", "us_out", "us_total", "us_time",
    "us_channel", "us_quota_hint", "mode_current", "mode_changed", "mode_unknown", "mode_usage",
    "mode_bypass_confirm", "mode_no_tools", "mode_bad_rule", "mode_desc_plan", "mode_desc_default",
    "mode_desc_accept-edits", "mode_desc_auto", "mode_desc_bypass",
};

// The conversions of a printf-style text, one letter per directive ("%%"
// gives '%'), with flags, width, precision and length modifiers skipped.
std::string Directives(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    ++i;
    while (i < text.size() && std::string_view("-+ #0123456789.hlLqjzt").find(text[i]) != std::string_view::npos) ++i;
    out += i < text.size() ? text[i] : '?';
  }
  return out;
}

bool HasCyrillic(std::string_view text) {
  // U+0400..U+04FF encode with the lead bytes 0xD0..0xD3.
  for (unsigned char c : text) {
    if (c >= 0xD0 && c <= 0xD3) return true;
  }
  return false;
}

TEST(Catalogue, HoldsExactlyTheKnownKeysWithBothTexts) {
  const std::vector<std::string_view> got = Keys();
  EXPECT_EQ(got.size(), 219u);
  EXPECT_EQ(kExpectedKeys.size(), 219u);
  EXPECT_EQ(got, kExpectedKeys);
  EXPECT_EQ(std::set<std::string_view>(got.begin(), got.end()).size(), got.size()) << "duplicate keys";

  for (std::string_view key : got) {
    SCOPED_TRACE(std::string(key));
    const Texts* t = Lookup(key);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->ru.empty());
    EXPECT_FALSE(t->en.empty());
    EXPECT_EQ(T(key, "ru"), t->ru);
    EXPECT_EQ(T(key, "en"), t->en);
  }
}

TEST(Catalogue, LanguagesAreNotSwapped) {
  // Only texts that are the same in both languages lack Cyrillic in Russian.
  const std::set<std::string_view> same = {"prompt", "tool_run"};
  for (std::string_view key : Keys()) {
    SCOPED_TRACE(std::string(key));
    const Texts* t = Lookup(key);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(HasCyrillic(t->en));
    if (same.count(key) != 0) {
      EXPECT_EQ(t->ru, t->en);
    } else {
      EXPECT_TRUE(HasCyrillic(t->ru));
    }
  }
}

TEST(Catalogue, FormatTextsMatchTheirArguments) {
  // The arguments each format text is filled with; no other text may contain
  // a directive, since a caller could pass it to sprintf by mistake.
  const std::map<std::string_view, std::string> formats = {
      {"mcp_failed", "ss"}, {"mcp_summary", "dd"}, {"mcp_tools_n", "d"}, {"rw_bash", "d"},
      {"mcp_dup", "s"},     {"perm_a_bash", "s"},  {"perm_a_host", "s"}, {"keyring_timeout", "d"},
      {"err_402_balance", "s"},
  };

  for (std::string_view key : Keys()) {
    SCOPED_TRACE(std::string(key));
    const Texts* t = Lookup(key);
    ASSERT_NE(t, nullptr);
    auto it = formats.find(key);
    if (it == formats.end()) {
      EXPECT_EQ(t->ru.find('%'), std::string_view::npos);
      EXPECT_EQ(t->en.find('%'), std::string_view::npos);
      continue;
    }
    const std::string& args = it->second;
    for (std::string_view text : {t->ru, t->en}) {
      SCOPED_TRACE(std::string(text));
      ASSERT_EQ(Directives(text), args);
      std::string out;
      try {
        if (args == "s") out = fmt::sprintf(text, "<A>");
        else if (args == "ss") out = fmt::sprintf(text, "<A>", "<B>");
        else if (args == "d") out = fmt::sprintf(text, 41);
        else if (args == "dd") out = fmt::sprintf(text, 41, 42);
        else FAIL() << "no arguments for " << args;
      } catch (const std::exception& e) {
        FAIL() << "sprintf threw: " << e.what();
      }
      EXPECT_EQ(out.find('%'), std::string::npos) << out;
      const std::string first = args[0] == 's' ? "<A>" : "41";
      const std::string second = args[0] == 's' ? "<B>" : "42";
      const auto p1 = out.find(first);
      EXPECT_NE(p1, std::string::npos) << out;
      if (args.size() == 2) {
        const auto p2 = out.find(second);
        EXPECT_NE(p2, std::string::npos) << out;
        EXPECT_LT(p1, p2) << out;
      }
    }
  }
  EXPECT_EQ(fmt::sprintf(T("mcp_summary", "en"), 2, 5), "servers: 2 · tools: 5");
  EXPECT_EQ(fmt::sprintf(T("mcp_failed", "ru"), "fs", "timeout"), "MCP fs: не подключился — timeout");
}

TEST(Catalogue, ExactTexts) {
  struct Case {
    std::string_view key, ru, en;
  };
  const Case cases[] = {
      {"prompt", "› ", "› "},
      {"acct_id", "аккаунт id ", "account id "},
      {"login_prompt_key", "Вставьте API-ключ (ввод скрыт): ", "Paste your API key (input hidden): "},
      {"mcp_summary", "серверов: %d · инструментов: %d", "servers: %d · tools: %d"},
      {"perm_a_bash", "до конца сессии для: %s", "for the rest of the session: %s"},
      {"mode_desc_plan", "только чтение: исследовать и предложить план", "read-only: investigate and propose a plan"},
      {"mode_desc_bypass", "без вопросов (остаётся жёсткий запрет и deny-правила)",
       "never ask (the hard deny list and deny rules still apply)"},
      {"aborted", "Прервано.", "Aborted."},
      {"err_network", "Сеть недоступна", "Network unreachable"},
      {"tool_run", "⚙", "⚙"},
      {"us_quota_hint", "Остаток квоты и баланс — в личном кабинете:",
       "Remaining quota and balance are in your account:"},
      {"rw_how", "[f] только файлы  [b] файлы и разговор  [n] отмена:",
       "[f] files only  [b] files and conversation  [n] cancel:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    EXPECT_EQ(T(c.key, "ru"), c.ru);
    EXPECT_EQ(T(c.key, "en"), c.en);
  }
}

TEST(Catalogue, LowBalanceTextEndsWithTheAccountAddress) {
  // The address is the configured web origin's account page, filled in
  // where the text is shown.
  EXPECT_EQ(T("err_402_balance", "en"), "Not enough balance. Top up at %s");
  EXPECT_EQ(T("err_402_balance", "ru"), "На балансе недостаточно средств. Пополните: %s");
}

TEST(Catalogue, LocaleAndUnknownKeys) {
  EXPECT_EQ(T("prompt", "EN"), "› ");
  EXPECT_EQ(T("aborted", "EN"), "Aborted.");
  EXPECT_EQ(T("aborted", "En"), "Aborted.");
  // Anything but "en" wants Russian, including the empty and unknown locales.
  for (std::string_view locale : {"de", "", "ru", "RU", "en_US", "eng", " en"}) {
    SCOPED_TRACE(std::string(locale));
    EXPECT_EQ(T("prompt", locale), "› ");
    EXPECT_EQ(T("aborted", locale), "Прервано.");
  }

  for (std::string_view key : {"no_such_key", "mode_desc_foo", "mode_desc_", "", "ABORTED", "aborted "}) {
    SCOPED_TRACE(std::string(key));
    EXPECT_EQ(Lookup(key), nullptr);
    for (std::string_view locale : {"en", "EN", "ru", "de", ""}) EXPECT_EQ(T(key, locale), key);
  }
}

}  // namespace
}  // namespace vrn::i18n
