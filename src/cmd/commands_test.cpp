/*
 * Tests the command table and what is printed from it. FindCommand is checked for each command
 * path and its short help. HelpText is checked for the layout of root and subcommand help, and the
 * version line for its platform and compiler. The completion scripts must mention every command
 * and flag, and the generated bash function is run in a real bash, which must print the expected
 * completion words.
 */
#include "cmd/commands.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace vrn::cmd {
namespace {

// Plain substring check, so that failing expectations can stream the part that was missing.
bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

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
    // An empty path finds the root command. The lookup for a name that is not in the table,
    // checked after the loop, gives nullptr.
    const CommandSpec* cmd = FindCommand(c.path);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->short_help, c.short_help);
  }
  EXPECT_EQ(FindCommand({"nope"}), nullptr);
}

TEST(Commands, RootHelpListsCommandsAndFlagsWithShortForms) {
  std::string help = HelpText({});
  EXPECT_TRUE(help.starts_with(
      "vrn — терминальный агент Vantrel. Без аргументов открывает REPL; prompt аргументом или на "
      "stdin — single-shot.\n"));
  // A flag with a short form prints as "  -y, --yes"; one without is padded by four spaces so long
  // names line up. String flags carry the word "string".
  for (std::string_view part :
       {"vrn [prompt] [flags]", "  -y, --yes ", "  -c, --continue ", "      --lang string ",
        "      --model string ", "      --mode string ", "      --no-web ", "  -h, --help ",
        "  -v, --version ", "  login ", "  auth ", "  completion ", "продолжить последнюю сессию"}) {
    EXPECT_TRUE(Contains(help, part)) << part;
  }
  std::string login = HelpText({"login"});
  EXPECT_TRUE(Contains(login, "vrn login [flags]"));
  EXPECT_TRUE(Contains(login, "      --key string "));
  EXPECT_TRUE(Contains(login, "Global Flags:"));
  // login's help lists its own flags and the persistent ones under "Global Flags:", but not the
  // root-only --yes.
  EXPECT_FALSE(Contains(login, "--yes"));
  EXPECT_TRUE(Contains(HelpText({"auth"}), "vrn auth [command]"));
}

TEST(Commands, VersionLineNamesPlatformAndToolchain) {
  std::string line = VersionLine();
  EXPECT_TRUE(line.starts_with("vrn-cli v0.9.7 (linux/amd64, ")) << line;
  EXPECT_TRUE(line.ends_with(")\n"));
  // __VERSION__ is the compiler's version-string macro, so the line names the compiler that built
  // the test.
  EXPECT_TRUE(Contains(line, __VERSION__));
}

TEST(Completion, ScriptsCoverCommandsAndFlagsAndParse) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    std::string script = CompletionScript(shell);
    ASSERT_FALSE(script.empty()) << shell;
    for (std::string_view word : {"login", "logout", "auth", "status", "version", "lang", "no-mcp", "key"}) {
      EXPECT_TRUE(Contains(script, word)) << shell << ": " << word;
    }
  }
  EXPECT_TRUE(CompletionScript("powershell").empty());

  // The bash script is valid bash and completes what a user expects.
  std::string path = testing::TempDir() + "vrn-completion.bash";
  // Each appended line sets COMP_WORDS and COMP_CWORD as bash does on Tab, calls _vrn and prints
  // COMPREPLY. The four lines of the expected output match these four cases in order.
  std::ofstream(path) << CompletionScript("bash")
                      << "COMP_WORDS=(vrn au); COMP_CWORD=1; _vrn; echo \"${COMPREPLY[*]}\"\n"
                      << "COMP_WORDS=(vrn auth ''); COMP_CWORD=2; _vrn; echo \"${COMPREPLY[*]}\"\n"
                      << "COMP_WORDS=(vrn login --k); COMP_CWORD=2; _vrn; echo \"${COMPREPLY[*]}\"\n"
                      << "COMP_WORDS=(vrn --lang ''); COMP_CWORD=2; _vrn; echo \"${COMPREPLY[*]}\"\n";
  FILE* p = popen(("bash " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives 0 only when bash exits with status 0, so a syntax error in the generated script
  // fails here.
  EXPECT_EQ(pclose(p), 0);
  // "au" gives auth. Under "auth" the words are its child, the persistent --lang and --model, and
  // help. "--k" matches only login's --key. After --lang the fixed value list is offered.
  EXPECT_EQ(out, "auth\nstatus --lang --model --help -h\n--key\nru en\n");
}

}  // namespace
}  // namespace vrn::cmd
