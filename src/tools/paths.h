// Path helpers shared by the tools, the gate and the checkpoint hook.
//
// Paths are handled lexically: nothing here touches the file system and
// symbolic links are never resolved.
#pragma once

#include <string>
#include <string_view>

namespace vrn::tools {

// `path` made absolute against the working directory `cwd`:
//  - an empty path gives `cwd` unchanged;
//  - a path beginning with "~" is, when $HOME is set and not empty, the home
//    directory joined with the rest after the "~" (both "~/x" and "~x" name
//    the file x in the home directory);
//  - any other path not beginning with "/" is joined to `cwd`;
// and the result is cleaned (CleanPath). The write and edit tools, and the
// checkpoint hook naming the file they are about to change, resolve paths
// with it.
std::string Abs(std::string_view cwd, std::string_view path);

// The path as shown to the model: the lexical relative path from `cwd` to
// `path`, or `path` unchanged when none can be computed or it begins with
// ".." (files outside the working directory keep their absolute path).
std::string Rel(std::string_view cwd, std::string_view path);

// The lexical relative path from `cwd` to `path`, which may begin with
// "..", or "" when none can be computed (one path absolute, the other not).
std::string RelativePath(std::string_view cwd, std::string_view path);

// The shortest lexically equivalent path: repeated separators, "." elements
// and ".." elements (with the element before them) removed, no trailing
// separator; ".." at the root stays at the root. An empty path gives ".".
std::string CleanPath(std::string_view path);

}  // namespace vrn::tools
