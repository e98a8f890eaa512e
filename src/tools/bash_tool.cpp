/*
 * Runs one shell command for the bash tool: ShellProgram picks the shell from PATH, Run parses the
 * JSON arguments and spawns that shell through process::RunBounded with merged output under a
 * clamped time limit, and how the run ended is appended to the returned text.
 */
#include "tools/bash_tool.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/process.h"

namespace vrn::tools {

std::string ShellProgram() {
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "";
  while (true) {
    size_t colon = p.find(':');
    std::string dir(p.substr(0, colon));
    // Empty PATH entries are skipped rather than read as the current directory, and the first
    // directory holding an executable bash wins.
    if (!dir.empty() && ::access((dir + "/bash").c_str(), X_OK) == 0) return "bash";
    if (colon == std::string_view::npos) break;
    p.remove_prefix(colon + 1);
  }
  return "sh";
}

wire::ToolDef BashTool::Def() const {
  return FunctionTool(
      "bash", "Run a shell command in the working directory and return stdout+stderr. Default timeout 120 s.",
      R"({"type":"object","properties":{"command":{"type":"string"},"timeout_sec":{"type":"integer"}},"required":["command"]})");
}

std::string BashTool::Summary(std::string_view args) const {
  return "$ " + Args::Parse(args).Str("command");
}

Result<std::string> BashTool::Run(const Context& ctx, std::string_view cwd, std::string_view args) const {
  Args a = Args::Parse(args);
  std::string command = a.Str("command");
  if (command.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return Fail(Error("empty command"));
  std::int64_t t = a.Num("timeout_sec");
  // A limit outside 1 to 600 falls back to 120: timeout_sec 900 gives 120 s, while 600 stays 600.
  std::chrono::seconds limit(t >= 1 && t <= 600 ? t : 120);

  process::SpawnOptions opts;
  opts.program = ShellProgram();
  opts.args = {"-c", command};
  opts.dir = std::string(cwd);
  opts.output = process::Output::kMerged;
  // A few bytes past the cap, so that the cut can respect UTF-8.
  auto run = process::RunBounded(ctx, std::move(opts), limit, kOutputCap + 4);
  // A run that could not start, such as one with a missing working directory, is reported in the
  // text, not as an error.
  if (!run) return "\n[exit " + run.error().Message() + "]";
  std::string out = CapHead(std::move(run->head), run->total);
  if (run->timed_out) return out + "\n[timeout]";
  // A cancelled run is reported with its status even when that status counts as success.
  if (run->status.Success() && !run->cancelled) return out;
  return out + "\n[exit " + run->status.Describe() + "]";
}

}  // namespace vrn::tools
