/*
 * Tests the line editor in three settings. Type writes keys into a pipe, runs ReadLine and records
 * every write; Typed::Shown replays those writes on Screen, a small terminal model, so the cases
 * can check the line, the cursor and each row. The LineEditorPty tests use a real pseudo-terminal,
 * either in this process or in a child. The child is this same binary started again through
 * EditorChild, and it is caught by kIsEditorChild before any test runs. It reports its results on
 * descriptor 3 while the parent drains everything it draws.
 */
#include "ui/line_editor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/signals.h"
#include "platform/text.h"
#include "platform/writer.h"
#include "ui/writer.h"

// Read by EditorChild, which copies the whole environment into the child's and adds
// VRN_EDITOR_CHILD in front.
extern char** environ;

namespace vrn::ui {
namespace {

using namespace std::chrono_literals;

// ---- The child of the pseudo-terminal tests ------------------------------------------
//
// Started as this same binary with VRN_EDITOR_CHILD set, it runs a ReadLine
// loop on its terminal instead of the tests, and reports every result on
// descriptor 3 ("line <text>" or "error <text>"). With VRN_EDITOR_CHILD=relay
// it first starts the program's SignalRelay with a subscription, as the REPL
// has one; with VRN_EDITOR_CHILD=exit another thread calls exit(3) once the
// editor waits.

int RunEditorChild(std::string_view mode) {
  // The relay and its subscription are declared outside the if block so that both live for the
  // whole ReadLine loop, not only while the branch runs.
  std::unique_ptr<SignalRelay> relay;
  SignalRelay::Subscription sub;
  ContextPtr ctx = Context::Make();
  if (mode == "relay") {
    auto started = SignalRelay::Start();
    // The returned value becomes the child's exit status through the _exit in kIsEditorChild, so a
    // relay that fails to start shows up as status 2.
    if (!started) return 2;
    relay = std::move(*started);
    sub = relay->Subscribe(ctx);
  }
  // The thread polls until ICANON is cleared, which means ReadLine has made the terminal raw. It
  // then waits another 100 ms so the main thread is blocked reading, and calls exit(3) from
  // outside ReadLine. ModeRestoredWhenTheProgramEndsInReadLine expects status 3 and the original
  // mode afterwards.
  if (mode == "exit") {
    // Another thread ends the program while ReadLine waits.
    std::thread([] {
      termios t{};
      while (::tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ICANON)) std::this_thread::sleep_for(2ms);
      std::this_thread::sleep_for(100ms);
      std::exit(3);
    }).detach();
  }
  // In the child, standard output is the pseudo-terminal slave, so everything drawn here reaches
  // the parent's Drain through the master.
  FdWriter out(STDOUT_FILENO);
  EditorOptions opt;
  opt.prompt = [] { return std::string("> "); };
  // The width comes from the terminal's current size, so a TIOCSWINSZ on the master (see
  // ResizeRedrawsForTheNewWidth) changes it. The value 0 on failure is the case the editor treats
  // as 80 columns.
  opt.width = [] {
    winsize ws{};
    return ::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0 ? static_cast<int>(ws.ws_col) : 0;
  };
  LineEditor editor(STDIN_FILENO, &out, std::move(opt));
  for (;;) {
    auto line = editor.ReadLine();
    // The parent compares these lines exactly, for example "line hello" or "error end of input".
    // The loop returns 0 after the first error, which RawOnlyInsideReadLine checks as the exit
    // status.
    WriteAll(3, line ? "line " + *line + "\n" : "error " + line.error().Message() + "\n");
    if (!line) return 0;
  }
}

// This runs during static initialization, before the test runner's main, so a child never runs
// tests. _exit also skips destructors and atexit handlers.
[[maybe_unused]] const bool kIsEditorChild = [] {
  if (const char* mode = std::getenv("VRN_EDITOR_CHILD")) _exit(RunEditorChild(mode));
  return false;
}();

// ---- A terminal screen ---------------------------------------------------------------
//
// Just enough of a terminal for what the editor writes: clusters with
// autowrap (one that does not fit in the rest of a row starts the next; a
// row written to its last column wraps at the next character), CR, LF, and
// ESC [ n A/B/C, J, 2J, H and m (7 reverse, 0 plain).
class Screen {
 public:
  explicit Screen(int cols) : cols_(cols) {}

  // Input is split into CR, LF, CSI sequences and runs of other bytes. Each run is cut into
  // grapheme clusters so that one cluster fills one cell, as on a terminal. LF moves down a row
  // but keeps the column, so the editor's "\r\n" is what returns to column 0.
  void Feed(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '\r') {
        col_ = 0;
        ++i;
      } else if (c == '\n') {
        ++row_;
        ++i;
      } else if (c == '\33' && i + 1 < s.size() && s[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < s.size() && !std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
        Csi(s.substr(i + 2, j - i - 2), j < s.size() ? s[j] : '?');
        i = j + 1;
      } else {
        std::size_t j = i;
        while (j < s.size() && s[j] != '\r' && s[j] != '\n' && s[j] != '\33') ++j;
        for (std::size_t len : text::GraphemeLengths(s.substr(i, j - i))) {
          Put(s.substr(i, len));
          i += len;
        }
      }
    }
  }

  // The text of row `r`, trailing blanks dropped.
  std::string Row(int r) const {
    std::string out;
    if (r < static_cast<int>(cells_.size())) {
      for (const Cell& cell : cells_[r]) out += cell.text;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  // Only tells whether some cell of the row was drawn in reverse video. The Suggestions test uses
  // it to find the selected row.
  bool Reverse(int r) const {
    if (r >= static_cast<int>(cells_.size())) return false;
    for (const Cell& cell : cells_[r]) {
      if (cell.reverse) return true;
    }
    return false;
  }
  int Rows() const { return static_cast<int>(cells_.size()); }
  std::pair<int, int> Cursor() const { return {row_, col_}; }

 private:
  struct Cell {
    std::string text = " ";  // "" for the right half of a wide cluster
    bool reverse = false;
  };

  // Rows are added on demand as blank cells of the screen's width. Only "J" removes rows.
  std::vector<Cell>& RowCells(int r) {
    if (r >= static_cast<int>(cells_.size())) cells_.resize(r + 1, std::vector<Cell>(cols_));
    return cells_[r];
  }

  // A zero-width cluster joins the previous cell and is dropped at column 0. A cluster wraps when
  // col_ + w > cols_. After a write to the last column col_ equals cols_, so the next character
  // wraps. For example, with 20 columns, a 2-wide cluster at column 19 moves to row 1, and the
  // cursor ends at column 2.
  void Put(std::string_view cluster) {
    int w = text::DisplayWidth(cluster);
    if (w == 0) {
      if (col_ > 0) RowCells(row_)[col_ - 1].text += cluster;
      return;
    }
    if (col_ + w > cols_) {
      ++row_;
      col_ = 0;
    }
    auto& cells = RowCells(row_);
    cells[col_] = Cell{std::string(cluster), reverse_};
    // The right half is marked "" so that Row does not emit the cluster twice.
    if (w == 2 && col_ + 1 < cols_) cells[col_ + 1] = Cell{"", reverse_};
    col_ += w;
  }

  // A missing parameter means 1. atoi reads only the first number, so "1;5" counts as 1. A and C
  // are clamped to the screen and B is not. For m, any parameter other than "7" turns reverse
  // video off, including "1".
  void Csi(std::string_view params, char final_char) {
    int n = params.empty() ? 1 : std::atoi(std::string(params).c_str());
    switch (final_char) {
      case 'A': row_ = std::max(0, row_ - n); break;
      case 'B': row_ += n; break;
      case 'C': col_ = std::min(cols_ - 1, col_ + n); break;
      case 'H': row_ = col_ = 0; break;
      case 'J':
        if (params == "2") {
          cells_.clear();
        } else {
          auto& cells = RowCells(row_);
          // col_ can equal cols_ after a write to the last column, hence the min. Rows below the
          // cursor are dropped, as an erase-below does.
          for (int c = std::min(col_, cols_); c < cols_; ++c) cells[c] = Cell{};
          cells_.resize(row_ + 1);
        }
        break;
      case 'm': reverse_ = params == "7"; break;
      default: break;
    }
  }

  int cols_;
  int row_ = 0, col_ = 0;
  bool reverse_ = false;
  std::vector<std::vector<Cell>> cells_;
};

// ---- Typing into a pipe --------------------------------------------------------------

class RecordingWriter : public Writer {
 public:
  // Each Write is kept as its own element so that Typed::Shown can recognise the editor's closing
  // "\r\n" as one separate write.
  void Write(std::string_view text) override { writes.emplace_back(text); }
  std::string All() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  std::vector<std::string> writes;
};

struct Typed {
  std::vector<Result<std::string>> results;  // one per ReadLine, the last may be an error
  RecordingWriter out;
  int cols = 80;

  // The screen just before the editor left its last line (without its
  // final line break).
  Screen Shown() const {
    Screen screen(cols);
    std::size_t n = out.writes.size();
    // Dropping that last write leaves the model's cursor where the editor left it on the line,
    // which is what the cursor expectations in the cases describe.
    if (n > 0 && out.writes.back() == "\r\n") --n;
    for (std::size_t i = 0; i < n; ++i) screen.Feed(out.writes[i]);
    return screen;
  }
};

// Feeds `input` through a pipe (so not as a terminal) and reads up to
// `lines` lines, stopping at the first error.
std::unique_ptr<Typed> Type(std::string_view input, EditorOptions opt = {}, int lines = 1) {
  auto typed = std::make_unique<Typed>();
  // The width is asked once to size the Screen, so the cases that use this must give a constant
  // width.
  if (opt.width) typed->cols = opt.width();
  // The default prompt is "> ", two columns wide, and every expected row and cursor column counts
  // it.
  if (!opt.prompt) opt.prompt = [] { return std::string("> "); };
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The whole input is written and the write end closed before any reading starts. A case whose
  // input has no Enter therefore ends in EndOfInput, which Describe reports as "<EOF>".
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  // The editor reads a pipe here, not a terminal, yet it still draws into the RecordingWriter, and
  // that drawing is what the screen checks look at.
  LineEditor editor(fds[0], &typed->out, std::move(opt));
  for (int i = 0; i < lines; ++i) {
    typed->results.push_back(editor.ReadLine());
    if (!typed->results.back()) break;
  }
  ::close(fds[0]);
  return typed;
}

// "<EOF>", "<INT>", "<ERR text>" or the line.
std::string Describe(const Result<std::string>& r) {
  if (r) return *r;
  if (Is<EndOfInput>(r.error())) return "<EOF>";
  if (Is<Interrupted>(r.error())) return "<INT>";
  return "<ERR " + r.error().Message() + ">";
}

// Arrow keys as CSI sequences: left, right, up, down.
const std::string kLeft = "\33[D", kRight = "\33[C", kUp = "\33[A", kDown = "\33[B";

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---- Keys ----------------------------------------------------------------------------

struct KeyCase {
  const char* name;
  std::string input{};
  std::string want{};                           // the line, or "<EOF>" / "<INT>"
  // The Screen cursor, taken from Typed::Shown, that is, before the final line break.
  std::optional<std::pair<int, int>> cursor{};  // row and column before leaving the line
  std::string row0{};                           // the first screen row, when set
  // Columns given to the editor's width callback and to the Screen.
  int cols = 80;
  std::string shown{};  // a piece of the output, when set
};

// Lets the test framework print a case by its name instead of dumping the struct's bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class Keys : public testing::TestWithParam<KeyCase> {};

// Each case runs one ReadLine with history {"one", "two"} and the case's width, then checks only
// the fields that are set.
TEST_P(Keys, EditAndDraw) {
  const KeyCase& c = GetParam();
  EditorOptions opt;
  opt.width = [cols = c.cols] { return cols; };
  opt.history = {"one", "two"};
  auto typed = Type(c.input, std::move(opt));
  ASSERT_EQ(typed->results.size(), 1u);
  EXPECT_EQ(Describe(typed->results[0]), c.want);
  Screen screen = typed->Shown();
  if (c.cursor) {
    EXPECT_EQ(screen.Cursor(), *c.cursor);
  }
  if (!c.row0.empty()) {
    EXPECT_EQ(screen.Row(0), c.row0);
  }
  if (!c.shown.empty()) {
    EXPECT_NE(typed->out.All().find(c.shown), std::string::npos) << typed->out.All();
  }
}

// Worked numbers for the cases: CyrillicCursorColumn gives 2 + 10 columns = 12, and four steps
// left leave 8. CjkTwoColumns gives 2 + 6 = 8, and one left step over a 2-wide cluster leaves 6.
// In WrapLongLineEditedInTheMiddle, 30 a's and 20 steps left put the cursor after ten a's, at
// column 12; inserting X moves it to 13. SubmitFromTheMiddle ends at 2 + 30 = 32, which is row 1,
// column 12, even though the cursor was at the start. The two Csi cases show a 32-byte parameter
// run accepted and a 33-byte one abandoned, with the letter after it typed.
INSTANTIATE_TEST_SUITE_P(
    LineEditor, Keys,
    testing::Values(
        // Cyrillic: two bytes a letter, one column.
        KeyCase{.name = "CyrillicInsertInTheMiddle",
                .input = "привет мир" + Repeat(kLeft, 3) + "ж\r",
                .want = "привет жмир"},
        KeyCase{.name = "CyrillicDeleteInTheMiddle",
                .input = "привет" + Repeat(kLeft, 2) + "\x7f\33[3~\r",
                .want = "прит"},
        KeyCase{.name = "CyrillicCursorColumn",
                .input = "привет мир" + Repeat(kLeft, 4),
                .want = "<EOF>",
                .cursor = std::pair{0, 8},
                .row0 = "> привет мир"},
        // Widths: CJK two columns, a combining mark none; clusters move and
        // delete as one.
        KeyCase{.name = "CjkTwoColumns",
                .input = "日本語" + kLeft,
                .want = "<EOF>",
                .cursor = std::pair{0, 6},
                .row0 = "> 日本語"},
        KeyCase{.name = "CombiningMarkWithItsBase",
                .input = "e\u0301"
                         "x" +
                         kLeft + "\x7f\r",
                .want = "x"},
        KeyCase{.name = "CombiningMarkNoColumn",
                .input = "e\u0301\u0301x",
                .want = "<EOF>",
                .cursor = std::pair{0, 4}},
        KeyCase{.name = "EmojiZwjSequenceIsOneUnit",
                .input = "a\U0001F468\u200D\U0001F469\u200D\U0001F467b" + kLeft + "\x7f\r",
                .want = "ab"},
        KeyCase{.name = "EmojiZwjSequenceTwoColumns",
                .input = "\U0001F468\u200D\U0001F469\u200D\U0001F467" + kLeft + "x",
                .want = "<EOF>",
                .cursor = std::pair{0, 3}},
        KeyCase{.name = "FlagsDeleteWhole",
                .input = "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\x7f\r",
                .want = "\U0001F1EB\U0001F1F7"},
        KeyCase{.name = "FlagsMoveWhole",
                .input = "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA" + kLeft + "x\r",
                .want = "\U0001F1EB\U0001F1F7x\U0001F1E9\U0001F1EA"},
        // Wrapping at the right edge: 20 columns, prompt 2.
        KeyCase{.name = "WrapFullRowMovesToNextRow",
                .input = Repeat("a", 18),
                .want = "<EOF>",
                .cursor = std::pair{1, 0},
                .row0 = "> aaaaaaaaaaaaaaaaaa",
                .cols = 20,
                .shown = "aaaa\r\n"},
        KeyCase{.name = "WrapLeftGoesUpARow",
                .input = Repeat("a", 18) + kLeft,
                .want = "<EOF>",
                .cursor = std::pair{0, 19},
                .cols = 20},
        KeyCase{.name = "WrapLongLineEditedInTheMiddle",
                .input = Repeat("a", 30) + Repeat(kLeft, 20) + "X",
                .want = "<EOF>",
                .cursor = std::pair{0, 13},
                .row0 = "> aaaaaaaaaaXaaaaaaa",
                .cols = 20},
        KeyCase{.name = "SubmitFromTheMiddleOfAWrappedLineLeavesBelowIt",
                .input = Repeat("a", 30) + "\x01\r",
                .want = Repeat("a", 30),
                .cursor = std::pair{1, 12},
                .cols = 20},
        KeyCase{.name = "WideCharacterAtTheEdgeWraps",
                .input = Repeat("a", 17) + "日",
                .want = "<EOF>",
                .cursor = std::pair{1, 2},
                .cols = 20},
        // Line keys.
        KeyCase{.name = "CtrlA", .input = "world\x01hello \r", .want = "hello world"},
        KeyCase{.name = "CtrlE", .input = "world\x01\x05!\r", .want = "world!"},
        KeyCase{.name = "CtrlK", .input = "hello world" + Repeat(kLeft, 5) + "\x0b\r", .want = "hello "},
        KeyCase{.name = "CtrlU", .input = "hello world" + Repeat(kLeft, 5) + "\x15\r", .want = "world"},
        KeyCase{.name = "CtrlW", .input = "hello big world\x17\r", .want = "hello big "},
        KeyCase{.name = "CtrlWSkipsSpacesFirst", .input = "hello world  \x17\r", .want = "hello "},
        KeyCase{.name = "AltBackspace", .input = "hello world\33\x7f\r", .want = "hello "},
        KeyCase{.name = "CtrlLeftAndRight",
                .input = "one two three\33[1;5D\33[1;5DX\x01\33[1;5CY\r",
                .want = "oneY Xtwo three"},
        KeyCase{.name = "HomeAndEndSequences",
                .input = "bc\33[1~a\33[4~d\33OHx\33OFy\33[Hz\33[Fw\r",
                .want = "zxabcdyw"},
        KeyCase{
            .name = "CtrlDDeletesUnderCursor", .input = "abc" + Repeat(kLeft, 2) + "\x04\r", .want = "ac"},
        KeyCase{.name = "CtrlDAtEndDoesNothing", .input = "abc\x04\r", .want = "abc"},
        KeyCase{.name = "CtrlDOnEmptyLineEndsInput", .input = "\x04", .want = "<EOF>"},
        KeyCase{.name = "CtrlCOnEmptyLine", .input = "\x03", .want = "<INT>", .shown = "^C\r\n"},
        KeyCase{.name = "CtrlCDiscardsLine",
                .input = "abc\x03"
                         "def\r",
                .want = "def",
                .row0 = "> abc^C",
                .shown = "^C\r\n"},
        KeyCase{.name = "CtrlLClearsScreen",
                .input = "ab\x0c\r",
                .want = "ab",
                .row0 = "> ab",
                .shown = "\33[H\33[2J"},
        KeyCase{.name = "OtherControlsIgnored",
                .input = "a\x02\x1f"
                         "b\r",
                .want = "ab"},
        KeyCase{.name = "UnknownCsiIgnored", .input = "a\33[5~\33[99;99Xb\r", .want = "ab"},
        KeyCase{.name = "EscThenLetterIsALetter", .input = "a\33b\r", .want = "ab"},
        KeyCase{.name = "CsiOf33BytesWithoutFinal", .input = "\33[" + Repeat("1", 33) + "xy\r", .want = "xy"},
        KeyCase{.name = "CsiOf32BytesThenFinal", .input = "\33[" + Repeat("1", 32) + "Cxy\r", .want = "xy"},
        // History: one, two.
        KeyCase{.name = "HistoryUp", .input = kUp + "\r", .want = "two"},
        KeyCase{.name = "HistoryUpStopsAtOldest", .input = Repeat(kUp, 3) + "\r", .want = "one"},
        KeyCase{.name = "HistoryDownRestoresNewLine",
                .input = "new" + kUp + kUp + kDown + kDown + "\r",
                .want = "new"},
        KeyCase{.name = "HistoryEntryEdited",
                .input = kUp + "\x7f"
                               "o!\r",
                .want = "two!"}),
    [](const testing::TestParamInfo<KeyCase>& param) { return std::string(param.param.name); });

// CR, LF and CR LF each end one line, and CR LF counts once. The "\n\r" after c therefore gives c
// and then an empty line before end of input.
TEST(LineEditor, CrLfIsOneEnterAndLinesFollowInOrder) {
  auto typed = Type("a\r\nb\rc\n\r", {}, 5);
  std::vector<std::string> got;
  for (const auto& r : typed->results) got.push_back(Describe(r));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "", "<EOF>"}));
  // The CR ends one read of the input and its LF starts the next.
  typed = Type(Repeat("a", 255) + "\r\nb\r", {}, 3);
  got.clear();
  for (const auto& r : typed->results) got.push_back(Describe(r));
  EXPECT_EQ(got, (std::vector<std::string>{Repeat("a", 255), "b", "<EOF>"}));
}

// 600 initial entries with the default capacity of 500 keep only h100 to h599. Each AddHistory
// then drops the oldest. The descriptor -1 is never read, because neither editor calls ReadLine.
TEST(LineEditor, HistoryCapacity) {
  EditorOptions opt;
  for (int i = 0; i < 600; ++i) opt.history.push_back("h" + std::to_string(i));
  RecordingWriter out;
  LineEditor big(-1, &out, opt);
  auto h = big.History();
  ASSERT_EQ(h.size(), 500u);
  EXPECT_EQ(h.front(), "h100");
  EXPECT_EQ(h.back(), "h599");
  big.AddHistory("new");
  EXPECT_EQ(big.History().size(), 500u);
  EXPECT_EQ(big.History().front(), "h101");

  EditorOptions small;
  small.max_history = 2;
  LineEditor editor(-1, &out, small);
  // The empty line and the repeated "b" are ignored. Capacity 2 then keeps the two newest entries,
  // "b" and "c".
  for (const char* line : {"a", "", "b", "b", "c"}) editor.AddHistory(line);
  EXPECT_EQ(editor.History(), (std::vector<std::string>{"b", "c"}));
}

// ---- Completion and suggestions ------------------------------------------------------

TEST(LineEditor, TabCompletion) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::ptrdiff_t start;
    std::string input;
    std::string want;
    std::vector<std::string> rows;  // the screen, when set
  };
  // start is the byte offset where the replaced text begins. "cat fi" with start 4 replaces "fi".
  // Only a single candidate gets a trailing space; two candidates extend to their common prefix
  // "/mode". With no common extension, the candidates are listed on a row separated by two spaces
  // and the prompt is drawn again below them.
  const Case cases[] = {
      {"one candidate adds a space", {"/help"}, 0, "/he\t\r", "/help ", {}},
      {"start inside the line", {"file.txt"}, 4, "cat fi\t\r", "cat file.txt ", {}},
      {"common prefix without space", {"/mode", "/model"}, 0, "/m\t\r", "/mode", {}},
      {"no candidates", {}, 0, "/x\t\r", "/x", {}},
      {"no common extension lists them",
       {"/help", "/history"},
       0,
       "/h\t",
       "<EOF>",
       {"> /h", "/help  /history", "> /h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorOptions opt;
    std::string asked;
    opt.complete = [&](std::string_view line, std::size_t pos) {
      asked = std::string(line) + "@" + std::to_string(pos);
      return Completion{c.candidates, c.start};
    };
    auto typed = Type(c.input, std::move(opt));
    EXPECT_EQ(Describe(typed->results[0]), c.want);
    if (!c.rows.empty()) {
      Screen screen = typed->Shown();
      std::vector<std::string> rows;
      for (int r = 0; r < screen.Rows(); ++r) rows.push_back(screen.Row(r));
      EXPECT_EQ(rows, c.rows);
    }
  }
}

// The suggestion source offers every entry that starts with the whole line, and only while the
// cursor is at the end of the line.
TEST(LineEditor, Suggestions) {
  const std::vector<Suggestion> all = {
      {"/help", "show help", false}, {"/mode", "", false}, {"/model", "pick a model", true}};
  struct Case {
    const char* name;
    std::string input;
    std::string want;
    std::vector<std::string> rows;  // the screen before leaving the line
    int selected = -1;              // the reverse-video row
    int cols = 40;
  };
  // Row 0 is the input line, so the first suggestion is row 1. "enter accepts and goes on" uses
  // /mode, which has submit false: Enter inserts it and the line continues, and the result "/mode
  // x" shows a space added after it. After Esc, Enter submits the text as typed.
  const Case cases[] = {
      {"shown under the line, first selected",
       "/m",
       "<EOF>",
       {"> /m", "  /mode", "  /model  pick a model"},
       1,
       40},
      {"down selects the next", "/m" + kDown, "<EOF>", {"> /m", "  /mode", "  /model  pick a model"}, 2, 40},
      {"up wraps to the last", "/m" + kUp, "<EOF>", {"> /m", "  /mode", "  /model  pick a model"}, 2, 40},
      {"selection follows its text",
       "/m" + kDown + "o",
       "<EOF>",
       {"> /mo", "  /mode", "  /model  pick a model"},
       2,
       40},
      {"tab accepts", "/m" + kDown + "\t", "<EOF>", {"> /model"}, -1, 40},
      {"enter accepts and submits", "/m" + kDown + "\r", "/model", {"> /model"}, -1, 40},
      {"enter accepts and goes on", "/m\rx\r", "/mode x", {"> /mode x"}, -1, 40},
      {"esc dismisses", "/m\33", "<EOF>", {"> /m"}, -1, 40},
      {"typing brings them back", "/m\33o", "<EOF>", {"> /mo", "  /mode", "  /model  pick a model"}, 1, 40},
      {"enter after esc submits the text as typed", "/m" + kLeft + "\x05\33\r", "/m", {"> /m"}, -1, 40},
      {"clipped to the width", "/h", "<EOF>", {"> /h", "  /help  sh"}, 1, 12},
  };
  // Each case compares every screen row and the single reverse-video row, or -1 when no row is
  // reversed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorOptions opt;
    opt.width = [cols = c.cols] { return cols; };
    opt.suggest = [&](std::string_view line, std::size_t pos) {
      SuggestionList list;
      if (pos != line.size()) return list;
      for (const Suggestion& s : all) {
        if (!line.empty() && s.text.starts_with(line)) list.items.push_back(s);
      }
      return list;
    };
    auto typed = Type(c.input, std::move(opt));
    EXPECT_EQ(Describe(typed->results[0]), c.want);
    Screen screen = typed->Shown();
    std::vector<std::string> rows;
    int selected = -1;
    for (int r = 0; r < screen.Rows(); ++r) {
      rows.push_back(screen.Row(r));
      if (screen.Reverse(r)) selected = r;
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(selected, c.selected);
  }
}

// ---- Helpers and the byte reader -----------------------------------------------------

TEST(LineEditor, DisplayHelpers) {
  struct Width {
    char32_t c;
    int want;
  };
  // Zero-width characters include NUL, the joiner and combining marks; wide characters count 2.
  for (auto [c, want] : {Width{'a', 1}, Width{0, 0}, Width{0x200D, 0}, Width{0x0301, 0}, Width{0x20DD, 0},
                         Width{0x4E2D, 2}, Width{0x303F, 1}, Width{0xAC00, 2}, Width{0x1F600, 2},
                         Width{0x1F900, 2}, Width{0x0416, 1}, Width{0x20000, 2}}) {
    EXPECT_EQ(RuneWidth(c), want) << std::hex << static_cast<unsigned>(c);
  }
  // Both the SGR sequences and the trailing erase sequence vanish, and only the visible text is
  // left.
  EXPECT_EQ(DropANSI("\33[1;32m> \33[0mok\33[K"), "> ok");
  // Escape sequences count no columns. The last code point is 0x4E2D, which RuneWidth gives 2
  // above, so the total is 1 + 1 + 2 = 4.
  EXPECT_EQ(PromptWidth("\33[38;2;1;2;3m\u203a\33[0m \u4E2D"), 4);
  // Clusters are never cut: a cluster that would pass max is left out whole, and a combining mark
  // stays with its base at width 1.
  EXPECT_EQ(ClipWidth("\u65E5\u672C\u8A9E", 5), "\u65E5\u672C");
  EXPECT_EQ(ClipWidth("abc", 0), "");
  EXPECT_EQ(ClipWidth("e\u0301x", 1), "e\u0301");
}

TEST(LineEditor, ReadHandsOutOneLineAndWholeSequences) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string input = "ab\n\u0436\u0436\ncd";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  RecordingWriter out;
  LineEditor editor(fds[0], &out, {});
  std::vector<std::string> got;
  // Buffer sizes per call. 64 still stops at the first LF ("ab\n"). 3 holds only one two-byte
  // sequence, because the next would not fit whole. 1 holds the "\n". "cd" ends without a line
  // feed, and the call after it reports end of input.
  for (std::size_t size : {64, 3, 2, 1, 64, 64}) {
    char buf[64];
    auto n = editor.Read(buf, size);
    got.push_back(n ? std::string(buf, *n) : Is<EndOfInput>(n.error()) ? "<EOF>" : n.error().Message());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ab\n", "\u0436", "\u0436", "\n", "cd", "<EOF>"}));
  char one;
  auto cut = [&] {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    EXPECT_EQ(::write(p[1], "\u0436", 2), 2);
    ::close(p[1]);
    LineEditor e(p[0], &out, {});
    auto n = e.Read(&one, 1);
    ::close(p[0]);
    return n;
  }();
  // A buffer of one byte cannot hold any two-byte sequence, so here Read hands out one byte
  // instead of returning 0.
  EXPECT_EQ(cut.value_or(0), 1u) << "a sequence that cannot fit is handed out in pieces";
  ::close(fds[0]);
}

// The cancel arrives while Read is blocked on an empty pipe. The test then checks that the
// cancelled wait consumed nothing.
TEST(LineEditor, ReadEndsWhenCancelled) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  RecordingWriter out;
  LineEditor editor(fds[0], &out, {});
  auto ctx = Context::Make();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  char buf[16];
  auto n = editor.Read(buf, sizeof buf, ctx);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is<Cancelled>(n.error()));
  // Input that arrives later is still there for the next read.
  ASSERT_EQ(::write(fds[1], "yes\n", 4), 4);
  auto again = editor.Read(buf, sizeof buf);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string(buf, *again), "yes\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

// The editor's first read is on a directory descriptor, so it fails at once, and both calls report
// the same message.
TEST(LineEditor, ReadErrorIsReturned) {
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // every read fails
  ASSERT_GE(dir, 0);
  RecordingWriter out;
  LineEditor editor(dir, &out, {});
  auto line = editor.ReadLine();
  ASSERT_FALSE(line);
  EXPECT_FALSE(Is<EndOfInput>(line.error()));
  char buf[4];
  auto n = editor.Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), line.error().Message());
  ::close(dir);
}

// ---- A real terminal, in this process ------------------------------------------------

bool WaitMode(int fd, bool raw) {
  for (int i = 0; i < 2500; ++i) {
    termios t{};
    ::tcgetattr(fd, &t);
    if (((t.c_lflag & ICANON) == 0) == raw) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The paste is written only once the terminal is raw, so all 16 bytes reach ReadLine.
// "second\rthi" is then held as pending type-ahead: the next Read gets only the cooked "answer\n",
// and the later ReadLines finish "second" and then "thi" + "rd".
TEST(LineEditorPty, PasteWaitsForTheNextLineAndReadDoesNotSeeIt) {
  int master, slave;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  StringWriter out;
  LineEditor editor(slave, &out, {});
  std::jthread paste([&] {
    ASSERT_TRUE(WaitMode(slave, true));
    ASSERT_EQ(::write(master, "first\rsecond\rthi", 16), 16);
  });
  auto first = editor.ReadLine();
  paste.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first");
  // Between lines the program's own signal actions are back.
  struct sigaction winch{};
  ::sigaction(SIGWINCH, nullptr, &winch);
  EXPECT_EQ(winch.sa_handler, SIG_DFL);
  // An answer typed while the terminal is in its normal mode.
  ASSERT_EQ(::write(master, "answer\n", 7), 7);
  char buf[64];
  auto n = editor.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "answer\n");
  auto second = editor.ReadLine();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "second");
  std::jthread rest([&] {
    ASSERT_TRUE(WaitMode(slave, true));
    ASSERT_EQ(::write(master, "rd\r", 3), 3);
  });
  auto third = editor.ReadLine();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, "third");
  ::close(master);
  ::close(slave);
}

// ---- A real terminal, in a child -----------------------------------------------------

// This test binary running the editor loop (above) on a new pseudo-terminal.
// Everything the child draws is read as it comes, so it never blocks.
class EditorChild {
 public:
  // The 80×24 size is set at creation, and initial_ records the mode that must be in force again
  // once the child has ended.
  explicit EditorChild(const char* mode) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    ::tcgetattr(slave_, &initial_);
    int report[2];
    // O_CLOEXEC keeps the report pipe out of other processes. dup2 onto 3 clears that flag on the
    // copy, so the child keeps descriptor 3 across execve.
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    report_ = report[0];
    // The environment and argv are built before fork, so the child only calls system functions
    // between fork and execve.
    std::vector<std::string> env_text = {std::string("VRN_EDITOR_CHILD=") + mode};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char arg0[] = "line_editor_child";
    char* argv[] = {arg0, nullptr};
    pid_ = ::fork();
    // setsid and TIOCSCTTY make the pseudo-terminal the child's controlling terminal, so
    // window-size changes and hangups reach it. Core dumps are turned off because some cases end
    // the child with SIGSEGV or SIGABRT.
    if (pid_ == 0) {
      ::close(master_);
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      ::dup2(report[1], 3);
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::execve("/proc/self/exe", argv, env.data());
      // Reached only if execve fails; the parent then sees status 127.
      _exit(127);
    }
    ::close(report[1]);
    reader_ = std::jthread([this](std::stop_token st) { Drain(st); });
  }

  // A child still running is killed and reaped. Assigning an empty jthread joins Drain before
  // master_ is closed below.
  ~EditorChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.request_stop();
    reader_ = {};
    ::close(master_);
    ::close(slave_);
    ::close(report_);
  }

  bool WaitRaw(bool raw) const { return WaitMode(slave_, raw); }
  termios Mode() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  const termios& Initial() const { return initial_; }
  pid_t Pid() const { return pid_; }
  int Master() const { return master_; }

  // Writes to the master arrive as input on the child's terminal. Partial writes and EINTR are
  // retried until every byte has gone.
  void Type(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next report line, or "" after 20 s.
  std::string NextReport() {
    for (;;) {
      std::size_t nl = reports_.find('\n');
      if (nl != std::string::npos) {
        std::string line = reports_.substr(0, nl);
        reports_.erase(0, nl + 1);
        return line;
      }
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return "";
      char buf[4096];
      ssize_t n = ::read(report_, buf, sizeof buf);
      if (n <= 0) return "";
      reports_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits until the child has drawn `piece` (searching from `from`);
  // returns the offset after it, or npos after 10 s.
  std::size_t WaitShown(std::string_view piece, std::size_t from = 0) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mu_);
        std::size_t at = shown_.find(piece, from);
        if (at != std::string::npos) return at + piece.size();
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::string::npos;
  }
  std::size_t ShownSize() {
    std::lock_guard lock(mu_);
    return shown_.size();
  }

  // The wait status, or -1 after 20 s.
  int Wait() {
    for (int i = 0; i < 10000; ++i) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(2ms);
    }
    return -1;
  }

 private:
  // The 20 ms poll lets a stop request end the loop quickly. Reading without pause means the child
  // never blocks on a full terminal buffer.
  void Drain(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(5ms);  // EIO while no slave is open
        continue;
      }
      std::lock_guard lock(mu_);
      shown_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // slave_ stays open in the parent so the tests can read and compare the child's terminal mode.
  int master_ = -1, slave_ = -1, report_ = -1;
  pid_t pid_ = -1;
  termios initial_{};
  std::string reports_;
  std::mutex mu_;  // guards shown_
  std::string shown_;
  std::jthread reader_;  // last: stopped before the descriptors close
};

// Compares the flag words and the control characters, but not the line speeds.
bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Checks raw mode while the line is read, and after end of input an exit status of 0 with the
// terminal mode back to its initial state.
TEST(LineEditorPty, RawOnlyInsideReadLine) {
  EditorChild child("plain");
  ASSERT_TRUE(child.WaitRaw(true));
  termios raw = child.Mode();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  child.Type("hello\r");
  EXPECT_EQ(child.NextReport(), "line hello");
  ASSERT_TRUE(child.WaitRaw(true));
  child.Type("\x04");
  EXPECT_EQ(child.NextReport(), "error end of input");
  int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(SameMode(child.Mode(), child.Initial()));
}

// Covers each way the child can end while ReadLine holds the terminal: SIGTERM or SIGHUP with and
// without the relay, SIGSEGV and SIGABRT sent by kill, and exit from another thread.
TEST(LineEditorPty, ModeRestoredWhenTheProgramEndsInReadLine) {
  struct Case {
    const char* mode;
    int signo;  // 0: the child calls exit(3) itself
  };
  for (auto [mode, signo] : {Case{"plain", SIGTERM}, Case{"relay", SIGTERM}, Case{"plain", SIGHUP},
                             Case{"relay", SIGHUP}, Case{"plain", SIGSEGV}, Case{"plain", SIGABRT},
                             Case{"exit", 0}}) {
    SCOPED_TRACE(std::string(mode) + " " + (signo ? strsignal(signo) : "exit"));
    EditorChild child(mode);
    ASSERT_TRUE(child.WaitRaw(true));
    if (signo != 0) {
      // Waiting for the echo of "half a line" makes sure the child is inside ReadLine with a
      // partly typed line when the signal arrives.
      child.Type("half a line");
      ASSERT_NE(child.WaitShown("half a line"), std::string::npos);
      ::kill(child.Pid(), signo);
    }
    int status = child.Wait();
    if (signo == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    } else {
      // Ended by the signal. A sanitizer may turn a fault into an exit
      // status, or (abort_on_error) into SIGABRT.
      EXPECT_TRUE(WIFSIGNALED(status)
                      ? WTERMSIG(status) == signo || (signo == SIGSEGV && WTERMSIG(status) == SIGABRT)
                      : WIFEXITED(status) && WEXITSTATUS(status) != 0)
          << status;
    }
    EXPECT_TRUE(SameMode(child.Mode(), child.Initial()));
  }
}

// 500 lines in one burst of writes; each report must match its line number, in order.
TEST(LineEditorPty, BurstPasteOfManyLinesIsReadInOrder) {
  EditorChild child("plain");
  ASSERT_TRUE(child.WaitRaw(true));
  std::string paste;
  // Each line ends with CR, the Enter key of a raw terminal.
  for (int i = 0; i < 500; ++i) paste += "line number " + std::to_string(i) + " of the paste\r";
  child.Type(paste);
  for (int i = 0; i < 500; ++i) {
    std::string want = "line line number " + std::to_string(i) + " of the paste";
    std::string got = child.NextReport();
    ASSERT_EQ(got, want);
  }
  ASSERT_TRUE(child.WaitRaw(true));
  child.Type("\x04");
  EXPECT_EQ(child.NextReport(), "error end of input");
  // Wait returns the raw status, and 0 means a normal exit with status 0.
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(SameMode(child.Mode(), child.Initial()));
}

// The first draw puts the cursor at column 2 + 30 = 32. After the resize to 20 columns, 32 columns
// span two rows, and 32 − 20 = 12 gives the final column.
TEST(LineEditorPty, ResizeRedrawsForTheNewWidth) {
  EditorChild child("plain");
  ASSERT_TRUE(child.WaitRaw(true));
  child.Type(Repeat("a", 30));
  // 80 columns: prompt and text on one row, the cursor in column 32.
  std::size_t at = child.WaitShown("\r\33[32C");
  ASSERT_NE(at, std::string::npos);
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 20;
  ASSERT_EQ(::ioctl(child.Master(), TIOCSWINSZ, &ws), 0);
  // 20 columns: the terminal re-wrapped the text into two rows, the cursor
  // is on the second; the redraw starts one row up and ends in column 12.
  EXPECT_NE(child.WaitShown("\33[1A\r\33[J> " + Repeat("a", 30) + "\r\33[12C", at), std::string::npos);
}

}  // namespace
}  // namespace vrn::ui
