#include "cmd/commands.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace vrn::cmd {
namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(Commands, TreeHasEveryCommandWithItsHelpText) {
  struct Case {
    std::vector<std::string> path;
    std::string_view short_help;
  } cases[] = {
      {{}, "Vantrel Code — терминальный агент Vantrel"},
      {{"login"}, "Вход через браузер (device flow, DPoP) или по API-ключу: --key sk-… / --key -"},
      {{"logout"},
       "Отозвать сессию (семью refresh-токенов) и удалить локальные учётные данные с ключом DPoP"},
      {{"auth"}, "Инспекция учётных данных"},
      {{"auth", "status"}, "Показать активный режим"},
      {{"version"}, "Показать версию"},
  };
  for (const auto& c : cases) {
    const CommandSpec* cmd = findCommand(c.path);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->short_help, c.short_help);
  }
  EXPECT_EQ(findCommand({"nope"}), nullptr);
}

TEST(Commands, RootHelpListsCommandsAndFlagsWithShortForms) {
  std::string help = helpText({});
  EXPECT_TRUE(help.starts_with(
      "vrn — терминальный агент Vantrel. Без аргументов открывает REPL; prompt аргументом или на "
      "stdin — single-shot.\n"));
  for (std::string_view part :
       {"vrn [prompt] [flags]", "  -y, --yes ", "  -c, --continue ", "      --lang string ",
        "      --model string ", "      --mode string ", "      --no-web ", "  -h, --help ",
        "  -v, --version ", "  login ", "  auth ", "  completion ", "продолжить последнюю сессию"}) {
    EXPECT_TRUE(contains(help, part)) << part;
  }
  std::string login = helpText({"login"});
  EXPECT_TRUE(contains(login, "vrn login [flags]"));
  EXPECT_TRUE(contains(login, "      --key string "));
  EXPECT_TRUE(contains(login, "Global Flags:"));
  EXPECT_FALSE(contains(login, "--yes"));
  EXPECT_TRUE(contains(helpText({"auth"}), "vrn auth [command]"));
}

TEST(Commands, VersionLineNamesPlatformAndToolchain) {
  std::string line = versionLine();
  EXPECT_TRUE(line.starts_with("vrn-cli v0.9.7 (linux/amd64, ")) << line;
  EXPECT_TRUE(line.ends_with(")\n"));
  EXPECT_TRUE(contains(line, __VERSION__));
}

TEST(Completion, ScriptsCoverCommandsAndFlagsAndParse) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    std::string script = completionScript(shell);
    ASSERT_FALSE(script.empty()) << shell;
    for (std::string_view word : {"login", "logout", "auth", "status", "version", "lang", "no-mcp", "key"}) {
      EXPECT_TRUE(contains(script, word)) << shell << ": " << word;
    }
  }
  EXPECT_TRUE(completionScript("powershell").empty());

  // The bash script is valid bash and completes what a user expects.
  std::string path = testing::TempDir() + "vrn-completion.bash";
  std::ofstream(path) << completionScript("bash")
                      << "COMP_WORDS=(vrn au); COMP_CWORD=1; _vrn; echo \"${COMPREPLY[*]}\"\n"
                      << "COMP_WORDS=(vrn auth ''); COMP_CWORD=2; _vrn; echo \"${COMPREPLY[*]}\"\n"
                      << "COMP_WORDS=(vrn login --k); COMP_CWORD=2; _vrn; echo \"${COMPREPLY[*]}\"\n"
                      << "COMP_WORDS=(vrn --lang ''); COMP_CWORD=2; _vrn; echo \"${COMPREPLY[*]}\"\n";
  FILE* p = popen(("bash " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, "auth\nstatus --lang --model --help -h\n--key\nru en\n");
}

}  // namespace
}  // namespace vrn::cmd
