// Where the console writes: standard output, standard error, a test buffer.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/writer.h"

namespace vrn::ui {

using vrn::FdWriter;
using vrn::Writer;

// Serialises writes to another writer, so that a line written by one thread
// never splits a line written by another (the spinner's frames and the
// console's lines on standard error).
class LockedWriter : public Writer {
 public:
  explicit LockedWriter(Writer* inner) : inner_(inner) {}
  void Write(std::string_view text) override;

 private:
  std::mutex mu_;  // guards writes to inner_
  Writer* inner_;
};

// Collects everything written; for tests and for measuring.
class StringWriter : public Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_.append(text);
    ++writes_;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
    writes_ = 0;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  int writes_ = 0;
};

}  // namespace vrn::ui
