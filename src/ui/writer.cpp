#include "ui/writer.h"

#include <cerrno>
#include <unistd.h>

namespace vrn::ui {

void FdWriter::Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void LockedWriter::Write(std::string_view text) {
  if (!inner_) return;
  std::lock_guard lock(mu_);
  inner_->Write(text);
}

}  // namespace vrn::ui
