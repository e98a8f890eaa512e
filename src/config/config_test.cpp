/*
 * Tests the settings loader and its helpers: table tests for NormLocale, AppendNew and ConfigDir,
 * and fixture tests that run Load against a temporary config directory. The fixture hands Load a
 * map-backed lookup instead of the process environment, so each test builds its own layering. The
 * Load tests check that the environment beats config.yaml and config.yaml beats the defaults, and
 * that a broken config.yaml silently leaves defaults. They also check that permissions.yaml rules
 * are kept raw in permission_file_* and merged into permission_* through AppendNew, and that a
 * broken permissions.yaml is reported and its rules dropped.
 */
#include "config/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vrn::config {
namespace {

using Strings = std::vector<std::string>;

// Worked cases: "\ten_US\n" trims and lower-cases to "en_us", which begins with "en", so "en". "e"
// is too short to begin with "en", and "ru-en" begins with "ru", so both give "ru".
TEST(NormLocaleTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"en", "en"},       {"EN-GB", "en"}, {" en ", "en"}, {"English", "en"},
      {"\ten_US\n", "en"}, {"ru", "ru"},    {"de", "ru"},   {"", "ru"},
      {"   ", "ru"},      {"e", "ru"},     {"ru-en", "ru"},
  };
  // The input is printed in quotes so that blank and white-space cases can be told apart in a
  // failure.
  for (const Case& c : cases) EXPECT_EQ(NormLocale(c.in), c.want) << '"' << c.in << '"';
}

TEST(AppendNewTest, Table) {
  struct Case {
    Strings base, extra, want;
  };
  // For {{}, {"b", " b", "b "}}, the first "b" is appended. " b" and "b " trim to "b", which the
  // growing result already holds, so the result is {"b"}.
  const Case cases[] = {
      {{}, {}, {}},
      {{"a"}, {"b", "c"}, {"a", "b", "c"}},
      // Compared trimmed; the entry already present keeps its form.
      {{"Bash(ls)"}, {"  Bash(ls)\t"}, {"Bash(ls)"}},
      {{" x "}, {"x"}, {" x "}},
      // An appended entry keeps its text as written.
      {{"a"}, {" b "}, {"a", " b "}},
      // The growing result counts: duplicates inside `extra` collapse...
      {{}, {"b", " b", "b "}, {"b"}},
      // ...but duplicates already in `base` are left alone.
      {{"a", "a"}, {"a"}, {"a", "a"}},
      // A no-break space is white space too.
      {{"Read(*)"}, {"\u00A0Read(*)"}, {"Read(*)"}},
      // Inner spaces matter.
      {{"Bash(git status)"}, {"Bash(git  status)"}, {"Bash(git status)", "Bash(git  status)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppendNew(c.base, c.extra), c.want)
        << "base " << ::testing::PrintToString(c.base) << " extra "
        << ::testing::PrintToString(c.extra);
  }
}

// Relies on PATH being set in the test process and on the long odd name being unset.
TEST(ProcessEnvTest, ReadsTheProcessEnvironment) {
  const EnvLookup env = ProcessEnv();
  EXPECT_TRUE(env("PATH").has_value());
  EXPECT_FALSE(env("VRN_CONFIG_TEST_SURELY_UNSET_42").has_value());
}

struct DirCase {
  std::map<std::string, std::string> env;
  // Either the expected directory or nullptr when ConfigDir must fail.
  const char* want;  // nullptr: an error
};

// A trailing slash on either variable is dropped ("/x/cfg/" gives "/x/cfg/vrn"). A relative or
// empty XDG_CONFIG_HOME falls through to HOME, and with no usable HOME the result is an error.
TEST(ConfigDirTest, Table) {
  const DirCase cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg/vrn"},
      {{{"XDG_CONFIG_HOME", "/x/cfg/"}}, "/x/cfg/vrn"},
      // A relative XDG_CONFIG_HOME is ignored.
      {{{"XDG_CONFIG_HOME", "rel/cfg"}, {"HOME", "/home/u"}}, "/home/u/.config/vrn"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/vrn"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/vrn"},
      {{{"HOME", "/home/u/"}}, "/home/u/.config/vrn"},
      {{{"XDG_CONFIG_HOME", "rel/cfg"}}, nullptr},
      {{{"HOME", ""}}, nullptr},
      {{}, nullptr},
  };
  for (const DirCase& c : cases) {
    auto env = c.env;
    // A key missing from the map reads as an unset variable (nullopt), while a key mapped to ""
    // reads as set but empty.
    auto got = ConfigDir([&](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    const std::string what = ::testing::PrintToString(c.env);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << what;
      // The same message is expected even when XDG_CONFIG_HOME was set but relative.
      EXPECT_EQ(got.error().Message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
    } else {
      ASSERT_TRUE(got) << what;
      EXPECT_EQ(*got, c.want) << what;
    }
  }
}

// A temporary XDG_CONFIG_HOME and an environment map that Load reads instead
// of the process environment.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrn-config-XXXXXX";
    // ASSERT inside SetUp stops the test when no temporary directory can be made.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // ConfigDir appends "vrn" to XDG_CONFIG_HOME, so the files must sit in root_/vrn for Load to
    // find them.
    dir_ = root_ + "/vrn";
    std::filesystem::create_directories(dir_);
    env_["XDG_CONFIG_HOME"] = root_;
  }
  // Removes the whole tree, including any files or directories a test put in dir_.
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Write(const std::string& name, const std::string& text) {
    // Each call replaces the file's whole content; binary mode writes the bytes exactly as given.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  Config Load() {
    // Hides the namespace-level Load so every test reads env_ and never the real environment.
    return vrn::config::Load([this](const std::string& k) -> std::optional<std::string> {
      auto it = env_.find(k);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }

  std::string root_, dir_;
  std::map<std::string, std::string> env_;
};

// The expected values are kDefaultBaseURL, kDefaultWebBase and kDefaultModel, plus locale "ru" and
// no permission mode; permission_file_* and the error field are not checked here.
void ExpectDefaults(const Config& c) {
  EXPECT_EQ(c.base_url, "http://127.0.0.1:7433");
  EXPECT_EQ(c.web_base, "http://127.0.0.1:7434");
  EXPECT_EQ(c.model, "deepseek-chat");
  EXPECT_EQ(c.locale, "ru");
  EXPECT_EQ(c.permission_mode, "");
  EXPECT_TRUE(c.permission_allow.empty());
  EXPECT_TRUE(c.permission_ask.empty());
  EXPECT_TRUE(c.permission_deny.empty());
  EXPECT_TRUE(c.mcp_servers.empty());
}

TEST_F(LoadTest, DefaultsWithoutFiles) {
  Config c = Load();
  ExpectDefaults(c);
  EXPECT_TRUE(c.permission_file_allow.empty());
  EXPECT_EQ(c.permissions_file_error, "");
}

TEST_F(LoadTest, WithoutConfigDirDefaultsAndEnvironmentStillApply) {
  Write("config.yaml", "model: from-file\n");
  // With XDG_CONFIG_HOME and HOME both absent, ConfigDir fails, so config.yaml is never read. Even
  // so, VRN_LOCALE still applies and no permissions error is recorded.
  env_.clear();
  env_["VRN_LOCALE"] = "en";
  Config c = Load();
  EXPECT_EQ(c.model, "deepseek-chat");
  EXPECT_EQ(c.locale, "en");
  EXPECT_EQ(c.permissions_file_error, "");
}

TEST_F(LoadTest, FileValuesWithCaseInsensitiveKeysAndTrailingSlashes) {
  Write("config.yaml",
        "Base_URL: https://api.example.test//\n"
        "WEB_BASE: https://www.example.test/\n"
        "Model: m-1\n"
        "LOCALE: EN-GB\n"
        "Permission_Mode: auto\n"
        "Permissions:\n"
        "  Allow: ['Bash(ls)', 'Read(*)']\n"
        "  ASK: [WebFetch]\n"
        "  deny: ['Bash(rm -rf *)']\n");
  Config c = Load();
  EXPECT_EQ(c.base_url, "https://api.example.test");
  EXPECT_EQ(c.web_base, "https://www.example.test");
  EXPECT_EQ(c.model, "m-1");
  EXPECT_EQ(c.locale, "en");
  EXPECT_EQ(c.permission_mode, "auto");
  EXPECT_EQ(c.permission_allow, (Strings{"Bash(ls)", "Read(*)"}));
  EXPECT_EQ(c.permission_ask, (Strings{"WebFetch"}));
  EXPECT_EQ(c.permission_deny, (Strings{"Bash(rm -rf *)"}));
  EXPECT_TRUE(c.permission_file_allow.empty());
}

TEST_F(LoadTest, EnvironmentWinsOverFileAndEmptyCountsAsUnset) {
  Write("config.yaml",
        "base_url: http://file-api\n"
        "web_base: http://file-web\n"
        "model: file-model\n"
        "locale: en\n");
  // An empty VRN_BASE_URL counts as unset, so the file's base_url survives. The three trailing
  // slashes of VRN_WEB_BASE are all stripped, and "RU" normalises to "ru".
  env_["VRN_BASE_URL"] = "";
  env_["VRN_WEB_BASE"] = "http://env-web///";
  env_["VRN_MODEL"] = "env-model";
  env_["VRN_LOCALE"] = "RU";
  Config c = Load();
  EXPECT_EQ(c.base_url, "http://file-api");
  EXPECT_EQ(c.web_base, "http://env-web");
  EXPECT_EQ(c.model, "env-model");
  EXPECT_EQ(c.locale, "ru");
}

// Precedence is VRN_MODE, then VRN_PERMISSION_MODE, then permission_mode from the file. A blank
// value is skipped when choosing, but the chosen value is returned untrimmed.
TEST_F(LoadTest, PermissionModeLayers) {
  struct Case {
    std::optional<std::string> vrn_mode, vrn_permission_mode, file;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {std::nullopt, std::nullopt, "auto", "auto"},
      {"plan", std::nullopt, "auto", "plan"},
      // Blank VRN_MODE falls back; empty VRN_PERMISSION_MODE counts as unset.
      {"   ", "", "auto", "auto"},
      {"", std::nullopt, "auto", "auto"},
      {std::nullopt, "bypass", "auto", "bypass"},
      {"plan", "bypass", "auto", "plan"},
      // The chosen value is kept untrimmed.
      {" plan ", std::nullopt, std::nullopt, " plan "},
      {std::nullopt, std::nullopt, "' auto'", " auto"},
      // A blank permission_mode is no mode.
      {std::nullopt, std::nullopt, "'  '", ""},
  };
  for (const Case& c : cases) {
    // env_ carries over between loop rounds, so both variables are cleared before each case sets
    // its own.
    env_.erase("VRN_MODE");
    env_.erase("VRN_PERMISSION_MODE");
    if (c.vrn_mode) env_["VRN_MODE"] = *c.vrn_mode;
    if (c.vrn_permission_mode) env_["VRN_PERMISSION_MODE"] = *c.vrn_permission_mode;
    // With no file value, config.yaml is written empty rather than left over from the previous
    // case.
    Write("config.yaml", c.file ? "permission_mode: " + *c.file + "\n" : "");
    EXPECT_EQ(Load().permission_mode, c.want)
        << "VRN_MODE=" << c.vrn_mode.value_or("<unset>")
        << " VRN_PERMISSION_MODE=" << c.vrn_permission_mode.value_or("<unset>")
        << " file=" << c.file.value_or("<unset>");
  }
}

TEST_F(LoadTest, BrokenOrMistypedConfigFileIsSilent) {
  const char* files[] = {
      "base_url: [unclosed\n",
      "model: a: b\n",
      "\t- not: yaml: at all\n",
      "- a list\n- at the top\n",
      "just a scalar\n",
      "",
      "# only a comment\n",
  };
  // Written once, outside the loop; its rule must reach permission_allow no matter how config.yaml
  // fails.
  Write("permissions.yaml", "allow: ['Read(*)']\n");
  for (const char* text : files) {
    Write("config.yaml", text);
    Config c = Load();
    SCOPED_TRACE(text);
    EXPECT_EQ(c.base_url, "http://127.0.0.1:7433");
    EXPECT_EQ(c.model, "deepseek-chat");
    EXPECT_EQ(c.locale, "ru");
    EXPECT_TRUE(c.mcp_servers.empty());
    // permissions.yaml is read on its own.
    EXPECT_EQ(c.permission_allow, (Strings{"Read(*)"}));
    EXPECT_EQ(c.permissions_file_error, "");
  }
}

TEST_F(LoadTest, MistypedKeysLeaveTheirDefaultOthersStillApply) {
  Write("config.yaml",
        "base_url: [http://a, http://b]\n"
        "web_base: ~\n"
        "model: 42\n"
        "locale: {en: 1}\n"
        "permissions:\n"
        "  allow: 'Bash(ls)'\n"
        "  ask: [WebFetch, [nested], {k: v}, ~, 7]\n"
        "mcp_servers: {name: x}\n");
  // A list, null or map where a string is expected leaves the default, while the scalar 42 is
  // taken as the text "42". allow given as a single scalar yields no rules. Inside ask only scalar
  // items survive: "WebFetch" and "7". A map for mcp_servers yields no servers.
  Config c = Load();
  EXPECT_EQ(c.base_url, "http://127.0.0.1:7433");
  EXPECT_EQ(c.web_base, "http://127.0.0.1:7434");
  EXPECT_EQ(c.model, "42");
  EXPECT_EQ(c.locale, "ru");
  EXPECT_TRUE(c.permission_allow.empty());
  EXPECT_EQ(c.permission_ask, (Strings{"WebFetch", "7"}));
  EXPECT_TRUE(c.mcp_servers.empty());
}

TEST_F(LoadTest, RuleInBothFilesOccursOnceInConfigForm) {
  Write("config.yaml",
        "permissions:\n"
        "  allow: ['Bash(git status)']\n"
        "  deny: ['Bash(rm *)']\n");
  Write("permissions.yaml",
        "# vrn: saved rules\n"
        "allow:\n"
        "  - \"  Bash(git status) \"\n"
        "  - \"Read(src/**)\"\n"
        "ask: []\n"
        "deny:\n"
        "  - \"Bash(curl *)\"\n");
  // Config and file rules merge through AppendNew. "  Bash(git status) " trims to the config.yaml
  // rule, so it appears once in config form, while permission_file_allow keeps the raw text. Deny
  // lists config rules first, then file rules.
  Config c = Load();
  EXPECT_EQ(c.permission_allow, (Strings{"Bash(git status)", "Read(src/**)"}));
  EXPECT_EQ(c.permission_file_allow, (Strings{"  Bash(git status) ", "Read(src/**)"}));
  EXPECT_TRUE(c.permission_ask.empty());
  EXPECT_TRUE(c.permission_file_ask.empty());
  EXPECT_EQ(c.permission_deny, (Strings{"Bash(rm *)", "Bash(curl *)"}));
  EXPECT_EQ(c.permission_file_deny, (Strings{"Bash(curl *)"}));
  EXPECT_EQ(c.permissions_file_error, "");
}

TEST_F(LoadTest, PermissionsFileKeysAreCaseInsensitiveAndEmptyFileHasNoRules) {
  // "Ask:" with no value is null and gives no rules; an unknown key such as other is ignored.
  Write("permissions.yaml", "ALLOW: [a]\nAsk:\nDeny: [c]\nother: [ignored]\n");
  Config c = Load();
  EXPECT_EQ(c.permission_file_allow, (Strings{"a"}));
  EXPECT_TRUE(c.permission_file_ask.empty());
  EXPECT_EQ(c.permission_file_deny, (Strings{"c"}));
  EXPECT_EQ(c.permissions_file_error, "");

  Write("permissions.yaml", "# comments only\n");
  c = Load();
  EXPECT_TRUE(c.permission_file_allow.empty());
  EXPECT_EQ(c.permissions_file_error, "");
}

TEST_F(LoadTest, BrokenPermissionsFileIsReportedAndItsRulesUnused) {
  Write("config.yaml", "permissions:\n  allow: ['Bash(ls)']\n");
  struct Case {
    const char* text;
    const char* detail;  // part of the error text
  };
  // The first two are YAML syntax errors, the next two are not a map, and the rest have a rule
  // list of the wrong shape. The last case fails on its null list item.
  const Case cases[] = {
      {"allow: ['Read(*)'\ndeny: [x]\n", "yaml-cpp: error at line"},
      {"allow: a: b\n", "yaml-cpp: error at line 1"},
      {"just text\n", "expected a map with the keys allow, ask and deny"},
      {"- a\n- b\n", "expected a map with the keys allow, ask and deny"},
      {"allow: 'Read(*)'\n", "line 1, column 8: allow must be a list of strings"},
      {"allow: ['Read(*)']\ndeny: {a: b}\n", "deny must be a list of strings"},
      {"allow: ['Read(*)', [nested]]\n", "allow must be a list of strings"},
      {"ask:\n  - x\n  -\n", "ask must be a list of strings"},
  };
  const std::string path = dir_ + "/permissions.yaml";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Write("permissions.yaml", k.text);
    Config c = Load();
    // rfind with start 0 returning 0 means the error begins with "<path>: ".
    EXPECT_EQ(c.permissions_file_error.rfind(path + ": ", 0), 0u) << c.permissions_file_error;
    EXPECT_NE(c.permissions_file_error.find(k.detail), std::string::npos)
        << c.permissions_file_error;
    // config.yaml's rule still applies, while none of the broken file's rules reach either the
    // file lists or the merged lists.
    EXPECT_EQ(c.permission_allow, (Strings{"Bash(ls)"}));
    EXPECT_TRUE(c.permission_file_allow.empty());
    EXPECT_TRUE(c.permission_file_deny.empty());
    EXPECT_TRUE(c.permission_deny.empty());
  }
}

TEST_F(LoadTest, UnreadablePermissionsFileIsReported) {
  // A directory in the file's place exists but cannot be read as a file
  // (permission bits would not stop a test running as root).
  std::filesystem::create_directory(dir_ + "/permissions.yaml");
  Config c = Load();
  // The error reads "read <path>: " followed by the system's text for the failure.
  EXPECT_EQ(c.permissions_file_error,
            "read " + dir_ + "/permissions.yaml: Is a directory");
}

TEST_F(LoadTest, McpServersDecodedLeniently) {
  Write("config.yaml",
        "mcp_servers:\n"
        "  - name: files\n"
        "    Command: npx\n"
        "    args: [-y, '@scope/server', 8080, ~]\n"
        "    env: {TOKEN_FILE: /tmp/t, DEBUG: 1, EMPTY: }\n"
        "    timeout_sec: \"30\"\n"
        "    disabled: \"yes\"\n"
        "    unknown_key: whatever\n"
        "  - NAME: web\n"
        "    URL: https://mcp.example.test/mcp\n"
        "    HEADERS:\n"
        "      Authorization: Bearer x\n"
        "    timeout_sec: soon\n"
        "    disabled: maybe\n"
        "    args: {not: a list}\n"
        "  - just a string\n"
        "  - name: [not, text]\n"
        "    command: run\n"
        "    args: [ok, [nested]]\n"
        "    env: {A: [1]}\n"
        "    headers: [x]\n"
        "    timeout_sec: 12\n"
        "    disabled: false\n"
        "  - name: single\n"
        "    args: --stdio\n"
        "    disabled: True\n"
        "    timeout_sec: 99999999999\n");
  // Decoding is lenient and key names ignore case. Scalars become text (8080 becomes "8080", 1
  // becomes "1"), and null becomes "". "30" parses as a number and "yes" or "True" count as true,
  // while "soon" and "maybe" fall back to 0 and false. A list containing a nested item, a non-map
  // env or headers, or a non-text name comes out empty. A scalar args becomes a one-item list.
  // 99999999999 does not fit an int and leaves 0. An entry that is just a string is skipped, hence
  // four servers rather than five.
  Config c = Load();
  MCPServer files;
  files.name = "files";
  files.command = "npx";
  files.args = {"-y", "@scope/server", "8080", ""};
  files.env = {{"TOKEN_FILE", "/tmp/t"}, {"DEBUG", "1"}, {"EMPTY", ""}};
  files.timeout_sec = 30;
  files.disabled = true;
  MCPServer web;
  web.name = "web";
  web.url = "https://mcp.example.test/mcp";
  web.headers = {{"Authorization", "Bearer x"}};
  MCPServer bad;
  bad.command = "run";
  bad.timeout_sec = 12;
  MCPServer single;
  single.name = "single";
  single.args = {"--stdio"};
  single.disabled = true;
  // ASSERT so that the indexed checks below run only when all four entries exist.
  ASSERT_EQ(c.mcp_servers.size(), 4u);
  EXPECT_EQ(c.mcp_servers[0], files);
  EXPECT_EQ(c.mcp_servers[1], web);
  EXPECT_EQ(c.mcp_servers[2], bad);
  EXPECT_EQ(c.mcp_servers[3], single);
}

TEST_F(LoadTest, RepeatedKeyDifferingInCaseLastWins) {
  Write("config.yaml", "model: first\nMODEL: second\n");
  // Keys differing only in case refer to one setting, and the later line replaces the earlier.
  EXPECT_EQ(Load().model, "second");
}

}  // namespace
}  // namespace vrn::config
