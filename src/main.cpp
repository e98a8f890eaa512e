#include <fcntl.h>

#include <cerrno>

#include "cmd/root.h"

namespace {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A
// program started with a standard stream closed (`vrn "…" <&- >&-`) would
// otherwise hand those numbers to the first files it opens, and the answer
// meant for standard output would be written into one of them. open()
// takes the lowest free number, so going up from 0 fills exactly the gaps.
void ReopenClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    (void)::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ReopenClosedStandardStreams();
  return vrn::cmd::Execute(argc, argv);
}
