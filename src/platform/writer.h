// Where text goes: standard output, standard error, a test buffer.
#pragma once

#include <string_view>

namespace vrn {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes `text` at once; write errors are ignored (a closed pipe, a gone
  // terminal: there is nobody left to tell).
  virtual void Write(std::string_view text) = 0;
};

// Writes all of `text` to `fd`, retrying short and interrupted writes; stops
// silently on any other error.
void WriteAll(int fd, std::string_view text);

// Writes to a file descriptor it does not own.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view text) override { WriteAll(fd_, text); }

 private:
  int fd_;
};

}  // namespace vrn
