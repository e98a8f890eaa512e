/*
 * Classifies paths for the permission gate: whether a path stays in the workspace, names a secret
 * or protected file, or reaches the program's configuration directory. File system access goes
 * through FileSystem, which RealFileSystem backs with readlink, opendir and getenv. ResolvePath
 * makes a path absolute and lexically clean. RealPath then walks it one component at a time,
 * following links through ReadLink, and UnderPath compares the results as plain strings. The name
 * tests work on lower-cased segments, and ReachesSensitive applies them to the path as given, with
 * variables expanded, made absolute and with links resolved.
 */
#include "permission/paths.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <re2/re2.h>

#include "platform/strings.h"
#include "tools/paths.h"

namespace vrn::permission {
namespace {

// Matched only against the lower-cased last segment, so "ID_RSA.PUB" is seen as "id_rsa.pub" and
// caught; Quiet keeps RE2 from logging.
const re2::RE2& SensitiveFile() {
  static const re2::RE2 kRe(
      R"(^(\.env(\..+)?|id_(rsa|dsa|ecdsa|ed25519)(\..+)?|.+\.(pem|key|p12|pfx|kdbx|jks|keystore)|\.netrc|\.npmrc|\.pypirc|credentials(\.json)?|secrets?\.(json|ya?ml|toml|env))$)",
      re2::RE2::Quiet);
  return kRe;
}

// Template copies of .env, such as ".env.example", which SensitiveFile also matches and
// IsSensitivePath exempts.
const re2::RE2& EnvExample() {
  static const re2::RE2 kRe(R"(^\.env\.(example|sample|template|dist|defaults)$)", re2::RE2::Quiet);
  return kRe;
}

// Splits at '/' and drops empty pieces, so "//a/b/" gives {a, b}; the leading slash is lost
// because RealPath treats every path as absolute.
std::vector<std::string> SplitSlash(std::string_view p) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : p) {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

}  // namespace

// A target that fills the whole buffer may be cut off, so it is reported as no link rather than as
// a shortened target; any readlink error also gives nothing.
std::optional<std::string> RealFileSystem::ReadLink(const std::string& path) const {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> RealFileSystem::List(const std::string& dir) const {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
    // Stops after 10000 names, so a huge directory yields a partial list; the sort below makes the
    // order independent of readdir.
    if (names.size() >= 10000) break;
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string RealFileSystem::Home() const {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string RealFileSystem::Var(std::string_view name) const {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

namespace {

// $HOME, ${HOME}, $XDG_CONFIG_HOME and ${XDG_CONFIG_HOME} at the start of a
// path, replaced by their values.
std::string ExpandVars(std::string_view path, const FileSystem& fs) {
  // Only a variable at the very start, followed by '/' or the end, is replaced: "$HOME/x" expands,
  // while "$HOMEDIR" and "a/$HOME" stay as written.
  for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
    for (const std::string& form : {std::string("$") + name, std::string("${") + name + "}"}) {
      if (path.substr(0, form.size()) == form &&
          (path.size() == form.size() || path[form.size()] == '/')) {
        std::string v = fs.Var(name);
        // An unset XDG_CONFIG_HOME falls back to <home>/.config; if both values are unknown, the
        // text stays unexpanded.
        if (v.empty() && std::string_view(name) == "XDG_CONFIG_HOME" && !fs.Home().empty()) {
          v = fs.Home() + "/.config";
        }
        if (!v.empty()) return v + std::string(path.substr(form.size()));
      }
    }
  }
  return std::string(path);
}

// The absolute forms of a path: lexical and with links resolved.
std::vector<std::string> Forms(std::string_view cwd, std::string_view path, const FileSystem& fs) {
  std::string abs = ResolvePath(cwd, ExpandVars(path, fs), fs);
  std::string raw = ExpandVars(path, fs);
  // raw is joined to cwd without cleaning, so RealPath applies each ".." after resolving the links
  // before it, as the kernel walks a path; for "link/.." this can differ from abs, where ".."
  // removes the name first.
  if (!raw.empty() && raw[0] == '~') raw = ResolvePath(cwd, raw, fs);
  if (raw.empty() || raw[0] != '/') raw = std::string(cwd) + "/" + raw;
  return {abs, RealPath(abs, fs), RealPath(raw, fs)};
}

// Both the cleaned directory and its link-resolved form, so a path reaching it through a link
// still compares equal; empty when no directory is configured.
std::vector<std::string> ProgramDirs(const FileSystem& fs) {
  std::string d = fs.ProgramDir();
  if (d.empty()) return {};
  std::string clean = tools::CleanPath(d);
  return {clean, RealPath(clean, fs)};
}

}  // namespace

bool ReachesProgramState(std::string_view cwd, std::string_view path, const FileSystem& fs) {
  auto dirs = ProgramDirs(fs);
  if (dirs.empty()) return false;
  for (const auto& f : Forms(cwd, path, fs)) {
    for (const auto& d : dirs) {
      if (UnderPath(d, f)) return true;
    }
  }
  return false;
}

// The reverse of ReachesProgramState: true when a form of the path is the directory or one of its
// ancestors, e.g. "/home/u" for "/home/u/.vrn".
bool ContainsProgramDir(std::string_view cwd, std::string_view path, const FileSystem& fs) {
  auto dirs = ProgramDirs(fs);
  for (const auto& f : Forms(cwd, path, fs)) {
    for (const auto& d : dirs) {
      if (UnderPath(f, d)) return true;
    }
  }
  return false;
}

std::string ResolvePath(std::string_view cwd, std::string_view path, const FileSystem& fs) {
  std::string p(path);
  // "~" plus the rest becomes home, a slash and the rest: "~/x" with home "/h" gives "/h//x",
  // which cleaning turns into "/h/x". With no home, the "~" stays as a relative name.
  if (!p.empty() && p[0] == '~') {
    std::string home = fs.Home();
    if (!home.empty()) p = home + "/" + p.substr(1);
  }
  if (p.empty()) p = std::string(cwd);
  if (p[0] != '/') p = std::string(cwd) + "/" + p;
  return tools::CleanPath(p);
}

std::string RealPath(const std::string& path, const FileSystem& fs) {
  std::vector<std::string> todo = SplitSlash(path);
  std::reverse(todo.begin(), todo.end());
  std::string done;  // resolved so far, "" means "/"
  // Counts the links followed; after 40, ReadLink is no longer called and the remaining names are
  // appended as they are, which ends any loop.
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    // ".." drops the last resolved name and stops at the root: "/x" becomes "", which is returned
    // as "/".
    if (part == "..") {
      auto slash = done.rfind('/');
      done = slash == std::string::npos ? "" : done.substr(0, slash);
      continue;
    }
    std::string next = done + "/" + part;
    auto target = links < 40 ? fs.ReadLink(next) : std::nullopt;
    // A name that is not a link, or does not exist, is kept as it is, so paths still to be created
    // get a result.
    if (!target || target->empty()) {
      done = std::move(next);
      continue;
    }
    ++links;
    std::vector<std::string> parts = SplitSlash(*target);
    // The target's components are pushed in reverse so that its first one comes next. A relative
    // target resolves against the link's directory, because done does not yet hold the link's
    // name. Example: "/a/b" with /a -> "x" gives "/x/b"; with /a -> "/y", done is cleared and the
    // result is "/y/b".
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
    if ((*target)[0] == '/') done.clear();
  }
  return done.empty() ? "/" : done;
}

bool UnderPath(std::string_view base, std::string_view target) {
  if (base == "/") return !target.empty() && target[0] == '/';
  if (target.size() < base.size() || target.substr(0, base.size()) != base) return false;
  // The prefix must end at a separator, so "/ab" is not under "/a", while "/a" and "/a/b" are.
  return target.size() == base.size() || target[base.size()] == '/';
}

bool InsideWorkspace(std::string_view cwd, std::string_view path, const FileSystem& fs) {
  if (cwd.empty()) return false;
  // The workspace with its links resolved, so both checks compare physical paths.
  std::string root = RealPath(tools::CleanPath(cwd), fs);
  // The lexical form and the physical one (links first, then "..", as the
  // kernel walks it) must both stay inside.
  if (!UnderPath(root, RealPath(ResolvePath(cwd, path, fs), fs))) return false;
  // The second check uses the uncleaned path, so a ".." after a link climbs from the link's
  // target, not from its name.
  std::string raw(path);
  if (!raw.empty() && raw[0] == '~') raw = ResolvePath(cwd, raw, fs);
  if (raw.empty() || raw[0] != '/') raw = std::string(cwd) + "/" + raw;
  return UnderPath(root, RealPath(raw, fs));
}

// A backslash also separates, so Windows-style paths split the same way; empty segments are
// dropped.
std::vector<std::string> PathSegments(std::string_view path) {
  std::vector<std::string> segs;
  std::string cur;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) segs.push_back(strings::AsciiLower(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) segs.push_back(strings::AsciiLower(cur));
  return segs;
}

bool IsSensitivePath(std::string_view path) {
  auto segs = PathSegments(path);
  if (segs.empty()) return false;
  // A segment naming one of these directories makes the whole path a secret, however deep it lies.
  static const char* k_dirs[] = {".ssh", ".gnupg", ".aws", ".kube", ".docker", ".azure"};
  for (const auto& s : segs) {
    for (const char* d : k_dirs) {
      if (s == d) return true;
    }
  }
  const std::string& last = segs.back();
  if (re2::RE2::FullMatch(last, SensitiveFile()) && !re2::RE2::FullMatch(last, EnvExample())) return true;
  // Another process's (or our own) environment: /proc/<pid|self>/environ,
  // also through task/<tid>/.
  if (segs.size() >= 3 && segs[0] == "proc" && last == "environ") return true;
  return false;
}

bool IsProtectedPath(std::string_view path) {
  auto segs = PathSegments(path);
  if (segs.empty()) return false;
  static const char* k_dirs[] = {".git", ".vrn", ".ssh", ".gnupg", ".aws", ".kube", ".docker"};
  static const char* k_files[] = {".bashrc", ".bash_profile", ".profile", ".zshrc", ".zprofile",
                                 ".zshenv", ".gitconfig", ".npmrc", ".netrc", ".pypirc",
                                 "authorized_keys", "microsoft.powershell_profile.ps1", "profile.ps1"};
  for (const auto& s : segs) {
    for (const char* d : k_dirs) {
      if (s == d) return true;
    }
  }
  // Profile names are compared only with the lower-cased last segment, so "dir/.BASHRC" matches.
  for (const char* f : k_files) {
    if (segs.back() == f) return true;
  }
  return IsSensitivePath(path);
}

bool ReachesSensitive(std::string_view cwd, std::string_view path, const FileSystem& fs) {
  // The path as written is tested first. Then come the program's state, the path with variables
  // expanded, the absolute form and the form with links resolved, so a link or variable leading to
  // a secret is caught.
  if (IsSensitivePath(path)) return true;
  // The program's own state; its two rule files are readable (they hold
  // no secrets), but not writable (ReachesProgramState).
  for (const auto& d : ProgramDirs(fs)) {
    for (const auto& f : Forms(cwd, path, fs)) {
      if (f == d) return true;
      if (!UnderPath(d, f)) continue;
      // rest is the part below the directory. Only config.yaml and permissions.yaml directly
      // inside it stay readable, so "sub/config.yaml" is still a secret.
      std::string rest = f.substr(d == "/" ? 1 : d.size() + 1);
      if (rest != "config.yaml" && rest != "permissions.yaml") return true;
    }
  }
  std::string expanded = ExpandVars(path, fs);
  if (IsSensitivePath(expanded)) return true;
  std::string abs = ResolvePath(cwd, expanded, fs);
  if (IsSensitivePath(abs)) return true;
  return IsSensitivePath(RealPath(abs, fs));
}

}  // namespace vrn::permission
