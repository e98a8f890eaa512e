#include "tools/file_tools.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.h"
#include "tools/paths.h"

namespace vrn::tools {

namespace {

constexpr std::int64_t kDefaultReadLimit = 2000;

// Creates `dir` and any missing ancestors with 0755 (less the umask).
// Existing directories are left alone.
Result<void> MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(MakeSystemError("mkdir " + dir, ENOTDIR));
  }
  std::string parent = fs::Dirname(dir);
  if (parent != dir && parent != "/" && parent != ".") {
    if (auto r = MakeDirs(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // Lost a race with another creator: fine if a directory is there now.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(MakeSystemError("mkdir " + dir, err));
  }
  return {};
}

// Replaces the contents of `path` in place, creating it with 0644 (less the
// umask) when missing. Writing in place keeps an existing file's permission
// bits, owner, hard links and symbolic links; a failure part-way may leave
// the file truncated.
Result<void> WriteFile(const std::string& path, std::string_view data) {
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return Fail(MakeSystemError("open " + path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeSystemError("write " + path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd.Release()) != 0) return Fail(MakeSystemError("close " + path, errno));
  return {};
}

// `text` with every "\r\n" replaced by "\n", split at "\n". A text ending
// with a line break has a last, empty line; an empty text has one empty line.
// The views point into `text`.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  lines.push_back(text);
  return lines;
}

// Non-overlapping occurrences of `needle` (not empty) in `hay`, left to right.
std::size_t CountOccurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// `hay` with the first occurrence of `from`, or every one with `all`, replaced.
std::string ReplaceOccurrences(std::string_view hay, std::string_view from, std::string_view to,
                               bool all) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t pos = hay.find(from); pos != std::string_view::npos;
       pos = hay.find(from, start)) {
    out.append(hay.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
    if (!all) break;
  }
  out.append(hay.substr(start));
  return out;
}

// Owns a DIR stream.
class DirStream {
 public:
  explicit DirStream(DIR* d) : d_(d) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (d_ != nullptr) ::closedir(d_);
  }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

}  // namespace

// ---- read ---------------------------------------------------------------------

wire::ToolDef ReadTool::Def() const {
  return FunctionTool(
      "read", "Read a text file. Returns numbered lines. Use offset/limit for large files.",
      R"json({"type":"object","properties":{"path":{"type":"string","description":"File path, absolute or relative to cwd"},"offset":{"type":"integer","description":"1-based first line"},"limit":{"type":"integer","description":"max lines (default 2000)"}},"required":["path"]})json");
}

std::string ReadTool::Summary(std::string_view args) const {
  return "read " + Args::Parse(args).Str("path");
}

Result<std::string> ReadTool::Run(const Context&, std::string_view cwd,
                                  std::string_view args_json) const {
  Args args = Args::Parse(args_json);
  std::string path = Abs(cwd, args.Str("path"));
  auto data = fs::ReadFile(path);
  if (!data) return Fail(data.error());
  std::vector<std::string_view> lines = SplitLines(*data);

  const auto count = static_cast<std::int64_t>(lines.size());
  std::int64_t offset = std::max<std::int64_t>(args.Num("offset"), 1);
  std::int64_t limit = args.Num("limit");
  if (limit <= 0) limit = kDefaultReadLimit;
  if (offset > count) return fmt::format("(file has {} lines)", count);
  // offset + limit - 1, lowered to the line count without overflowing.
  std::int64_t last = limit > count - offset ? count : offset + limit - 1;

  std::string out;
  for (std::int64_t n = offset; n <= last; ++n) {
    out += fmt::format("{:6d}\t", n);
    out += lines[static_cast<std::size_t>(n - 1)];
    out += '\n';
  }
  if (last < count) out += fmt::format("… ({} more lines)\n", count - last);
  return CapOut(std::move(out));
}

// ---- write --------------------------------------------------------------------

wire::ToolDef WriteTool::Def() const {
  return FunctionTool(
      "write", "Create or overwrite a file with the given content. Creates parent directories.",
      R"json({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]})json");
}

std::string WriteTool::Summary(std::string_view args_json) const {
  Args args = Args::Parse(args_json);
  return fmt::format("write {} ({} bytes)", args.Str("path"), args.Str("content").size());
}

Result<std::string> WriteTool::Run(const Context&, std::string_view cwd,
                                   std::string_view args_json) const {
  Args args = Args::Parse(args_json);
  std::string path = Abs(cwd, args.Str("path"));
  if (auto r = MakeDirs(fs::Dirname(path)); !r) return Fail(r.error());
  if (auto r = WriteFile(path, args.Str("content")); !r) return Fail(r.error());
  return "written " + Rel(cwd, path);
}

// ---- edit ---------------------------------------------------------------------

wire::ToolDef EditTool::Def() const {
  return FunctionTool(
      "edit",
      "Replace an exact string in a file. old_string must match exactly once unless replace_all is true.",
      R"json({"type":"object","properties":{"path":{"type":"string"},"old_string":{"type":"string"},"new_string":{"type":"string"},"replace_all":{"type":"boolean"}},"required":["path","old_string","new_string"]})json");
}

std::string EditTool::Summary(std::string_view args) const {
  return "edit " + Args::Parse(args).Str("path");
}

Result<std::string> EditTool::Run(const Context&, std::string_view cwd,
                                  std::string_view args_json) const {
  Args args = Args::Parse(args_json);
  std::string path = Abs(cwd, args.Str("path"));
  // The file is read first, so a missing file is reported before anything
  // about the strings.
  auto content = fs::ReadFile(path);
  if (!content) return Fail(content.error());
  std::string old_s = args.Str("old_string");
  std::string new_s = args.Str("new_string");
  bool all = args.True("replace_all");

  if (old_s.empty()) return Fail("old_string is empty");
  std::size_t n = CountOccurrences(*content, old_s);
  if (n == 0) return Fail("old_string not found in " + Rel(cwd, path));
  if (n > 1 && !all) {
    return Fail(fmt::format("old_string occurs {} times; pass replace_all or make it unique", n));
  }
  if (auto r = WriteFile(path, ReplaceOccurrences(*content, old_s, new_s, all)); !r) {
    return Fail(r.error());
  }
  return fmt::format("edited {} ({} replacement(s))", Rel(cwd, path), n);
}

// ---- ls -----------------------------------------------------------------------

wire::ToolDef LsTool::Def() const {
  return FunctionTool(
      "ls", "List a directory (non-recursive). Directories end with /.",
      R"json({"type":"object","properties":{"path":{"type":"string","description":"default: cwd"}}})json");
}

std::string LsTool::Summary(std::string_view args) const {
  return "ls " + Args::Parse(args).Str("path");
}

Result<std::string> LsTool::Run(const Context&, std::string_view cwd,
                                std::string_view args_json) const {
  std::string path = Abs(cwd, Args::Parse(args_json).Str("path"));
  DirStream dir(::opendir(path.c_str()));
  if (dir.get() == nullptr) return Fail(MakeSystemError("open " + path, errno));

  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(MakeSystemError("readdirent " + path, errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The entry itself is judged, so a link to a directory gets no "/".
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (is_dir) name += '/';
    names.push_back(std::move(name));
  }
  // std::string compares as unsigned bytes: the byte order asked for.
  std::sort(names.begin(), names.end());

  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '\n';
    out += names[i];
  }
  return CapOut(std::move(out));
}

}  // namespace vrn::tools
