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
  std::string Creds::*field;
};
struct IntField {
  const char* key;
  std::int64_t Creds::*field;
};

}  // namespace

std::string EncodeCreds(const Creds& c) {
  ordered_json j;
  j["mode"] = c.Mode;
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto num = [&](const char* key, std::int64_t v) {
    if (v != 0) j[key] = v;
  };
  str("api_key", c.APIKey);
  str("access_token", c.AccessToken);
  str("refresh_token", c.RefreshToken);
  num("access_expires_at", c.AccessExpiresAt);
  str("proof_key", c.ProofKey);
  str("proof_kid", c.ProofKid);
  num("proof_key_expires_at", c.ProofKeyExpires);
  str("user_id", c.UserID);
  str("scope", c.Scope);
  str("dpop_key", c.DPoPKey);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Creds> DecodeCreds(std::string_view text, std::string_view what) {
  static const StringField kStrings[] = {
      {"mode", &Creds::Mode},         {"api_key", &Creds::APIKey},
      {"access_token", &Creds::AccessToken}, {"refresh_token", &Creds::RefreshToken},
      {"proof_key", &Creds::ProofKey}, {"proof_kid", &Creds::ProofKid},
      {"user_id", &Creds::UserID},     {"scope", &Creds::Scope},
      {"dpop_key", &Creds::DPoPKey},
  };
  static const IntField kInts[] = {
      {"access_expires_at", &Creds::AccessExpiresAt},
      {"proof_key_expires_at", &Creds::ProofKeyExpires},
  };

  // Parse errors of the JSON library quote the input; the input is secret.
  ordered_json j = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail(std::string(what) + ": invalid JSON");
  Creds c;
  if (j.is_null()) return c;
  if (!j.is_object()) return fail(std::string(what) + ": not a JSON object");
  for (const auto& f : kStrings) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(std::string(what) + ": " + f.key + " is not a string");
    c.*f.field = it->get<std::string>();
  }
  for (const auto& f : kInts) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (it->is_number_integer() && !(it->is_number_unsigned() &&
                                     it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
      c.*f.field = it->get<std::int64_t>();
      continue;
    }
    return fail(std::string(what) + ": " + f.key + " is not a 64-bit integer");
  }
  return c;
}

}  // namespace vrn::auth
