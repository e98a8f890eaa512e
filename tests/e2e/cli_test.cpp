// The command line of the real vrn binary: versions, help, parser errors,
// command dispatch and completion.
#include <cstdio>

#include <gtest/gtest.h>

#include "harness.h"

namespace vrn::e2e {
namespace {

RunResult Vrn(std::vector<std::string> args, RunOptions opts = {}) {
  args.insert(args.begin(), Binary("vrn"));
  return Run(args, opts);
}

TEST(Cli, VersionFlagAndCommand) {
  auto flag = Vrn({"--version"});
  EXPECT_EQ(flag.status, 0);
  EXPECT_EQ(flag.out, "vrn-cli v0.9.7\n");
  EXPECT_EQ(flag.err, "");

  auto cmd = Vrn({"version"});
  EXPECT_EQ(cmd.status, 0);
  EXPECT_TRUE(cmd.out.starts_with("vrn-cli v0.9.7 (linux/amd64, g++ ")) << cmd.out;
  EXPECT_TRUE(cmd.out.ends_with(")\n"));
}

TEST(Cli, ParserErrorsPrintTheParsersEnglishMessageAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--foo"}, "The following argument was not expected: --foo\n"},
      {{"--lang", "en", "--bogus", "hi"}, "The following argument was not expected: --bogus\n"},
      {{"login", "--yes"}, "The following argument was not expected: --yes\n"},
      {{"--lang"}, "--lang: 1 required TEXT missing\n"},
  };
  for (const auto& c : cases) {
    auto r = Vrn(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, FirstWordThatNamesACommandRunsIt) {
  // "version" as the first word runs the command, even after flags.
  auto first = Vrn({"--lang", "en", "version"});
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(first.out.starts_with("vrn-cli v0.9.7 ("));

  auto help = Vrn({"help", "login"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("vrn login [flags]"), std::string::npos);

  // Later on it is just a word of the prompt: the root action runs a
  // session, which finds nobody signed in.
  auto later = Vrn({"--lang", "en", "show", "the", "version"});
  EXPECT_EQ(later.out, "");
  EXPECT_EQ(later.err, "Not signed in. Run vrn login\n");
  EXPECT_EQ(later.status, 2);
}

TEST(Cli, HelpGoesToStandardOutput) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    auto r = Vrn(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("vrn — терминальный агент Vantrel.")) << r.out;
  }
  auto auth = Vrn({"auth"});
  EXPECT_EQ(auth.status, 0);
  EXPECT_NE(auth.out.find("status"), std::string::npos);
  EXPECT_NE(Vrn({"login", "--help"}).out.find("--key string"), std::string::npos);
}

TEST(Cli, CompletionScripts) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto r = Vrn({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_NE(r.out.find("login"), std::string::npos);
  }
  auto bad = Vrn({"completion", "tcsh"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "invalid argument \"tcsh\" for \"vrn completion\"\n");
}

TEST(Cli, BashCompletionOffersFlagValuesAfterEquals) {
  // The generated script in a real bash, its function called as bash calls
  // it: bash splits "--mode=pl" into "--mode" "=" "pl" (COMP_WORDBREAKS).
  TempDir dir;
  const std::string script = dir.Path() + "/vrn.bash";
  {
    auto gen = Vrn({"completion", "bash"});
    ASSERT_EQ(gen.status, 0);
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(gen.out.c_str(), f);
    std::fclose(f);
  }
  const std::string modes = "plan default accept-edits auto bypass";
  struct Case {
    std::vector<std::string> words;  // COMP_WORDS; the last one is completed
    std::string want;                // COMPREPLY joined by spaces
  } cases[] = {
      {{"vrn", "--mode", "=", ""}, modes},
      {{"vrn", "--mode", "=", "a"}, "accept-edits auto"},
      {{"vrn", "--mode", "="}, modes},
      {{"vrn", "--lang", "=", ""}, "ru en"},
      {{"vrn", "--mode", ""}, modes},
      // Without "=" among the word breaks the reply keeps "--mode=".
      {{"vrn", "--mode=a"}, "--mode=accept-edits --mode=auto"},
      // A value given with "=" is skipped like any other value.
      {{"vrn", "--mode", "=", "plan", "log"}, "login logout"},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& w : c.words) words += " '" + w + "'";
    const std::string cmd = "source '" + script + "'; COMP_WORDS=(" + words +
                            "); COMP_CWORD=" + std::to_string(c.words.size() - 1) +
                            "; _vrn; echo \"${COMPREPLY[*]}\"";
    auto r = e2e::Run({"/bin/bash", "-c", cmd});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want + "\n") << words;
  }
}

TEST(Cli, BrokenConfigurationNeverStopsTheStart) {
  TempDir cfg;
  std::string dir = cfg.Path() + "/vrn";
  ASSERT_EQ(system(("mkdir -p " + dir + " && printf 'base_url: [\\n' > " + dir +
                    "/config.yaml && printf '{{{' > " + dir + "/permissions.yaml")
                       .c_str()),
            0);
  RunOptions opts;
  opts.env["XDG_CONFIG_HOME"] = cfg.Path();
  auto r = Vrn({"version"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace vrn::e2e
