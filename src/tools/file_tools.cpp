#include "tools/file_tools.h"

#include <algorithm>
#include <cerrno>
#include <limits>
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

// "<path> is not a regular file": a FIFO, socket or device, which the file
// tools never open for reading or writing.
Error NotRegular(const std::string& path) { return Error(path + " is not a regular file"); }

// Opens `path` with `flags` (plus O_NONBLOCK, O_NOCTTY, O_CLOEXEC) when it is
// a regular file and fills `st`. Anything else is refused: a directory with
// EISDIR in the wording of the operation `op` ("read", "open"), everything
// else with NotRegular. The path is checked before it is opened (opening a
// device can have effects of its own) and the open file again with fstat
// (the path may have been replaced in between); O_NONBLOCK keeps a FIFO
// swapped in from blocking the open.
Result<fs::UniqueFd> OpenRegular(const std::string& path, int flags, std::string_view op,
                                 struct stat& st) {
  auto refuse = [&]() -> Error {
    if (S_ISDIR(st.st_mode)) return MakeSystemError(std::string(op) + " " + path, EISDIR);
    return NotRegular(path);
  };
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Fail(refuse());
  fs::UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd) return Fail(MakeSystemError("open " + path, errno));
  if (::fstat(fd.get(), &st) != 0) return Fail(MakeSystemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(refuse());
  return fd;
}

// The whole of a regular file of at most kMaxEditBytes.
Result<std::string> ReadSmallFile(const std::string& path) {
  struct stat st;
  auto fd = OpenRegular(path, O_RDONLY, "read", st);
  if (!fd) return Fail(fd.error());
  auto too_large = [&](std::uint64_t size) {
    return Error(fmt::format("{} is too large to edit ({} bytes; at most {})", path, size,
                             kMaxEditBytes));
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxEditBytes) return Fail(too_large(st.st_size));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeSystemError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may be growing while it is read.
    if (out.size() > kMaxEditBytes) return Fail(too_large(out.size()));
  }
  return out;
}

// Replaces the contents of the regular file `path` in place, creating it
// with 0644 (less the umask) when missing. Writing in place keeps an existing
// file's permission bits, owner, hard links and symbolic links; a failure
// part-way may leave the file truncated.
Result<void> WriteFile(const std::string& path, std::string_view data) {
  struct stat st;
  auto opened = OpenRegular(path, O_WRONLY | O_CREAT, "open", st);
  if (!opened) return Fail(opened.error());
  fs::UniqueFd fd = std::move(*opened);
  // Truncated only once it is known to be a regular file.
  if (::ftruncate(fd.get(), 0) != 0) return Fail(MakeSystemError("truncate " + path, errno));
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

// The numbered lines of read, produced while the file streams past: only the
// shown text is kept (kOutputCap and a few bytes more), everything else is
// counted. Feed the file's bytes in order, then call Finish.
class NumberedLines {
 public:
  NumberedLines(std::int64_t first, std::int64_t last) : first_(first), last_(last) {
    StartLine();
  }

  // Bytes of the file.
  void Data(std::string_view data) {
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      if (Shown()) Content(part);
      if (nl == std::string_view::npos) break;
      // "\r\n" is a line break: a held "\r" right before it is dropped.
      cr_held_ = false;
      if (Shown()) Append("\n");
      ++line_;
      StartLine();
      data.remove_prefix(nl + 1);
    }
  }

  // `n` zero bytes (a hole of a sparse file): part of the current line.
  void Zeros(std::uint64_t n) {
    if (!Shown() || n == 0) return;
    FlushCr();
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, Room()));
    held_.append(keep, '\0');
    total_ += n;
  }

  // The result for a file that ended here.
  std::string Finish() {
    const std::int64_t count = line_;
    if (first_ > count) return fmt::format("(file has {} lines)", count);
    FlushCr();
    if (Shown()) Append("\n");
    const std::int64_t shown_last = std::min(last_, count);
    if (shown_last < count) Append(fmt::format("… ({} more lines)\n", count - shown_last));
    return CapHead(std::move(held_), total_);
  }

 private:
  bool Shown() const { return line_ >= first_ && line_ <= last_; }
  std::size_t Room() const { return held_.size() < kHeld ? kHeld - held_.size() : 0; }

  void StartLine() {
    if (Shown()) Append(fmt::format("{:6d}\t", line_));
  }

  // Text of a shown line without its line break. A "\r" at its end waits:
  // it is dropped when the line break follows.
  void Content(std::string_view part) {
    if (part.empty()) return;
    FlushCr();
    if (part.back() == '\r') {
      part.remove_suffix(1);
      cr_held_ = true;
    }
    Append(part);
  }

  void FlushCr() {
    if (cr_held_) Append("\r");
    cr_held_ = false;
  }

  void Append(std::string_view s) {
    held_.append(s.substr(0, Room()));
    total_ += s.size();
  }

  // Enough for CapHead to cut at kOutputCap without splitting a character.
  static constexpr std::size_t kHeld = kOutputCap + 4;

  const std::int64_t first_, last_;
  std::int64_t line_ = 1;  // the current line, 1-based
  bool cr_held_ = false;
  std::string held_;
  std::uint64_t total_ = 0;  // bytes of the whole output
};

// Streams the regular file behind `fd` through `lines`, checking `ctx`
// between chunks. Holes of a sparse file are passed on as zeros without
// being read, so a large sparse file costs no more than its data.
Result<void> StreamFile(const Context& ctx, int fd, const struct stat& st, const std::string& path,
                        NumberedLines& lines) {
  // Only a file with fewer blocks than its size has holes; asking for them
  // elsewhere is wasted (and files of /proc report a size of 0).
  const bool sparse =
      st.st_size > 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size);
  std::vector<char> buf(1 << 16);
  off_t pos = 0;
  off_t data_end = sparse ? 0 : std::numeric_limits<off_t>::max();  // end of the known data region
  // A file that fits in one chunk is read to its end like any file
  // operation; a longer one stops between chunks once the context is
  // cancelled.
  for (;;) {
    if (pos >= static_cast<off_t>(buf.size()) && ctx.Cancelled()) return Fail(ctx.Error());
    if (sparse && pos >= data_end) {
      off_t data = ::lseek(fd, pos, SEEK_DATA);
      if (data < 0 && errno == ENXIO) {
        // No data after pos: the rest up to the size is a hole.
        if (st.st_size > pos) lines.Zeros(static_cast<std::uint64_t>(st.st_size - pos));
        return {};
      }
      if (data < 0) {
        // The file system cannot tell holes: read everything.
        data_end = std::numeric_limits<off_t>::max();
        continue;
      }
      lines.Zeros(static_cast<std::uint64_t>(data - pos));
      pos = data;
      off_t hole = ::lseek(fd, pos, SEEK_HOLE);
      data_end = hole < 0 ? std::numeric_limits<off_t>::max() : hole;
      if (data_end <= pos) continue;
    }
    const auto want = static_cast<std::size_t>(
        std::min<off_t>(static_cast<off_t>(buf.size()), data_end - pos));
    ssize_t n = ::pread(fd, buf.data(), want, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakeSystemError("read " + path, errno));
    }
    if (n == 0) return {};
    lines.Data(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    pos += n;
  }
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

Result<std::string> ReadTool::Run(const Context& ctx, std::string_view cwd,
                                  std::string_view args_json) const {
  Args args = Args::Parse(args_json);
  std::string path = Abs(cwd, args.Str("path"));
  std::int64_t offset = std::max<std::int64_t>(args.Num("offset"), 1);
  std::int64_t limit = args.Num("limit");
  if (limit <= 0) limit = kDefaultReadLimit;
  // offset + limit - 1 without overflowing.
  std::int64_t last = limit > std::numeric_limits<std::int64_t>::max() - offset + 1
                          ? std::numeric_limits<std::int64_t>::max()
                          : offset + limit - 1;

  struct stat st;
  auto fd = OpenRegular(path, O_RDONLY, "read", st);
  if (!fd) return Fail(fd.error());
  NumberedLines lines(offset, last);
  if (auto r = StreamFile(ctx, fd->get(), st, path, lines); !r) return Fail(r.error());
  return lines.Finish();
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
  if (std::size_t n = args.Str("content").size(); n > kMaxEditBytes) {
    return Fail(fmt::format("content is too large to write ({} bytes; at most {})", n, kMaxEditBytes));
  }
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
  auto content = ReadSmallFile(path);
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
  // The edited text must stay within the limit too (replace_all can
  // multiply it).
  const std::uint64_t edited = content->size() - n * old_s.size() + n * new_s.size();
  if (edited > kMaxEditBytes) {
    return Fail(fmt::format("{} would become too large ({} bytes; at most {})", Rel(cwd, path), edited,
                            kMaxEditBytes));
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
