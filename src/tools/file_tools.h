// The file tools: read, write, edit and ls.
//
// They give the model the files of the machine as raw bytes (no encoding is
// assumed; read alone treats "\r\n" as a line break). Paths are resolved with
// Abs against the working directory and shown back with Rel. The tools make
// no permission checks of their own (the gate has already allowed the call).
//
// Only regular files are read or written: a FIFO, socket or device is
// refused with "<path> is not a regular file" before anything waits on it
// (files are opened non-blocking and checked with fstat, so a FIFO never
// blocks the turn). Memory stays bounded whatever the file's size: read
// streams the file and keeps only the part it shows (holes of sparse files
// are skipped, not read), and checks the context between chunks, so a read
// of a huge file can be cancelled; edit and write refuse files larger than
// kMaxEditBytes.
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

// The largest file edit will load and write will create: 16 MiB. Larger
// files fail with "<path> is too large to edit (N bytes; at most M)" or
// "content is too large to write (N bytes; at most M)".
inline constexpr std::uint64_t kMaxEditBytes = 16u << 20;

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
