// libFuzzer target for the line editor's key decoder and editing state: any
// bytes typed into the editor (through a pipe) with completion, suggestions
// and a narrow, changing width, line after line until the input ends. Every
// cursor position, cluster boundary and byte offset is exercised.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/line_editor.h"
#include "ui/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 60000) return 0;  // a pipe holds 64 KiB
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  if (::write(fds[1], data, size) != static_cast<ssize_t>(size)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
  }
  ::close(fds[1]);
  vrn::ui::StringWriter out;
  int redraws = 0;
  vrn::ui::EditorOptions opt;
  opt.prompt = [] { return std::string("\33[1m\u203a\33[0m "); };
  opt.width = [&redraws, first = data[0]] { return (first + redraws++) % 13 - 1; };
  opt.complete = [](std::string_view, std::size_t pos) {
    return vrn::ui::Completion{{"/mode", "/model", "\u0436\u0301"}, static_cast<std::ptrdiff_t>(pos) - 3};
  };
  opt.suggest = [](std::string_view line, std::size_t pos) {
    vrn::ui::SuggestionList list;
    if (!line.empty() && line[0] == '/') {
      list.items = {{"/help", "\u65E5\u672C", false}, {"/model", "", true}};
      list.start = static_cast<std::ptrdiff_t>(line.size()) - static_cast<std::ptrdiff_t>(pos) - 1;
    }
    return list;
  };
  opt.max_history = 3;
  vrn::ui::LineEditor editor(fds[0], &out, std::move(opt));
  for (;;) {
    auto line = editor.ReadLine();
    if (!line) break;
    editor.AddHistory(*line);
  }
  char buf[7];
  (void)editor.Read(buf, sizeof buf);
  ::close(fds[0]);
  return 0;
}
