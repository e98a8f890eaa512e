/*
 * Handles paths purely lexically. Elements splits a path at "/" into non-empty views, CleanPath
 * filters them by dropping "." and folding ".." onto the element before it, and Join rebuilds the
 * string with an optional leading "/". Abs expands "~", prefixes cwd and then cleans the result.
 * RelativePath cleans both paths, drops their common leading elements and climbs with ".." out of
 * the rest of the base. Rel returns its input whenever that relative result is empty or begins
 * with "..".
 */
#include "tools/paths.h"

#include <cstdlib>
#include <vector>

namespace vrn::tools {

namespace {

// The non-empty elements of `path` between separators.
std::vector<std::string_view> Elements(std::string_view path) {
  // The views point into `path`, so the caller must keep `path` alive while using them. For
  // example, "//a//b/" gives {"a", "b"}, because empty spans between adjacent separators are
  // skipped.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string_view>& elems, bool rooted) {
  // A rooted path with no elements gives "/". An unrooted one gives ".", which is how
  // CleanPath("a/..") yields ".".
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += '/';
    out += elems[i];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view e : Elements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      // A ".." cancels the element before it unless that element is itself "..", which can only
      // happen in a relative path. For example, "../a/.." keeps ["..", "a"], then pops "a",
      // leaving "..".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);  // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(e);
  }
  return Join(kept, rooted);
}

std::string Abs(std::string_view cwd, std::string_view path) {
  // An empty path returns cwd without cleaning, so "/w/" keeps its trailing slash.
  if (path.empty()) return std::string(cwd);
  std::string p(path);
  if (p.front() == '~') {
    const char* home = std::getenv("HOME");
    // "~x" becomes home + "/x", the same as "~/x" once cleaning collapses the doubled separator.
    // Without a usable HOME, the "~" stays and is treated as an ordinary name under cwd.
    if (home != nullptr && *home != '\0') p = std::string(home) + "/" + p.substr(1);
  }
  if (p.front() != '/') p = std::string(cwd) + "/" + p;
  return CleanPath(p);
}

std::string Rel(std::string_view cwd, std::string_view path) {
  std::string rel = RelativePath(cwd, path);
  // Checking the prefix "..", not the element "..", also refuses names inside cwd such as "..foo".
  if (rel.empty() || rel.starts_with("..")) return std::string(path);
  return rel;
}

std::string RelativePath(std::string_view cwd, std::string_view path) {
  std::string base = CleanPath(cwd);
  std::string target = CleanPath(path);
  std::string rel;
  if (base == target) {
    rel = ".";
  } else {
    // CleanPath never returns an empty string, so front() is always valid here.
    bool base_rooted = base.front() == '/';
    if (base_rooted != (target.front() == '/')) return {};
    // "." has no elements; the views point into base and target.
    std::vector<std::string_view> b = Elements(base == "." ? std::string_view() : base);
    std::vector<std::string_view> t = Elements(target == "." ? std::string_view() : target);
    std::size_t common = 0;
    while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
    // Climbing out of a ".." element of the base cannot be expressed.
    for (std::size_t i = common; i < b.size(); ++i) {
      if (b[i] == "..") return {};
    }
    // For example, base /w/sub and target /w/x share one element, so parts is [".."] + ["x"],
    // which joins to "../x".
    std::vector<std::string_view> parts(b.size() - common, "..");
    parts.insert(parts.end(), t.begin() + static_cast<std::ptrdiff_t>(common), t.end());
    rel = Join(parts, false);
  }
  return rel;
}

}  // namespace vrn::tools
