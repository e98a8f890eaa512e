/*
 * Converts a Creds set to and from its compact JSON record. Encoding always writes mode, then the
 * other members in a fixed order, leaving out empty strings and zero numbers. Decoding walks two
 * tables of member pointers, skips members that are absent or null, and rejects a wrong JSON type
 * with a message naming the place and key but never the value. The storage member appears in
 * neither direction.
 */
#include "auth/creds.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace vrn::auth {

using ordered_json = nlohmann::ordered_json;

namespace {

// One table drives both directions so the member order and the set of
// members cannot drift apart.
struct StringField {
  const char* key;
  // Pointer to the Creds member that receives the decoded value.
  std::string Creds::*field;
};
struct IntField {
  const char* key;
  std::int64_t Creds::*field;
};

}  // namespace

std::string EncodeCreds(const Creds& c) {
  ordered_json j;
  // Mode is written even when empty, so an empty set encodes as {"mode":""} rather than {}.
  j["mode"] = c.mode;
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto num = [&](const char* key, std::int64_t v) {
    if (v != 0) j[key] = v;
  };
  str("api_key", c.api_key);
  str("access_token", c.access_token);
  str("refresh_token", c.refresh_token);
  num("access_expires_at", c.access_expires_at);
  str("proof_key", c.proof_key);
  str("proof_kid", c.proof_kid);
  num("proof_key_expires_at", c.proof_key_expires);
  str("user_id", c.user_id);
  str("scope", c.scope);
  str("dpop_key", c.dpop_key);
  // Compact output with non-ASCII left unescaped; invalid UTF-8 in a field is replaced instead of
  // making dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Creds> DecodeCreds(std::string_view text, std::string_view what) {
  // Unlike EncodeCreds, the member order here does not matter, since members are looked up by key.
  static const StringField kStrings[] = {
      {"mode", &Creds::mode},         {"api_key", &Creds::api_key},
      {"access_token", &Creds::access_token}, {"refresh_token", &Creds::refresh_token},
      {"proof_key", &Creds::proof_key}, {"proof_kid", &Creds::proof_kid},
      {"user_id", &Creds::user_id},     {"scope", &Creds::scope},
      {"dpop_key", &Creds::dpop_key},
  };
  static const IntField kInts[] = {
      {"access_expires_at", &Creds::access_expires_at},
      {"proof_key_expires_at", &Creds::proof_key_expires},
  };

  // Parse errors of the JSON library quote the input; the input is secret.
  ordered_json j = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Parse failures, including empty input, come back as a discarded value rather than an
  // exception.
  if (j.is_discarded()) return Fail(std::string(what) + ": invalid JSON");
  Creds c;
  // The literal JSON null decodes to an empty set.
  if (j.is_null()) return c;
  if (!j.is_object()) return Fail(std::string(what) + ": not a JSON object");
  for (const auto& f : kStrings) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(std::string(what) + ": " + f.key + " is not a string");
    // Assigns through the member pointer, so one loop fills every string member.
    c.*f.field = it->get<std::string>();
  }
  for (const auto& f : kInts) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    // Accepts signed integers and unsigned ones up to INT64_MAX. For example, 18446744073709551615
    // is rejected instead of wrapping, and 1.5 fails because it is not an integer.
    if (it->is_number_integer() && !(it->is_number_unsigned() &&
                                     it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
      c.*f.field = it->get<std::int64_t>();
      continue;
    }
    return Fail(std::string(what) + ": " + f.key + " is not a 64-bit integer");
  }
  return c;
}

}  // namespace vrn::auth
