// Helpers for reading and writing the protocol's JSON with nlohmann::json.
// Private to the protocol library: include only from its .cpp files.
//
// Reading is typed the way the backend's records are: a member of the wrong
// JSON type is an error naming the member's path; a JSON null or a missing
// member leaves the target at its zero value. No function here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace vrn::wire::json_util {

using ojson = nlohmann::ordered_json;

// Parses JSON text. Invalid UTF-8 inside the text is replaced by U+FFFD
// first, so only real syntax errors fail ("invalid JSON: <reason>").
Result<ojson> Parse(std::string_view text);

// Compact text of `j`; invalid UTF-8 in strings is written as U+FFFD.
std::string Dump(const ojson& j);

// The value of raw JSON text, or null when it is empty or not valid JSON.
ojson Raw(std::string_view text);

// The member `key` of object `obj`, or nullptr when it is absent or null.
const ojson* Member(const ojson& obj, const char* key);

// "<path>: expected <want>, found <kind of v>" ("value" for the top level).
Error TypeError(std::string_view path, const ojson& v, std::string_view want);

// Fails unless `j` is an object or null.
Result<void> ExpectObject(const ojson& j, std::string_view path);

// Typed reads of member `key` of object `obj` into `out`; `path` names the
// object in errors ("" for the top level).
Result<void> ReadString(const ojson& obj, const char* key, std::string& out, std::string_view path);
Result<void> ReadInt(const ojson& obj, const char* key, std::int64_t& out, std::string_view path);
Result<void> ReadBool(const ojson& obj, const char* key, bool& out, std::string_view path);
// Any value, as its compact JSON text; null leaves `out` unchanged.
Result<void> ReadRaw(const ojson& obj, const char* key, std::string& out);

// `path` + "." + `key`, or `key` at the top level.
std::string Join(std::string_view path, std::string_view key);

// Reads a list member, decoding each element with `decode(element, item, path)`.
template <class T, class F>
Result<void> ReadList(const ojson& obj, const char* key, std::vector<T>& out,
                      std::string_view path, F&& decode) {
  const ojson* v = Member(obj, key);
  if (v == nullptr) return {};
  std::string here = Join(path, key);
  if (!v->is_array()) return tl::unexpected(TypeError(here, *v, "list"));
  here += "[]";
  out.clear();
  out.reserve(v->size());
  for (const ojson& el : *v) {
    T item{};
    if (auto r = decode(el, item, here); !r) return r;
    out.push_back(std::move(item));
  }
  return {};
}

// The raw text of the last member `key` of the top-level object in `text`,
// or nullopt. REQUIRES: `text` is valid JSON.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

}  // namespace vrn::wire::json_util
