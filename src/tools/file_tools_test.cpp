/*
 * Tests the read, write, edit and ls tools by calling them with JSON arguments against a temporary
 * directory that serves as the working directory. Each test builds files on disk, runs a tool and
 * compares the exact text the model would see, whether a result or "error: " plus the message.
 * Many tests are tables of cases run in a loop. SetUp fixes the umask and TearDown restores it, so
 * the expected file modes do not depend on the environment. The cases cover line numbering, "\r\n"
 * handling, output caps, sparse files, cancellation, non-regular files, size limits, edit
 * uniqueness and listing order.
 */
#include "tools/file_tools.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/test_dir.h"

namespace vrn::tools {
namespace {

using testing::ModeOf;
using testing::TempDir;

// gtest builds a new fixture object for each TEST_F, so every test gets its own context, directory
// and tool instances.
class FileToolsTest : public ::testing::Test {
 protected:
  // The umask is process-wide, so it is set to 022 here, which makes new files 0644 and new
  // directories 0755. The old value is kept so TearDown can put it back.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // dir_.path() is passed as cwd, so relative path arguments resolve inside the temporary
  // directory and results name paths relative to it.
  Result<std::string> Run(const Tool& tool, const std::string& args) {
    return tool.Run(*ctx_, dir_.path(), args);
  }
  // The result text, or "error: " and the error's text, as the model sees it.
  std::string Model(const Tool& tool, const std::string& args) {
    auto r = Run(tool, args);
    // Folding failures into the same string lets one EXPECT_EQ check success and error cases
    // alike.
    return r ? *r : "error: " + r.error().Message();
  }
  // Building the JSON with nlohmann escapes any quote or backslash in the path, which splicing it
  // into a raw string would not.
  static std::string PathArg(const std::string& path) {
    return nlohmann::json({{"path", path}}).dump();
  }

  // Shared by Run; FileOperationsRunToTheirEndWhenCancelled cancels it to show that short
  // operations still finish.
  ContextPtr ctx_ = Context::Make();
  TempDir dir_;
  mode_t old_umask_ = 0;
  ReadTool read_;
  WriteTool write_;
  EditTool edit_;
  LsTool ls_;
};

// ---- fixed properties -----------------------------------------------------------

TEST_F(FileToolsTest, DefinitionsAreTheFixedTexts) {
  struct Case {
    const Tool* tool;
    const char* name;
    bool mutating;
    const char* description;
    const char* parameters;
  } cases[] = {
      {&read_, "read", false,
       "Read a text file. Returns numbered lines. Use offset/limit for large files.",
       R"json({"type":"object","properties":{"path":{"type":"string","description":"File path, absolute or relative to cwd"},"offset":{"type":"integer","description":"1-based first line"},"limit":{"type":"integer","description":"max lines (default 2000)"}},"required":["path"]})json"},
      {&write_, "write", true,
       "Create or overwrite a file with the given content. Creates parent directories.",
       R"json({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]})json"},
      {&edit_, "edit", true,
       "Replace an exact string in a file. old_string must match exactly once unless replace_all is true.",
       R"json({"type":"object","properties":{"path":{"type":"string"},"old_string":{"type":"string"},"new_string":{"type":"string"},"replace_all":{"type":"boolean"}},"required":["path","old_string","new_string"]})json"},
      {&ls_, "ls", false, "List a directory (non-recursive). Directories end with /.",
       R"json({"type":"object","properties":{"path":{"type":"string","description":"default: cwd"}}})json"},
  };
  for (const Case& c : cases) {
    wire::ToolDef def = c.tool->Def();
    EXPECT_EQ(c.tool->Name(), c.name);
    EXPECT_EQ(c.tool->Mutating(), c.mutating) << c.name;
    EXPECT_EQ(def.type, "function");
    EXPECT_EQ(def.function.name, c.name);
    EXPECT_EQ(def.function.description, c.description);
    // The parameters schema must match byte for byte, because Def copies the raw JSON text.
    EXPECT_EQ(def.function.parameters, c.parameters);
    // Valid JSON whose member order survives the trip to the wire.
    auto parsed = nlohmann::ordered_json::parse(def.function.parameters, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << c.name;
    EXPECT_EQ(parsed.dump(), c.parameters);
  }
  // Checks that the serialized definition embeds parameters as a JSON object rather than as a
  // quoted string.
  EXPECT_EQ(wire::ToJSON(ls_.Def()),
            R"({"type":"function","function":{"name":"ls","description":"List a directory (non-recursive). Directories end with /.","parameters":{"type":"object","properties":{"path":{"type":"string","description":"default: cwd"}}}}})");
}

// Summaries show the path argument as given, without Abs. A missing or wrongly typed value reads
// as the empty string. The content size is counted in bytes: "é€" is 2 + 3 = 5 bytes in UTF-8.
TEST_F(FileToolsTest, SummariesShowThePathArgumentAsGiven) {
  struct Case {
    const Tool* tool;
    const char* args;
    const char* want;
  } cases[] = {
      {&read_, R"({"path":"src/a.cc","offset":3})", "read src/a.cc"},
      {&read_, R"({"path":"~/x"})", "read ~/x"},
      {&read_, R"({})", "read "},
      {&read_, R"({"path":7})", "read "},
      {&write_, R"({"path":"a.txt","content":"hello"})", "write a.txt (5 bytes)"},
      {&write_, R"({"path":"a.txt","content":"é€"})", "write a.txt (5 bytes)"},
      {&write_, R"({"path":"a.txt"})", "write a.txt (0 bytes)"},
      {&write_, R"({"content":"abc"})", "write  (3 bytes)"},
      {&write_, R"({"path":"a.txt","content":123})", "write a.txt (0 bytes)"},
      {&edit_, R"({"path":"../x","old_string":"a"})", "edit ../x"},
      {&edit_, R"({"path":null})", "edit "},
      {&ls_, R"({"path":"sub/"})", "ls sub/"},
      {&ls_, R"({})", "ls "},
      {&ls_, "", "ls "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.tool->Summary(c.args), c.want) << c.args;
}

// ---- read -----------------------------------------------------------------------

TEST_F(FileToolsTest, ReadNumbersLinesFromOffsetForLimit) {
  // The final "\n" makes a fourth, empty line. line_ starts at 1 and is incremented at each of the
  // three breaks, so Finish counts 4. An offset of 5 is past that count and gives "(file has 4
  // lines)".
  dir_.Write("three.txt", "a\nb\nc\n");
  // In "y\rz\r\n" the inner "\r" stays in the text. The "\r" before each break is held by Content
  // and dropped when the break follows. The lone "\r\n" on the third line therefore shows as an
  // empty line.
  dir_.Write("crlf.txt", "x\r\ny\rz\r\n\r\n");
  dir_.Write("empty.txt", "");
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      // A final line break leaves a last, empty line.
      {R"({"path":"three.txt"})", "     1\ta\n     2\tb\n     3\tc\n     4\t\n"},
      {R"({"path":"three.txt","offset":5})", "(file has 4 lines)"},
      {R"({"path":"three.txt","offset":4})", "     4\t\n"},
      {R"({"path":"three.txt","offset":0})", "     1\ta\n     2\tb\n     3\tc\n     4\t\n"},
      {R"({"path":"three.txt","offset":-3})", "     1\ta\n     2\tb\n     3\tc\n     4\t\n"},
      {R"({"path":"three.txt","offset":"2"})", "     1\ta\n     2\tb\n     3\tc\n     4\t\n"},
      {R"({"path":"three.txt","offset":2,"limit":1})", "     2\tb\n… (2 more lines)\n"},
      {R"({"path":"three.txt","offset":2.9,"limit":2.2})", "     2\tb\n     3\tc\n… (1 more lines)\n"},
      {R"({"path":"three.txt","offset":2,"limit":9223372036854775807})",
       "     2\tb\n     3\tc\n     4\t\n"},
      {R"({"path":"three.txt","offset":1e30})", "(file has 4 lines)"},
      {R"({"path":"three.txt","limit":-1})", "     1\ta\n     2\tb\n     3\tc\n     4\t\n"},
      // "\r\n" is a line break; a lone "\r" is not.
      {R"({"path":"crlf.txt"})", "     1\tx\n     2\ty\rz\n     3\t\n     4\t\n"},
      {R"({"path":"empty.txt"})", "     1\t\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Model(read_, c.args), c.want) << c.args;
}

// 2500 lines with no trailing break, so the count is exactly 2500. The default limit of 2000 gives
// last = 2000, which leaves "500 more lines".
TEST_F(FileToolsTest, ReadShowsAtMost2000LinesByDefault) {
  std::string text;
  for (int i = 1; i <= 2500; ++i) {
    if (i > 1) text += '\n';
    text += "l" + std::to_string(i);
  }
  dir_.Write("long.txt", text);
  // A limit of 0 is not positive, so Run replaces it with kDefaultReadLimit just as when it is
  // absent.
  for (const char* args : {R"({"path":"long.txt"})", R"({"path":"long.txt","limit":0})"}) {
    std::string out = Model(read_, args);
    EXPECT_TRUE(out.starts_with("     1\tl1\n     2\tl2\n")) << args;
    EXPECT_TRUE(out.ends_with("  2000\tl2000\n… (500 more lines)\n")) << args;
  }
  // When the shown range reaches the last line, shown_last equals count and Finish adds no
  // trailer.
  EXPECT_EQ(Model(read_, R"({"path":"long.txt","offset":2500})"), "  2500\tl2500\n");
}

TEST_F(FileToolsTest, ReadWidensTheNumberColumnAndNeverShortensLines) {
  dir_.Write("wide.txt", std::string(1000000, '\n'));
  EXPECT_EQ(Model(read_, R"({"path":"wide.txt","offset":999999,"limit":1})"),
            "999999\t\n… (2 more lines)\n");
  EXPECT_EQ(Model(read_, R"({"path":"wide.txt","offset":1000000,"limit":1})"),
            "1000000\t\n… (1 more lines)\n");

  // Only the whole output is capped. A single long line is never shortened on its own.
  std::string line(5000, 'x');
  dir_.Write("line.txt", line);
  EXPECT_EQ(Model(read_, R"({"path":"line.txt"})"), "     1\t" + line + "\n");
}

// Each line is 6 + 1 + 400 + 1 = 408 bytes. After the hundredth break line_ is 101, which is
// outside last = 100, so Finish appends "… (1 more lines)\n". total_ counts every byte even after
// held_ is full.
TEST_F(FileToolsTest, ReadOutputIsCappedEvenUnderTheLineLimit) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += std::string(400, 'a' + i % 26) + "\n";
  dir_.Write("big.txt", text);
  std::string out = Model(read_, R"({"path":"big.txt","limit":100})");
  // 100 lines of "%6d\t" + 400 bytes + "\n", then the note for the last,
  // empty line.
  const std::size_t full = 100 * 408 + std::string("… (1 more lines)\n").size();
  const std::string note = "\n… [truncated, " + std::to_string(full) + " bytes total]";
  // The text is plain ASCII, so CapHead cuts at exactly kOutputCap and then appends the note with
  // the full size.
  EXPECT_EQ(out.size(), kOutputCap + note.size());
  EXPECT_TRUE(out.ends_with(note)) << out.substr(out.size() - 60);
}

// A missing path fails stat, so open is still tried and the error reads "open …". A directory is
// refused by stat before open, with EISDIR and the operation word "read".
TEST_F(FileToolsTest, ReadErrorsNameTheAbsolutePath) {
  ::mkdir((dir_ / "sub").c_str(), 0755);
  EXPECT_EQ(Model(read_, R"({"path":"missing.txt"})"),
            "error: open " + (dir_ / "missing.txt") + ": No such file or directory");
  EXPECT_EQ(Model(read_, R"({"path":"sub"})"),
            "error: read " + (dir_ / "sub") + ": Is a directory");
  // Without a path the working directory itself is read.
  EXPECT_EQ(Model(read_, R"({"path":3})"), "error: read " + dir_.path() + ": Is a directory");
}

// ---- files that are not plain, or too large ----------------------------------------

TEST_F(FileToolsTest, OnlyRegularFilesAreOpenedAndNothingBlocks) {
  // A FIFO with no writer would block open(O_RDONLY) forever, one with no
  // reader open(O_WRONLY); a device would be read or written endlessly.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Binding a Unix socket leaves a socket file at the path. stat reports it as not regular, so it
  // is refused without being opened.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir_ / "sock").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::symlink("/dev/zero", (dir_ / "zero-link").c_str());

  // The symbolic link is followed by stat, so it is refused like the device it points to. read,
  // edit and write all pass through OpenRegular, so each gives the same wording.
  for (const std::string& path : {dir_ / "fifo", dir_ / "sock", std::string("/dev/zero"),
                                 std::string("/dev/null"), dir_ / "zero-link"}) {
    const std::string want = "error: " + path + " is not a regular file";
    // The path as a quoted JSON string, ready to splice into the argument text.
    const std::string p = nlohmann::json(path).dump();
    EXPECT_EQ(Model(read_, PathArg(path)), want);
    EXPECT_EQ(Model(edit_, R"({"path":)" + p + R"(,"old_string":"a","new_string":"b"})"), want);
    EXPECT_EQ(Model(write_, R"({"path":)" + p + R"(,"content":"x"})"), want);
  }
  ::close(sock);
}

TEST_F(FileToolsTest, ReadOfAHugeSparseFileKeepsOnlyWhatItShows) {
  // 64 GiB, almost all of it one hole: "a\nb\n", zeros, "end\n". Lines: a, b,
  // the zeros followed by "end", and the empty line after the last break.
  constexpr std::uint64_t kSize = 64ull << 30;
  {
    // ftruncate to 64 GiB writes nothing and leaves one large hole where the file system supports
    // it. Otherwise the test is skipped.
    int fd = ::open((dir_ / "huge").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    if (::ftruncate(fd, static_cast<off_t>(kSize)) != 0) {
      ::close(fd);
      GTEST_SKIP() << "no sparse file of 64 GiB here";
    }
    ASSERT_EQ(::pwrite(fd, "a\nb\n", 4, 0), 4);
    // Written at kSize - 4, so the file ends with "end\n" and its size stays exactly kSize.
    ASSERT_EQ(::pwrite(fd, "end\n", 4, static_cast<off_t>(kSize - 4)), 4);
    ::close(fd);
  }
  struct Case {
    const char* args;
    std::string want;
  } cases[] = {
      {R"({"path":"huge","limit":2})", "     1\ta\n     2\tb\n… (2 more lines)\n"},
      {R"({"path":"huge","offset":4})", "     4\t\n"},
      {R"({"path":"huge","offset":5})", "(file has 4 lines)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Model(read_, c.args), c.want) << c.args;

  // The third line is 64 GiB long: shown up to the cap, with the size the
  // whole output would have had (its number, 64 GiB - 5 bytes, its break,
  // the trailer).
  const std::string out = Model(read_, R"({"path":"huge","offset":3,"limit":1})");
  const std::uint64_t total = 7 + (kSize - 5) + 1 + std::string("… (1 more lines)\n").size();
  const std::string note = "\n… [truncated, " + std::to_string(total) + " bytes total]";
  ASSERT_EQ(out.size(), kOutputCap + note.size());
  // The first byte after the number comes from the hole, so it is a NUL.
  EXPECT_TRUE(out.starts_with(std::string("     3\t") + '\0'));
  EXPECT_TRUE(out.ends_with(note)) << out.substr(out.size() - 60);
}

// 1 MiB is more than one 64 KiB chunk. Once pos reaches the buffer size, StreamFile checks the
// context, sees it cancelled and fails with ctx.Error().
TEST_F(FileToolsTest, ReadHonoursCancellationWhileStreaming) {
  dir_.Write("big.txt", std::string(1 << 20, 'x'));
  auto ctx = Context::Make();
  ctx->Cancel();
  auto r = read_.Run(*ctx, dir_.path(), R"({"path":"big.txt"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is<Cancelled>(r.error())) << r.error().Message();
}

TEST_F(FileToolsTest, EditAndWriteRefuseFilesAboveTheLimit) {
  {
    // A file of kMaxEditBytes + 1 bytes made by ftruncate. ReadSmallFile rejects it from st_size
    // before reading anything.
    int fd = ::open((dir_ / "big").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxEditBytes + 1)), 0);
    ::close(fd);
  }
  dir_.Write("small", "aaaa");
  const std::string limit = std::to_string(kMaxEditBytes);
  const std::string content = nlohmann::json(std::string(kMaxEditBytes + 1, 'x')).dump();
  // replace_all turns each of the four "a" into kMaxEditBytes / 4 + 1 bytes, which gives
  // kMaxEditBytes + 4 in total. Run computes this before writing, so "small" is left unchanged.
  const std::string grown = nlohmann::json(std::string(kMaxEditBytes / 4 + 1, 'y')).dump();
  struct Case {
    const Tool* tool;
    std::string args;
    std::string want;
  } cases[] = {
      {&edit_, R"({"path":"big","old_string":"a","new_string":"b"})",
       "error: " + (dir_ / "big") + " is too large to edit (" + std::to_string(kMaxEditBytes + 1) +
           " bytes; at most " + limit + ")"},
      {&edit_, R"({"path":"small","old_string":"a","new_string":)" + grown + R"(,"replace_all":true})",
       "error: small would become too large (" + std::to_string(4 * (kMaxEditBytes / 4 + 1)) +
           " bytes; at most " + limit + ")"},
      {&write_, R"({"path":"new","content":)" + content + "}",
       "error: content is too large to write (" + std::to_string(kMaxEditBytes + 1) +
           " bytes; at most " + limit + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Model(*c.tool, c.args), c.want);
  EXPECT_EQ(dir_.Read("small"), "aaaa");
  // The content size check comes before MakeDirs and open, so nothing is created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new"));
}

// ---- write ----------------------------------------------------------------------

TEST_F(FileToolsTest, WriteCreatesFileAndMissingDirectories) {
  // MakeDirs recurses to the parent before calling mkdir, so "a" is created before "a/b".
  EXPECT_EQ(Model(write_, R"({"path":"a/b/c.txt","content":"hi\n"})"), "written a/b/c.txt");
  EXPECT_EQ(dir_.Read("a/b/c.txt"), "hi\n");
  EXPECT_EQ(ModeOf(dir_ / "a"), 0755);
  EXPECT_EQ(ModeOf(dir_ / "a/b"), 0755);
  EXPECT_EQ(ModeOf(dir_ / "a/b/c.txt"), 0644);

  // The umask narrows the modes of new files and directories.
  ::umask(077);
  // With umask 077, 0755 becomes 0700 and 0644 becomes 0600.
  EXPECT_EQ(Model(write_, R"({"path":"p/q.txt","content":"x"})"), "written p/q.txt");
  EXPECT_EQ(ModeOf(dir_ / "p"), 0700);
  EXPECT_EQ(ModeOf(dir_ / "p/q.txt"), 0600);
}

// Rel gives back the absolute path when the target lies outside cwd.
TEST_F(FileToolsTest, WriteOutsideCwdNamesTheAbsolutePath) {
  TempDir other;
  std::string target = other / "x/out.txt";
  EXPECT_EQ(Model(write_, nlohmann::json({{"path", target}, {"content", "o"}}).dump()),
            "written " + target);
  EXPECT_EQ(other.Read("x/out.txt"), "o");
  // A relative path climbing out of cwd is shown by its absolute form too.
  std::string rel = "../" + std::filesystem::path(other.path()).filename().string() + "/y.txt";
  // A "../" path climbs out of cwd into the other directory, so the result shows the absolute
  // path.
  EXPECT_EQ(Model(write_, nlohmann::json({{"path", rel}, {"content", "y"}}).dump()),
            "written " + (other / "y.txt"));
}

TEST_F(FileToolsTest, WriteOverwritesWholeAndKeepsModeAndLinks) {
  dir_.Write("exec.sh", "a much longer original content\n");
  ::chmod((dir_ / "exec.sh").c_str(), 0750);
  // The file is opened in place and then truncated, so the longer old content is gone and the 0750
  // mode stays.
  EXPECT_EQ(Model(write_, R"({"path":"exec.sh","content":"short"})"), "written exec.sh");
  EXPECT_EQ(dir_.Read("exec.sh"), "short");
  EXPECT_EQ(ModeOf(dir_ / "exec.sh"), 0750);

  // Writing through a symbolic link changes its target and keeps the link.
  ASSERT_EQ(::symlink("exec.sh", (dir_ / "link").c_str()), 0);
  // open follows the link to exec.sh. The result names the link path as it was given.
  EXPECT_EQ(Model(write_, R"({"path":"link","content":"via link"})"), "written link");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link"));
  EXPECT_EQ(dir_.Read("exec.sh"), "via link");
}

TEST_F(FileToolsTest, WriteWithoutContentLeavesAnEmptyFile) {
  dir_.Write("f.txt", "old");
  // A missing, numeric or null content reads as the empty string, so the file is truncated to zero
  // bytes.
  for (const char* args : {R"({"path":"f.txt"})", R"({"path":"f.txt","content":42})",
                           R"({"path":"f.txt","content":null})"}) {
    EXPECT_EQ(Model(write_, args), "written f.txt") << args;
    EXPECT_EQ(dir_.Read("f.txt"), "") << args;
    // Puts back non-empty content so that each case shows the truncation again.
    dir_.Write("f.txt", "old");
  }
}

TEST_F(FileToolsTest, WriteKeepsBytesExactly) {
  // The length is given explicitly because the literal contains a NUL, which would end a C string
  // early.
  const std::string content("nul\0 cr\r\n crlf\r\n", 17);
  auto args = nlohmann::json({{"path", "raw.bin"}, {"content", content}}).dump();
  EXPECT_EQ(Model(write_, args), "written raw.bin");
  EXPECT_EQ(dir_.Read("raw.bin"), content);
}

TEST_F(FileToolsTest, WriteErrors) {
  dir_.Write("file", "x");
  ::mkdir((dir_ / "sub").c_str(), 0755);
  // MakeDirs finds "file" with stat, sees it is not a directory and fails with ENOTDIR naming it.
  EXPECT_EQ(Model(write_, R"({"path":"file/x.txt","content":"y"})"),
            "error: mkdir " + (dir_ / "file") + ": Not a directory");
  // For "file/deeper" stat fails, so MakeDirs recurses to its parent "file" and fails there with
  // the same message.
  EXPECT_EQ(Model(write_, R"({"path":"file/deeper/x.txt","content":"y"})"),
            "error: mkdir " + (dir_ / "file") + ": Not a directory");
  // The parent exists. OpenRegular then sees a directory and refuses with EISDIR in the wording of
  // "open".
  EXPECT_EQ(Model(write_, R"({"path":"sub","content":"y"})"),
            "error: open " + (dir_ / "sub") + ": Is a directory");
  EXPECT_EQ(dir_.Read("file"), "x");
}

TEST_F(FileToolsTest, WriteToUnwritableFileFails) {
  // root can open the file for writing despite its mode bits, so the test has nothing to check
  // under root.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores permission bits";
  dir_.Write("ro.txt", "keep");
  ::chmod((dir_ / "ro.txt").c_str(), 0444);
  // open fails with EACCES before ftruncate runs, so the old content survives.
  EXPECT_EQ(Model(write_, R"({"path":"ro.txt","content":"y"})"),
            "error: open " + (dir_ / "ro.txt") + ": Permission denied");
  EXPECT_EQ(dir_.Read("ro.txt"), "keep");
}

// WriteTool::Run ignores the context. The read fits in one chunk, so StreamFile never reaches its
// cancellation check.
TEST_F(FileToolsTest, FileOperationsRunToTheirEndWhenCancelled) {
  ctx_->Cancel();
  EXPECT_EQ(Model(write_, R"({"path":"c.txt","content":"done"})"), "written c.txt");
  EXPECT_EQ(Model(read_, R"({"path":"c.txt"})"), "     1\tdone\n");
}

// ---- edit -----------------------------------------------------------------------

TEST_F(FileToolsTest, EditReplacesAndEnforcesUniqueness) {
  // Only a JSON true enables replace_all; "true" and 1 do not. A non-string old_string reads as
  // empty and is rejected. Counting resumes after each match, so "aaaaa" holds 2 matches of "aa"
  // and keeps its last "a". Replacing scans the original text, never the output, so "a-a" becomes
  // "aa-aa".
  struct Case {
    const char* content;
    const char* args;  // path is added
    const char* want;
    const char* after;
  } cases[] = {
      {"alpha beta gamma", R"("old_string":"beta","new_string":"BETA")",
       "edited f.txt (1 replacement(s))", "alpha BETA gamma"},
      {"x = 1; x = 1;", R"("old_string":"x = 1","new_string":"y")",
       "error: old_string occurs 2 times; pass replace_all or make it unique", "x = 1; x = 1;"},
      {"x = 1; x = 1;", R"("old_string":"x = 1","new_string":"y","replace_all":true)",
       "edited f.txt (2 replacement(s))", "y; y;"},
      {"x = 1; x = 1;", R"("old_string":"x = 1","new_string":"y","replace_all":"true")",
       "error: old_string occurs 2 times; pass replace_all or make it unique", "x = 1; x = 1;"},
      {"x = 1; x = 1;", R"("old_string":"x = 1","new_string":"y","replace_all":1)",
       "error: old_string occurs 2 times; pass replace_all or make it unique", "x = 1; x = 1;"},
      // replace_all with a single occurrence is fine.
      {"once", R"("old_string":"once","new_string":"twice","replace_all":true)",
       "edited f.txt (1 replacement(s))", "twice"},
      // Occurrences are counted without overlap, left to right.
      {"aaa", R"("old_string":"aa","new_string":"b")", "edited f.txt (1 replacement(s))", "ba"},
      {"aaaa", R"("old_string":"aa","new_string":"b")",
       "error: old_string occurs 2 times; pass replace_all or make it unique", "aaaa"},
      {"aaaaa", R"("old_string":"aa","new_string":"b","replace_all":true)",
       "edited f.txt (2 replacement(s))", "bba"},
      // Replacement text containing the old string is not searched again.
      {"a-a", R"("old_string":"a","new_string":"aa","replace_all":true)",
       "edited f.txt (2 replacement(s))", "aa-aa"},
      // A missing new_string deletes.
      {"keep DROP keep", R"("old_string":" DROP")", "edited f.txt (1 replacement(s))", "keep keep"},
      {"abc", R"("old_string":"x","new_string":"y")", "error: old_string not found in f.txt", "abc"},
      {"abc", R"("old_string":"","new_string":"y")", "error: old_string is empty", "abc"},
      {"abc", R"("old_string":5,"new_string":"y")", "error: old_string is empty", "abc"},
      // Byte-exact: "\r\n" must be matched as it is.
      {"one\r\ntwo\r\n", R"("old_string":"one\ntwo","new_string":"x")",
       "error: old_string not found in f.txt", "one\r\ntwo\r\n"},
      {"one\r\ntwo\r\n", R"("old_string":"one\r\ntwo","new_string":"x")",
       "edited f.txt (1 replacement(s))", "x\r\n"},
      {"  indented", R"("old_string":"indented","new_string":"x")",
       "edited f.txt (1 replacement(s))", "  x"},
      {"  indented", R"("old_string":" indented ","new_string":"x")",
       "error: old_string not found in f.txt", "  indented"},
  };
  for (const Case& c : cases) {
    dir_.Write("f.txt", c.content);
    // The case's argument fragment is spliced after the path member.
    std::string args = std::string(R"({"path":"f.txt",)") + c.args + "}";
    EXPECT_EQ(Model(edit_, args), c.want) << args;
    EXPECT_EQ(dir_.Read("f.txt"), c.after) << args;
  }
}

TEST_F(FileToolsTest, EditReportsMissingFileBeforeTheStrings) {
  // ReadSmallFile runs before old_string is checked, and it opens read-only without O_CREAT, so
  // the missing file is reported and never created.
  EXPECT_EQ(Model(edit_, R"({"path":"nope.txt","old_string":""})"),
            "error: open " + (dir_ / "nope.txt") + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nope.txt"));
}

TEST_F(FileToolsTest, EditOutsideCwdNamesTheAbsolutePathAndKeepsMode) {
  TempDir other;
  other.Write("s.sh", "echo old\n");
  ::chmod((other / "s.sh").c_str(), 0755);
  auto args = [&](const char* old_s) {
    return nlohmann::json({{"path", other / "s.sh"}, {"old_string", old_s}, {"new_string", "new"}})
        .dump();
  };
  EXPECT_EQ(Model(edit_, args("missing")), "error: old_string not found in " + (other / "s.sh"));
  EXPECT_EQ(Model(edit_, args("old")), "edited " + (other / "s.sh") + " (1 replacement(s))");
  EXPECT_EQ(other.Read("s.sh"), "echo new\n");
  // The write is in place, so the 0755 mode of the edited script is kept.
  EXPECT_EQ(ModeOf(other / "s.sh"), 0755);
}

// ---- ls -------------------------------------------------------------------------

TEST_F(FileToolsTest, LsListsOneLevelInByteOrder) {
  // These names test byte order: '.' comes before 'U', which comes before 'a'. "a.txt" sorts
  // before "a/" because '.' is a smaller byte than '/'. "éclair" starts with a byte above 0x7F and
  // sorts last as unsigned.
  dir_.Write("b", "");
  dir_.Write("a/inner.txt", "");
  dir_.Write("a.txt", "");
  dir_.Write(".hidden", "");
  dir_.Write("zeta", "");
  dir_.Write("éclair", "");
  dir_.Write("Upper", "");
  ::mkdir((dir_ / "empty").c_str(), 0755);
  // Links are judged by their own entry type, so "link-to-dir" gets no "/". A dangling link is
  // listed without error.
  ASSERT_EQ(::symlink("a", (dir_ / "link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling").c_str()), 0);
  const std::string want =
      ".hidden\nUpper\na.txt\na/\nb\ndangling\nempty/\nlink-to-dir\nzeta\néclair";
  // An empty, null, numeric or missing path, and even empty argument text, all mean the working
  // directory.
  for (const char* args : {R"({})", R"({"path":""})", R"({"path":null})", R"({"path":1})", "",
                           R"({"path":"."})"}) {
    EXPECT_EQ(Model(ls_, args), want) << args;
  }
  EXPECT_EQ(Model(ls_, R"({"path":"a"})"), "inner.txt");
  // opendir follows the link, so listing through it shows the target's entries.
  EXPECT_EQ(Model(ls_, R"({"path":"link-to-dir"})"), "inner.txt");
  EXPECT_EQ(Model(ls_, PathArg(dir_.path())), want);
  // An empty directory gives the empty text.
  auto r = Run(ls_, R"({"path":"empty"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST_F(FileToolsTest, LsErrorsAndCap) {
  dir_.Write("file", "");
  // opendir errors are reported with the wording "open" and the absolute path.
  EXPECT_EQ(Model(ls_, R"({"path":"missing"})"),
            "error: open " + (dir_ / "missing") + ": No such file or directory");
  EXPECT_EQ(Model(ls_, R"({"path":"file"})"),
            "error: open " + (dir_ / "file") + ": Not a directory");

  // 400 names of 100 bytes: 40399 bytes of listing, cut at the cap.
  for (int i = 0; i < 400; ++i) {
    char prefix[8];
    // The zero-padded prefix makes byte order match creation order, so the listing starts with
    // "000".
    std::snprintf(prefix, sizeof prefix, "%03d", i);
    dir_.Write(std::string("many/") + prefix + std::string(97, 'n'), "");
  }
  // 400 names of 3 + 97 = 100 bytes, plus 399 newlines, make 40399 bytes. CapOut cuts them and
  // reports that total.
  std::string out = Model(ls_, R"({"path":"many"})");
  EXPECT_EQ(out.size(), kOutputCap + std::string("\n… [truncated, 40399 bytes total]").size());
  EXPECT_TRUE(out.starts_with("000nnn"));
  EXPECT_TRUE(out.ends_with("\n… [truncated, 40399 bytes total]"));
}

}  // namespace
}  // namespace vrn::tools
