/*
 * Removes credential strings from log text and chat messages. The constructor puts the secret list
 * in order once (short entries dropped, longest first, duplicates removed), and both Mask
 * overloads only read it. The message overload runs the string overload over each text field.
 * JwkPrivateScalar stands apart: its result is a string a Masker can be given.
 */
#include "session/mask.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vrn::session {

Masker::Masker(std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return s.size() < kMinSecret; });
  // Longest first puts a secret ahead of any shorter one it contains. Equal lengths compare as
  // strings, so copies sit side by side for std::unique: {"abcdefgh","xxabcdefghyy","abcdefgh"}
  // becomes {"xxabcdefghyy","abcdefgh"}.
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  secrets_ = std::move(secrets);
}

std::string Masker::Mask(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) {
    std::size_t at = out.find(secret);
    while (at != std::string::npos) {
      out.replace(at, secret.size(), kSecretMask);
      // The search goes on just past the inserted mask, so the mask is never scanned again. For
      // "tok-12345678tok-12345678" the second find starts at 8 and hits the second copy right
      // there.
      at = out.find(secret, at + kSecretMask.size());
    }
  }
  return out;
}

wire::ChatMessage Masker::Mask(wire::ChatMessage m) const {
  // Role is never masked; with no secrets the message comes back as given.
  if (secrets_.empty()) return m;
  m.content = Mask(m.content);
  for (wire::ToolCall& call : m.tool_calls) {
    call.id = Mask(call.id);
    call.type = Mask(call.type);
    call.function.name = Mask(call.function.name);
    call.function.arguments = Mask(call.function.arguments);
  }
  m.tool_call_id = Mask(m.tool_call_id);
  m.name = Mask(m.name);
  return m;
}

std::string JwkPrivateScalar(std::string_view jwk) {
  if (jwk.empty()) return {};
  // With exceptions off, bad JSON parses to a discarded value, which is no object, so the result
  // is empty.
  nlohmann::json j = nlohmann::json::parse(jwk, nullptr, false);
  if (!j.is_object()) return {};
  auto d = j.find("d");
  if (d == j.end() || !d->is_string()) return {};
  return d->get<std::string>();
}

}  // namespace vrn::session
