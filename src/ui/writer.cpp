/*
 * Serialises writes to the inner writer; a null inner drops them.
 */
#include "ui/writer.h"

#include <cerrno>
#include <unistd.h>

namespace vrn::ui {

void LockedWriter::Write(std::string_view text) {
  if (!inner_) return;
  std::lock_guard lock(mu_);
  inner_->Write(text);
}

}  // namespace vrn::ui
