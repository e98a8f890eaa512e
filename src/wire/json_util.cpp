/*
 * Parse repairs invalid UTF-8, rejects text nested deeper than a fixed limit and, only when
 * nlohmann's non-throwing parse fails, parses again through a SAX handler to recover a readable
 * reason. The Read functions all go through Member, so a missing or null member leaves the target
 * untouched and a wrong type becomes a TypeError naming the dotted path. RawMember works on the
 * text alone, scanning the top-level object without building a tree.
 */
#include "wire/json_util.h"

#include <limits>

#include "platform/text.h"

namespace vrn::wire::json_util {
namespace {

// nlohmann::json parses iteratively but copies, compares and dumps values
// recursively, so a hostile document nested a million levels deep would
// overflow the stack. Nothing we exchange comes near this depth.
constexpr std::size_t kMaxDepth = 1000;

// The depth is measured on the raw text before any tree exists; 1000 levels pass, 1001 fail.
bool TooDeep(std::string_view text) { return text::JsonNestingDepth(text) > kMaxDepth; }

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string CleanMessage(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// A SAX handler that accepts everything and keeps the parse error's text.
struct ErrorCatcher : nlohmann::json_sax<ojson> {
  std::string message;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false makes sax_parse stop at the first error, so `message` holds that error's text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    message = CleanMessage(ex.what());
    return false;
  }
};

// Integers, unsigned integers, floats and any remaining type all report as "number".
std::string_view KindOf(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::object: return "object";
    case ojson::value_t::array: return "array";
    case ojson::value_t::string: return "string";
    case ojson::value_t::boolean: return "bool";
    default: return "number";
  }
}

}  // namespace

Result<ojson> Parse(std::string_view text) {
  std::string fixed;
  // `fixed` owns the repaired text so the view `text` stays valid for the rest of the function.
  if (!vrn::text::ValidUtf8(text)) {
    fixed = vrn::text::Encode(vrn::text::Codepoints(text));
    text = fixed;
  }
  if (TooDeep(text)) return Fail("invalid JSON: nesting depth exceeds the limit");
  ojson j = ojson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) return j;
  // Failure path only: run the parser again to learn why, without throwing.
  ErrorCatcher why;
  (void)ojson::sax_parse(text.begin(), text.end(), &why);
  return Fail("invalid JSON: " + (why.message.empty() ? std::string("invalid JSON") : why.message));
}

std::string Dump(const ojson& j) {
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// JSON "null", empty text and invalid text all give null here, so callers cannot tell them apart.
ojson Raw(std::string_view text) {
  if (text.empty()) return nullptr;
  auto r = Parse(text);
  if (!r) return nullptr;
  return std::move(*r);
}

const ojson* Member(const ojson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // Null is treated as absent, so every reader leaves `out` as it was for a null member.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out;
  out.reserve(path.size() + 1 + key.size());
  out.append(path).append(".").append(key);
  return out;
}

// Example: path "choices[].delta.content" with a number gives "choices[].delta.content: expected
// string, found number".
Error TypeError(std::string_view path, const ojson& v, std::string_view want) {
  std::string where = path.empty() ? std::string("value") : std::string(path);
  return Error(where + ": expected " + std::string(want) + ", found " + std::string(KindOf(v)));
}

Result<void> ExpectObject(const ojson& j, std::string_view path) {
  // Null passes because Member returns nullptr on a non-object, so every member read from it is
  // simply absent.
  if (j.is_object() || j.is_null()) return {};
  return tl::unexpected(TypeError(path, j, "object"));
}

Result<void> ReadString(const ojson& obj, const char* key, std::string& out, std::string_view path) {
  const ojson* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return tl::unexpected(TypeError(Join(path, key), *v, "string"));
  out = v->get_ref<const std::string&>();
  return {};
}

Result<void> ReadInt(const ojson& obj, const char* key, std::int64_t& out, std::string_view path) {
  const ojson* v = Member(obj, key);
  if (v == nullptr) return {};
  // nlohmann stores non-negative parsed integers as unsigned, so they are range-checked below:
  // 9223372036854775807 fits, 9223372036854775808 fails as not an integer, and so does 1.0.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
  }
  return tl::unexpected(TypeError(Join(path, key), *v, "integer"));
}

Result<void> ReadBool(const ojson& obj, const char* key, bool& out, std::string_view path) {
  const ojson* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return tl::unexpected(TypeError(Join(path, key), *v, "bool"));
  out = v->get<bool>();
  return {};
}

Result<void> ReadRaw(const ojson& obj, const char* key, std::string& out) {
  const ojson* v = Member(obj, key);
  // Never fails: any type is accepted and re-dumped compactly, so the text may differ in spacing
  // from the input.
  if (v != nullptr) out = Dump(*v);
  return {};
}

namespace {

std::size_t SkipWS(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Index just past the string token starting at t[i] == '"'.
std::size_t SkipString(std::string_view t, std::size_t i) {
  // A backslash skips the next character so an escaped quote does not end the string; an
  // unterminated string runs to the end of the text.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Index just past the value starting at t[i]. Iterative: depth is a counter.
std::size_t SkipValue(std::string_view t, std::size_t i) {
  // Strings are skipped whole, so brackets inside them leave the depth alone; inside a container
  // other characters are stepped over one by one, and the loop returns as soon as the depth comes
  // back to zero, e.g. just past the last "]" of [1,"]"].
  int depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      i = SkipString(t, i);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i;
    } else if (depth > 0) {
      ++i;
    } else {
      // A scalar at the top: runs to the next delimiter.
      while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' &&
             t[i] != '\t' && t[i] != '\n' && t[i] != '\r') {
        ++i;
      }
      return i;
    }
    if (depth == 0) return i;
  }
  return i;
}

}  // namespace

// Keys without escapes are compared byte for byte between their quotes; keys with escapes are
// decoded with Parse first. Every member is scanned and `found` overwritten, so for
// {"a":1,"a":[2]} and key "a" the result is "[2]". A key not followed by ":" gives nullopt, and
// the loop stops at the first non-quote after a member, normally the closing brace.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t i = SkipWS(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = SkipWS(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    std::size_t key_end = SkipString(text, i);
    std::string_view token = text.substr(i, key_end - i);
    bool match;
    if (token.find('\\') == std::string_view::npos) {
      match = token.size() >= 2 && token.substr(1, token.size() - 2) == key;
    } else {
      auto decoded = Parse(token);
      match = decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
    }
    i = SkipWS(text, key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = SkipWS(text, i + 1);
    std::size_t value_end = SkipValue(text, i);
    if (match) found = text.substr(i, value_end - i);
    i = SkipWS(text, value_end);
    if (i < text.size() && text[i] == ',') i = SkipWS(text, i + 1);
  }
  return found;
}

}  // namespace vrn::wire::json_util
