// The file tools: read, write, edit and ls.
//
// They give the model the files of the machine as raw bytes (no encoding is
// assumed; read alone treats "\r\n" as a line break). Paths are resolved with
// Abs against the working directory and shown back with Rel. The tools make
// no permission checks of their own (the gate has already allowed the call)
// and ignore the context: a file operation, once started, runs to its end.
//
// Failures of the file system are returned as errors carrying the operating
// system's wording and the absolute path ("open /w/x: No such file or
// directory"). Writes are plain writes in place: an existing file keeps its
// permission bits, owner and links; a new file gets 0644 and new directories
// 0755, both narrowed by the umask.
//
// Thread-safety: stateless values.
#pragma once

#include "tools/tool.h"

namespace vrn::tools {

// Numbered lines of a text file ("%6d\t%s\n"), from `offset` (1-based) for
// `limit` lines (default 2000), followed by "… (N more lines)\n" when lines
// remain; capped by CapOut.
class ReadTool final : public Tool {
 public:
  wire::ToolDef Def() const override;
  bool Mutating() const override { return false; }
  std::string Name() const override { return "read"; }
  Result<std::string> Run(const Context& ctx, std::string_view cwd,
                          std::string_view args) const override;
  std::string Summary(std::string_view args) const override;
};

// Creates or overwrites a file with `content`, creating missing parent
// directories. Result: "written <rel path>".
class WriteTool final : public Tool {
 public:
  wire::ToolDef Def() const override;
  bool Mutating() const override { return true; }
  std::string Name() const override { return "write"; }
  Result<std::string> Run(const Context& ctx, std::string_view cwd,
                          std::string_view args) const override;
  std::string Summary(std::string_view args) const override;
};

// Replaces `old_string` by `new_string`, byte for byte; it must occur exactly
// once unless `replace_all` is true. A failed edit leaves the file untouched.
// Result: "edited <rel path> (N replacement(s))".
class EditTool final : public Tool {
 public:
  wire::ToolDef Def() const override;
  bool Mutating() const override { return true; }
  std::string Name() const override { return "edit"; }
  Result<std::string> Run(const Context& ctx, std::string_view cwd,
                          std::string_view args) const override;
  std::string Summary(std::string_view args) const override;
};

// One directory level: every entry (dot files included), directories with a
// trailing "/", sorted by bytes, one per line; capped by CapOut.
class LsTool final : public Tool {
 public:
  wire::ToolDef Def() const override;
  bool Mutating() const override { return false; }
  std::string Name() const override { return "ls"; }
  Result<std::string> Run(const Context& ctx, std::string_view cwd,
                          std::string_view args) const override;
  std::string Summary(std::string_view args) const override;
};

}  // namespace vrn::tools
