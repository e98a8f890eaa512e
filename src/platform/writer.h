// Where text goes: standard output, standard error, a test buffer.
#pragma once

#include <string>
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

 protected:
  int fd_;
};

// An FdWriter for text that others chose (the model's answer) going to a
// terminal: control characters are shown escaped (text::EscapeControls,
// line feeds and tabs kept). A UTF-8 character split between two writes
// waits for its end, so the escaping never sees half of one.
class EscapingFdWriter final : public FdWriter {
 public:
  explicit EscapingFdWriter(int fd) : FdWriter(fd) {}
  // A character left unfinished goes out as the bytes it has.
  ~EscapingFdWriter() override;
  void Write(std::string_view text) override;

 private:
  std::string held_;  // the start of a character whose end has not come yet
};

}  // namespace vrn
