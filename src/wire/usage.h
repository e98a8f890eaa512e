// The account's usage as the /usage command shows it, and DecimalCount, the
// unsigned integer of any size that its counters are kept in.
//
// Plain values and pure functions: safe to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"

namespace vrn::wire {

// Account-usage answers are read up to this many bytes.
inline constexpr std::size_t kMaxUsageBody = 1048576;

// Decimal digits only, kept as text: an unsigned integer of any size. Read
// from a JSON string or a bare JSON number; empty for null or "".
struct DecimalCount {
  std::string digits;

  // The text form: the digits.
  const std::string& String() const { return digits; }
  bool empty() const { return digits.empty(); }
  bool operator==(const DecimalCount&) const = default;
};

// Decodes the raw JSON text of a value: trims white space; "" or "null" give
// the empty value; text starting with a double quote is decoded as a JSON
// string, anything else is taken as it stands; then every character must be
// 0-9, else "decimal count %q is not an unsigned integer" (the text quoted
// with escapes).
vrn::Result<DecimalCount> ParseDecimalCount(std::string_view raw);

// The text quoted in double quotes with backslash escapes (control bytes,
// quote, backslash and invalid UTF-8 escaped; printable UTF-8 kept).
std::string Quote(std::string_view s);

struct UsagePlan {  // {"code":…,"title":…}
  std::string code;
  std::string title;
  bool operator==(const UsagePlan&) const = default;
};

struct UsagePeriod {  // {"starts_at":…,"ends_at":…,"resets_at":…}, texts as sent
  std::string starts_at;
  std::string ends_at;
  std::string resets_at;
  bool operator==(const UsagePeriod&) const = default;
};

struct UsageSubscription {  // {"used":…,"limit":…,"unit":…,"unlimited":…}
  DecimalCount used;
  DecimalCount limit;
  std::string unit;
  bool unlimited = false;
  bool operator==(const UsageSubscription&) const = default;
};

struct UsageBalance {  // {"amount":…,"currency":…}
  std::string amount;
  std::string currency;
  bool operator==(const UsageBalance&) const = default;
};

struct UsageToday {  // {"requests":…,"tokens":…}
  DecimalCount requests;
  DecimalCount tokens;
  bool operator==(const UsageToday&) const = default;
};

// {"plan":…,"period":…,"subscription":…,"balance":…,"today":…}; the optional
// members are omitted when absent. DecimalCounts are written as JSON strings.
struct AccountUsage {
  std::optional<UsagePlan> plan;
  std::optional<UsagePeriod> period;
  std::optional<UsageSubscription> subscription;
  UsageBalance balance;
  std::optional<UsageToday> today;

  bool operator==(const AccountUsage&) const = default;
};

std::string ToJSON(const AccountUsage& u);
nlohmann::ordered_json Encode(const AccountUsage& u);
// Strict about member types; a bad counter fails with the DecimalCount error.
vrn::Result<AccountUsage> ParseAccountUsage(std::string_view json);

}  // namespace vrn::wire
