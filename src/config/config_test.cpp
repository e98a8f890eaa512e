#include "config/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vrn::config {
namespace {

using Strings = std::vector<std::string>;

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
  for (const Case& c : cases) EXPECT_EQ(NormLocale(c.in), c.want) << '"' << c.in << '"';
}

TEST(AppendNewTest, Table) {
  struct Case {
    Strings base, extra, want;
  };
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
    EXPECT_EQ(appendNew(c.base, c.extra), c.want)
        << "base " << ::testing::PrintToString(c.base) << " extra "
        << ::testing::PrintToString(c.extra);
  }
}

TEST(ProcessEnvTest, ReadsTheProcessEnvironment) {
  const EnvLookup env = process_env();
  EXPECT_TRUE(env("PATH").has_value());
  EXPECT_FALSE(env("VRN_CONFIG_TEST_SURELY_UNSET_42").has_value());
}

struct DirCase {
  std::map<std::string, std::string> env;
  const char* want;  // nullptr: an error
};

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
    auto got = ConfigDir([&](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    const std::string what = ::testing::PrintToString(c.env);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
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
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/vrn";
    std::filesystem::create_directories(dir_);
    env_["XDG_CONFIG_HOME"] = root_;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  Config load() {
    return Load([this](const std::string& k) -> std::optional<std::string> {
      auto it = env_.find(k);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }

  std::string root_, dir_;
  std::map<std::string, std::string> env_;
};

void expect_defaults(const Config& c) {
  EXPECT_EQ(c.BaseURL, "http://127.0.0.1:7433");
  EXPECT_EQ(c.WebBase, "http://127.0.0.1:7434");
  EXPECT_EQ(c.Model, "deepseek-chat");
  EXPECT_EQ(c.Locale, "ru");
  EXPECT_EQ(c.PermissionMode, "");
  EXPECT_TRUE(c.PermissionAllow.empty());
  EXPECT_TRUE(c.PermissionAsk.empty());
  EXPECT_TRUE(c.PermissionDeny.empty());
  EXPECT_TRUE(c.MCPServers.empty());
}

TEST_F(LoadTest, DefaultsWithoutFiles) {
  Config c = load();
  expect_defaults(c);
  EXPECT_TRUE(c.PermissionFileAllow.empty());
  EXPECT_EQ(c.PermissionsFileError, "");
}

TEST_F(LoadTest, WithoutConfigDirDefaultsAndEnvironmentStillApply) {
  write("config.yaml", "model: from-file\n");
  env_.clear();
  env_["VRN_LOCALE"] = "en";
  Config c = load();
  EXPECT_EQ(c.Model, "deepseek-chat");
  EXPECT_EQ(c.Locale, "en");
  EXPECT_EQ(c.PermissionsFileError, "");
}

TEST_F(LoadTest, FileValuesWithCaseInsensitiveKeysAndTrailingSlashes) {
  write("config.yaml",
        "Base_URL: https://api.example.test//\n"
        "WEB_BASE: https://www.example.test/\n"
        "Model: m-1\n"
        "LOCALE: EN-GB\n"
        "Permission_Mode: auto\n"
        "Permissions:\n"
        "  Allow: ['Bash(ls)', 'Read(*)']\n"
        "  ASK: [WebFetch]\n"
        "  deny: ['Bash(rm -rf *)']\n");
  Config c = load();
  EXPECT_EQ(c.BaseURL, "https://api.example.test");
  EXPECT_EQ(c.WebBase, "https://www.example.test");
  EXPECT_EQ(c.Model, "m-1");
  EXPECT_EQ(c.Locale, "en");
  EXPECT_EQ(c.PermissionMode, "auto");
  EXPECT_EQ(c.PermissionAllow, (Strings{"Bash(ls)", "Read(*)"}));
  EXPECT_EQ(c.PermissionAsk, (Strings{"WebFetch"}));
  EXPECT_EQ(c.PermissionDeny, (Strings{"Bash(rm -rf *)"}));
  EXPECT_TRUE(c.PermissionFileAllow.empty());
}

TEST_F(LoadTest, EnvironmentWinsOverFileAndEmptyCountsAsUnset) {
  write("config.yaml",
        "base_url: http://file-api\n"
        "web_base: http://file-web\n"
        "model: file-model\n"
        "locale: en\n");
  env_["VRN_BASE_URL"] = "";
  env_["VRN_WEB_BASE"] = "http://env-web///";
  env_["VRN_MODEL"] = "env-model";
  env_["VRN_LOCALE"] = "RU";
  Config c = load();
  EXPECT_EQ(c.BaseURL, "http://file-api");
  EXPECT_EQ(c.WebBase, "http://env-web");
  EXPECT_EQ(c.Model, "env-model");
  EXPECT_EQ(c.Locale, "ru");
}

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
    env_.erase("VRN_MODE");
    env_.erase("VRN_PERMISSION_MODE");
    if (c.vrn_mode) env_["VRN_MODE"] = *c.vrn_mode;
    if (c.vrn_permission_mode) env_["VRN_PERMISSION_MODE"] = *c.vrn_permission_mode;
    write("config.yaml", c.file ? "permission_mode: " + *c.file + "\n" : "");
    EXPECT_EQ(load().PermissionMode, c.want)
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
  write("permissions.yaml", "allow: ['Read(*)']\n");
  for (const char* text : files) {
    write("config.yaml", text);
    Config c = load();
    SCOPED_TRACE(text);
    EXPECT_EQ(c.BaseURL, "http://127.0.0.1:7433");
    EXPECT_EQ(c.Model, "deepseek-chat");
    EXPECT_EQ(c.Locale, "ru");
    EXPECT_TRUE(c.MCPServers.empty());
    // permissions.yaml is read on its own.
    EXPECT_EQ(c.PermissionAllow, (Strings{"Read(*)"}));
    EXPECT_EQ(c.PermissionsFileError, "");
  }
}

TEST_F(LoadTest, MistypedKeysLeaveTheirDefaultOthersStillApply) {
  write("config.yaml",
        "base_url: [http://a, http://b]\n"
        "web_base: ~\n"
        "model: 42\n"
        "locale: {en: 1}\n"
        "permissions:\n"
        "  allow: 'Bash(ls)'\n"
        "  ask: [WebFetch, [nested], {k: v}, ~, 7]\n"
        "mcp_servers: {name: x}\n");
  Config c = load();
  EXPECT_EQ(c.BaseURL, "http://127.0.0.1:7433");
  EXPECT_EQ(c.WebBase, "http://127.0.0.1:7434");
  EXPECT_EQ(c.Model, "42");
  EXPECT_EQ(c.Locale, "ru");
  EXPECT_TRUE(c.PermissionAllow.empty());
  EXPECT_EQ(c.PermissionAsk, (Strings{"WebFetch", "7"}));
  EXPECT_TRUE(c.MCPServers.empty());
}

TEST_F(LoadTest, RuleInBothFilesOccursOnceInConfigForm) {
  write("config.yaml",
        "permissions:\n"
        "  allow: ['Bash(git status)']\n"
        "  deny: ['Bash(rm *)']\n");
  write("permissions.yaml",
        "# vrn: saved rules\n"
        "allow:\n"
        "  - \"  Bash(git status) \"\n"
        "  - \"Read(src/**)\"\n"
        "ask: []\n"
        "deny:\n"
        "  - \"Bash(curl *)\"\n");
  Config c = load();
  EXPECT_EQ(c.PermissionAllow, (Strings{"Bash(git status)", "Read(src/**)"}));
  EXPECT_EQ(c.PermissionFileAllow, (Strings{"  Bash(git status) ", "Read(src/**)"}));
  EXPECT_TRUE(c.PermissionAsk.empty());
  EXPECT_TRUE(c.PermissionFileAsk.empty());
  EXPECT_EQ(c.PermissionDeny, (Strings{"Bash(rm *)", "Bash(curl *)"}));
  EXPECT_EQ(c.PermissionFileDeny, (Strings{"Bash(curl *)"}));
  EXPECT_EQ(c.PermissionsFileError, "");
}

TEST_F(LoadTest, PermissionsFileKeysAreCaseInsensitiveAndEmptyFileHasNoRules) {
  write("permissions.yaml", "ALLOW: [a]\nAsk:\nDeny: [c]\nother: [ignored]\n");
  Config c = load();
  EXPECT_EQ(c.PermissionFileAllow, (Strings{"a"}));
  EXPECT_TRUE(c.PermissionFileAsk.empty());
  EXPECT_EQ(c.PermissionFileDeny, (Strings{"c"}));
  EXPECT_EQ(c.PermissionsFileError, "");

  write("permissions.yaml", "# comments only\n");
  c = load();
  EXPECT_TRUE(c.PermissionFileAllow.empty());
  EXPECT_EQ(c.PermissionsFileError, "");
}

TEST_F(LoadTest, BrokenPermissionsFileIsReportedAndItsRulesUnused) {
  write("config.yaml", "permissions:\n  allow: ['Bash(ls)']\n");
  struct Case {
    const char* text;
    const char* detail;  // part of the error text
  };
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
    write("permissions.yaml", k.text);
    Config c = load();
    EXPECT_EQ(c.PermissionsFileError.rfind(path + ": ", 0), 0u) << c.PermissionsFileError;
    EXPECT_NE(c.PermissionsFileError.find(k.detail), std::string::npos)
        << c.PermissionsFileError;
    EXPECT_EQ(c.PermissionAllow, (Strings{"Bash(ls)"}));
    EXPECT_TRUE(c.PermissionFileAllow.empty());
    EXPECT_TRUE(c.PermissionFileDeny.empty());
    EXPECT_TRUE(c.PermissionDeny.empty());
  }
}

TEST_F(LoadTest, UnreadablePermissionsFileIsReported) {
  // A directory in the file's place exists but cannot be read as a file
  // (permission bits would not stop a test running as root).
  std::filesystem::create_directory(dir_ + "/permissions.yaml");
  Config c = load();
  EXPECT_EQ(c.PermissionsFileError,
            "read " + dir_ + "/permissions.yaml: Is a directory");
}

TEST_F(LoadTest, McpServersDecodedLeniently) {
  write("config.yaml",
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
  Config c = load();
  MCPServer files;
  files.Name = "files";
  files.Command = "npx";
  files.Args = {"-y", "@scope/server", "8080", ""};
  files.Env = {{"TOKEN_FILE", "/tmp/t"}, {"DEBUG", "1"}, {"EMPTY", ""}};
  files.TimeoutSec = 30;
  files.Disabled = true;
  MCPServer web;
  web.Name = "web";
  web.URL = "https://mcp.example.test/mcp";
  web.Headers = {{"Authorization", "Bearer x"}};
  MCPServer bad;
  bad.Command = "run";
  bad.TimeoutSec = 12;
  MCPServer single;
  single.Name = "single";
  single.Args = {"--stdio"};
  single.Disabled = true;
  ASSERT_EQ(c.MCPServers.size(), 4u);
  EXPECT_EQ(c.MCPServers[0], files);
  EXPECT_EQ(c.MCPServers[1], web);
  EXPECT_EQ(c.MCPServers[2], bad);
  EXPECT_EQ(c.MCPServers[3], single);
}

TEST_F(LoadTest, RepeatedKeyDifferingInCaseLastWins) {
  write("config.yaml", "model: first\nMODEL: second\n");
  EXPECT_EQ(load().Model, "second");
}

}  // namespace
}  // namespace vrn::config
