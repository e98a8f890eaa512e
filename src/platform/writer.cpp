#include "platform/writer.h"

#include <cerrno>
#include <unistd.h>

#include "platform/text.h"

namespace vrn {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

EscapingFdWriter::~EscapingFdWriter() {
  if (!held_.empty()) WriteAll(fd_, text::EscapeControls(held_, /*keep_newlines=*/true));
}

void EscapingFdWriter::Write(std::string_view text) {
  std::string all = std::move(held_);
  held_.clear();
  all.append(text);
  // A lead byte among the last three bytes whose sequence is longer than
  // what follows it starts a character cut by this write.
  for (std::size_t back = 1; back <= 3 && back <= all.size(); ++back) {
    const auto b = static_cast<unsigned char>(all[all.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need > back) {
      held_ = all.substr(all.size() - back);
      all.resize(all.size() - back);
    }
    break;
  }
  WriteAll(fd_, text::EscapeControls(all, /*keep_newlines=*/true));
}

}  // namespace vrn
