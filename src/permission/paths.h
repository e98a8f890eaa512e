// Path questions of the gate: inside the workspace, secret, protected.
//
// Workspace membership follows symbolic links, also through links that do
// not resolve (a dangling link is judged by where a write through it would
// land) and for paths that do not exist yet. Name tests (secret, protected)
// are textual and case-insensitive, and applied to the path as given and to
// the path with its links resolved.
//
// The file system is reached only through FileSystem, so the classification
// is a pure function of its inputs and can be tested with a fake tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrn::permission {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The target of the symbolic link `path` (as stored in the link), or
  // nothing when `path` is not a link or does not exist.
  virtual std::optional<std::string> ReadLink(const std::string& path) const = 0;
  // The names in directory `dir` (without "." and ".."); empty when it
  // cannot be read.
  virtual std::vector<std::string> List(const std::string& dir) const = 0;
  // The user's home directory; empty when unknown.
  virtual std::string Home() const = 0;
  // The program's own configuration directory (credentials, refresh lock,
  // session logs, checkpoints, rules); empty when unknown.
  virtual std::string ProgramDir() const { return ""; }
  // The value of an environment variable the gate resolves in paths
  // (HOME, XDG_CONFIG_HOME); empty when unset.
  virtual std::string Var(std::string_view name) const {
    return name == "HOME" ? Home() : std::string();
  }
};

// The machine's file system; Home() is $HOME, ProgramDir() the given
// configuration directory.
class RealFileSystem final : public FileSystem {
 public:
  explicit RealFileSystem(std::string program_dir = "") : program_dir_(std::move(program_dir)) {}
  std::optional<std::string> ReadLink(const std::string& path) const override;
  std::vector<std::string> List(const std::string& dir) const override;
  std::string Home() const override;
  std::string ProgramDir() const override { return program_dir_; }
  std::string Var(std::string_view name) const override;

 private:
  std::string program_dir_;
};

// A file system without links, files or home (for fuzzing and pure tests).
class EmptyFileSystem final : public FileSystem {
 public:
  std::optional<std::string> ReadLink(const std::string&) const override { return std::nullopt; }
  std::vector<std::string> List(const std::string&) const override { return {}; }
  std::string Home() const override { return ""; }
};

// `path` made absolute and lexically clean: "~" is the home directory (when
// known), a relative path is joined to `cwd`, an empty path is `cwd`.
std::string ResolvePath(std::string_view cwd, std::string_view path, const FileSystem& fs);

// `path` (absolute) with every symbolic link resolved, component by
// component, including links whose target does not exist (the rest of the
// path is then taken as it would be created). At most 40 links are
// followed; a loop leaves the path as resolved so far.
std::string RealPath(const std::string& path, const FileSystem& fs);

// Whether `target` is `base` or lies under it (lexically).
bool UnderPath(std::string_view base, std::string_view target);

// Whether `path` (relative to `cwd`) lies in the workspace `cwd`, both sides
// with links resolved. False when `cwd` is empty.
bool InsideWorkspace(std::string_view cwd, std::string_view path, const FileSystem& fs);

// The lower-cased segments of `path` split at "/" and "\".
std::vector<std::string> PathSegments(std::string_view path);

// A secret: a segment .ssh, .gnupg, .aws, .kube, .docker or .azure; a last
// segment such as .env (not .env.example), a private key, .netrc,
// credentials; or a process environment (/proc/<pid>/environ).
bool IsSensitivePath(std::string_view path);

// Protected against edits: a segment .git, .vrn, .ssh, ... ; a shell or tool
// profile (.bashrc, .gitconfig, authorized_keys, ...); or a secret.
bool IsProtectedPath(std::string_view path);

// The sensitivity of a path as a command or tool would reach it: the path
// as given or with its links resolved, $HOME and $XDG_CONFIG_HOME expanded.
// The program's own state (everything in its configuration directory but
// config.yaml and permissions.yaml, and the directory itself) is a secret.
bool ReachesSensitive(std::string_view cwd, std::string_view path, const FileSystem& fs);

// Whether a write to `path` would land in the program's own configuration
// directory (credentials, logs, rules, config.yaml: a model must not grant
// itself permissions or plant state there).
bool ReachesProgramState(std::string_view cwd, std::string_view path, const FileSystem& fs);

// Whether `path` is the configuration directory or one of its ancestors
// (a recursive search from there would read the program's secrets).
bool ContainsProgramDir(std::string_view cwd, std::string_view path, const FileSystem& fs);

}  // namespace vrn::permission
