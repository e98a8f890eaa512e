// The shell tool `bash`: one command line in the session's working
// directory, its output and how it ended.
//
// The command runs as `bash -c COMMAND` (sh when bash is not on PATH) in a
// process group of its own, with standard input at end of file and
// standard output and error interleaved in one pipe. The time limit
// (timeout_sec, 1 to 600 s, else 120 s), a cancelled turn (Ctrl-C) and
// SIGTERM kill the whole group, so children that still hold the output
// open cannot keep the call alive; the output is bounded while it is read
// (the first kOutputCap bytes and a count of the rest). When the call
// returns, no process it started and no descriptor it opened is left.
//
// The outcome is reported in the text ("\n[timeout]", "\n[exit N]"), never
// as an error; the only error is a blank command. The permission gate has
// judged the command before Run is called.
#pragma once

#include "tools/tool.h"

namespace vrn::tools {

class BashTool final : public Tool {
 public:
  wire::ToolDef Def() const override;
  bool Mutating() const override { return true; }
  std::string Name() const override { return "bash"; }
  Result<std::string> Run(const Context& ctx, std::string_view cwd,
                          std::string_view args) const override;
  // "$ " followed by the command ("$ " alone when absent).
  std::string Summary(std::string_view args) const override;
};

// The shell: "bash" when it is found on PATH, else "sh".
std::string ShellProgram();

}  // namespace vrn::tools
