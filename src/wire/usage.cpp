/*
 * Converts the account usage answer between JSON text and AccountUsage, and quotes text for its
 * error messages. ParseAccountUsage parses the whole text once as ordered_json to check member
 * types and to read strings and booleans. It reads the counters again from the raw text of their
 * objects, through RawMember and ParseDecimalCount, so their digits are kept exactly. Encode
 * builds the JSON in a fixed member order and writes each counter as a JSON string, and ToJSON
 * dumps it. ParseDecimalCount accepts those strings, so parsing the encoded text gives back an
 * equal value.
 */
#include "platform/strings.h"
#include "wire/usage.h"

#include <nlohmann/json.hpp>

#include "platform/text.h"
#include "wire/json_util.h"

namespace vrn::wire {
namespace {

using json_util::ojson;

// The raw JSON text of member `key` of the object whose raw text is `obj`,
// or nullopt when absent. Needed for counters: a bare number may be larger
// than any machine integer and must be read as the digits sent.
std::optional<std::string_view> RawOf(std::optional<std::string_view> obj, std::string_view key) {
  // An absent parent object makes the member absent too, so callers can chain lookups without
  // checking each level.
  if (!obj) return std::nullopt;
  return json_util::RawMember(*obj, key);
}

// An absent member leaves `out` as it was (empty for a fresh struct) and succeeds. A present one
// must pass ParseDecimalCount, and its error is returned unchanged, with no member path added.
Result<void> ReadCount(std::optional<std::string_view> obj, std::string_view key, DecimalCount& out) {
  auto raw = RawOf(obj, key);
  if (!raw) return {};
  auto count = ParseDecimalCount(*raw);
  if (!count) return tl::unexpected(count.error());
  out = std::move(*count);
  return {};
}

// Reads the object member `key` of `top` into `out` with `decode`; absent or
// null leaves `out` empty.
template <class T, class F>
Result<void> ReadOptional(const ojson& top, const char* key, std::optional<T>& out, F&& decode) {
  const ojson* v = json_util::Member(top, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return tl::unexpected(json_util::TypeError(key, *v, "object"));
  // The optional is engaged before decoding so `decode` can fill it in place. If decoding fails it
  // stays engaged, but ParseAccountUsage then returns the error and drops the whole value.
  out.emplace();
  return decode(*v, *out);
}

Result<void> ReadStrings(const ojson& obj, std::string_view path,
                         std::initializer_list<std::pair<const char*, std::string*>> members) {
  // Members are read in list order and the first failure is returned, with earlier members already
  // filled. `path` names the enclosing object in the error.
  for (const auto& [key, out] : members) {
    if (auto ok = json_util::ReadString(obj, key, *out, path); !ok) return ok;
  }
  return {};
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Keep a whole valid UTF-8 sequence; escape a byte that starts none.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // The lead byte sets the length: 0xF0 and up gives 4, 0xE0 gives 3 and 0xC0 gives 2. A
      // continuation byte (0x80–0xBF) gives 1 and is always escaped. A lone 0xFF at the end claims
      // 4 bytes, fails the bounds check and becomes \xff.
      if (len > 1 && i + len <= s.size() && text::ValidUtf8(s.substr(i, len))) {
        out.append(s.substr(i, len));
        i += len;
        continue;
      }
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Other C0 control bytes and DEL are written as \x with two lowercase hex digits, so 0x01
        // becomes \x01. Printable ASCII is copied as is.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

Result<DecimalCount> ParseDecimalCount(std::string_view raw) {
  std::string_view trimmed = strings::TrimSpace(raw);
  // Empty, whitespace-only and null input all give the empty count, not an error.
  if (trimmed.empty() || trimmed == "null") return DecimalCount{};
  std::string digits(trimmed);
  // A quoted value is decoded as a JSON string, so escapes count as the characters they stand for.
  // The inner text is not trimmed, so " 42" fails on its space.
  if (trimmed.front() == '"') {
    auto s = json_util::Parse(trimmed);
    if (!s) return tl::unexpected(s.error());
    if (!s->is_string()) return tl::unexpected(json_util::TypeError("", *s, "string"));
    digits = s->get<std::string>();
  }
  // Unquoted text is checked as it stands, so a sign, point or exponent fails: -3, 4.5 and 1e3 are
  // rejected. The message quotes the decoded text through Quote.
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail("decimal count " + Quote(digits) + " is not an unsigned integer");
  }
  return DecimalCount{std::move(digits)};
}

ojson Encode(const AccountUsage& u) {
  ojson j = ojson::object();
  // ordered_json keeps insertion order, so members come out in this order, and an absent optional
  // leaves no key.
  if (u.plan) j["plan"] = ojson{{"code", u.plan->code}, {"title", u.plan->title}};
  if (u.period) {
    j["period"] = ojson{{"starts_at", u.period->starts_at},
                        {"ends_at", u.period->ends_at},
                        {"resets_at", u.period->resets_at}};
  }
  if (u.subscription) {
    j["subscription"] = ojson{{"used", u.subscription->used.digits},
                              {"limit", u.subscription->limit.digits},
                              {"unit", u.subscription->unit},
                              {"unlimited", u.subscription->unlimited}};
  }
  // balance is always written, even when both of its strings are empty.
  j["balance"] = ojson{{"amount", u.balance.amount}, {"currency", u.balance.currency}};
  if (u.today) j["today"] = ojson{{"requests", u.today->requests.digits}, {"tokens", u.today->tokens.digits}};
  return j;
}

std::string ToJSON(const AccountUsage& u) { return json_util::Dump(Encode(u)); }

// Each step returns its error at once. Members are read in the order plan, period, subscription,
// balance, today, so the first bad one in that order is the one reported.
Result<AccountUsage> ParseAccountUsage(std::string_view json) {
  auto parsed = json_util::Parse(json);
  if (!parsed) return tl::unexpected(parsed.error());
  const ojson& top = *parsed;
  if (!top.is_object()) return tl::unexpected(json_util::TypeError("", top, "object"));
  // Counters are looked up in this trimmed text after the full parse has already accepted the
  // document.
  std::string_view text = strings::TrimSpace(json);

  AccountUsage u;
  auto ok = ReadOptional(top, "plan", u.plan, [](const ojson& v, UsagePlan& p) {
    return ReadStrings(v, "plan", {{"code", &p.code}, {"title", &p.title}});
  });
  if (!ok) return tl::unexpected(ok.error());
  ok = ReadOptional(top, "period", u.period, [](const ojson& v, UsagePeriod& p) {
    return ReadStrings(v, "period", {{"starts_at", &p.starts_at}, {"ends_at", &p.ends_at}, {"resets_at", &p.resets_at}});
  });
  if (!ok) return tl::unexpected(ok.error());
  ok = ReadOptional(top, "subscription", u.subscription, [&](const ojson& v, UsageSubscription& s) -> Result<void> {
    // used and limit come from this raw member text rather than from `v`; unit and unlimited are
    // read from the parsed value.
    auto raw = json_util::RawMember(text, "subscription");
    if (auto r = ReadCount(raw, "used", s.used); !r) return r;
    if (auto r = ReadCount(raw, "limit", s.limit); !r) return r;
    if (auto r = json_util::ReadString(v, "unit", s.unit, "subscription"); !r) return r;
    return json_util::ReadBool(v, "unlimited", s.unlimited, "subscription");
  });
  if (!ok) return tl::unexpected(ok.error());
  // balance is not optional. When it is absent, u.balance keeps empty strings; when it is present,
  // it must be an object.
  if (const ojson* b = json_util::Member(top, "balance")) {
    if (!b->is_object()) return tl::unexpected(json_util::TypeError("balance", *b, "object"));
    ok = ReadStrings(*b, "balance", {{"amount", &u.balance.amount}, {"currency", &u.balance.currency}});
    if (!ok) return tl::unexpected(ok.error());
  }
  // today holds only counters, so the parsed value is ignored and both counters are read from raw
  // text.
  ok = ReadOptional(top, "today", u.today, [&](const ojson&, UsageToday& t) -> Result<void> {
    auto raw = json_util::RawMember(text, "today");
    if (auto r = ReadCount(raw, "requests", t.requests); !r) return r;
    return ReadCount(raw, "tokens", t.tokens);
  });
  if (!ok) return tl::unexpected(ok.error());
  return u;
}

}  // namespace vrn::wire
