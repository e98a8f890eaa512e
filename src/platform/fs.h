// Files written by the program: private modes, exclusive creation and
// whole-file atomic replacement.
//
// Files are created 0600 and directories 0700 (the configuration directory
// holds credentials). Errors carry the path and the operating system's reason.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace vrn::fs {

// An owned file descriptor; closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Creates `dir` and any missing parents with mode 0700. Directories that
// already exist keep their mode.
Result<void> MakePrivateDirs(const std::string& dir);

// Creates `path` exclusively (fails with EEXIST if it exists) with mode 0600
// and writes `data` to it. The parent directory must exist.
Result<void> CreateExclusive(const std::string& path, std::string_view data);

// Replaces `path` with `data` atomically: writes a temporary file in the same
// directory with mode `mode`, syncs it and renames it over `path`. A crash
// leaves either the old or the new contents, never half of either. Creates
// the parent directory (0700) when missing.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, int mode = 0600);

// The whole contents of `path`. A missing file is an error with SystemError
// code ENOENT.
Result<std::string> ReadFile(const std::string& path);

// Whether `path` exists (any file type, links followed).
bool Exists(const std::string& path);

// The directory part of `path` ("." when there is none).
std::string Dirname(std::string_view path);

// `a` and `b` joined by one "/".
std::string Join(std::string_view a, std::string_view b);

}  // namespace vrn::fs
